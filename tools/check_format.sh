#!/usr/bin/env bash
# Fails when clang-format, under the repository's .clang-format, would change a tracked C++
# file. Fix with: clang-format -i <file>
set -euo pipefail
cd "$(dirname "$0")/.."

format=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files -- '*.h' '*.hpp' '*.cpp' '*.cc')
[ ${#files[@]} -eq 0 ] && exit 0
if ! "$format" --dry-run --Werror "${files[@]}"; then
    echo "clang-format would change the files above; run clang-format -i on them" >&2
    exit 1
fi
