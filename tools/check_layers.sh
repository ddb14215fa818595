#!/usr/bin/env bash
# Fails when a source of one layer includes a header of a higher layer, or of the tests,
# benchmarks or fuzz targets. Layers link one way, lowest first; tests/, bench/ and fuzz/
# may include anything. A folder that does not exist yet is simply empty.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(platform numeric cues partition models engine app)
declare -A rank
for i in "${!layers[@]}"; do
    rank[${layers[$i]}]=$i
done
# Repository folders that no layer may include from.
outside=(tests bench fuzz)

list_sources() {
    if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git ls-files -- "$@"
    else
        local d
        for d in "$@"; do
            [ -d "$d" ] && find "$d" -type f
        done
    fi
}

status=0
while IFS= read -r file; do
    case "$file" in
    *.h | *.hpp | *.cpp | *.cc) ;;
    *) continue ;;
    esac
    own=${file%%/*}
    while IFS=: read -r line target; do
        top=${target%%/*}
        [ "$top" = "$target" ] && continue  # generated headers beside the source
        if [ -n "${rank[$top]+set}" ]; then
            if [ "${rank[$top]}" -gt "${rank[$own]}" ]; then
                echo "$file:$line: $own includes \"$target\" of the higher layer $top"
                status=1
            fi
        else
            for o in "${outside[@]}"; do
                if [ "$top" = "$o" ]; then
                    echo "$file:$line: $own includes \"$target\" from $o/"
                    status=1
                fi
            done
        fi
    done < <(grep -n -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
        sed -E 's/^([0-9]+):[^"]*"([^"]*)".*/\1:\2/')
done < <(list_sources "${layers[@]}")

if [ $status -ne 0 ]; then
    echo "Layers link one way: ${layers[*]}" >&2
fi
exit $status
