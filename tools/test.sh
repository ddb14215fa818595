#!/usr/bin/env bash
# Installs what is missing on a Debian machine, checks the format and the layering of the
# sources, then configures, builds and runs every test under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
tessel_install_deps cmake g++ ninja-build libgtest-dev libgmock-dev libbenchmark-dev clang-format

bash tools/check_format.sh
bash tools/check_layers.sh

build=build/test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTESSEL_SANITIZE=ON -DTESSEL_BUILD_TESTS=ON -DTESSEL_BUILD_BENCH=ON
cmake --build "$build" -j "$(nproc)"
cd "$build"
ctest --output-on-failure -j "$(nproc)"
