#!/usr/bin/env bash
# Prints how the tree's folders include one another, and fails when an include runs
# upward, names a folder that has no place in the layers, or when a folder with code has
# none. Each folder names the folders right below it; it may include those and whatever
# lies below them, so the layers form no circle. The build runs this check too.
set -euo pipefail
cd "$(dirname "$0")/.."

# The product, lowest first. download and svf stand side by side, as do the two drivers
# and the virtual board; platform and sockets stand beside the core's layers.
declare -A BELOW=(
  [base]=""
  [common]="base"
  [contracts]="common"
  [platform]="base"
  [sockets]="base"
  [link]="contracts platform"
  [download]="link"
  [svf]="link"
  [service]="download svf"
  [startup]="service"
  [drivers/common]="contracts"
  [drivers/libusb]="drivers/common"
  [drivers/usbip]="drivers/common sockets"
  [vboard]="drivers/common sockets"
  [cmake]=""  # the build's own checks, which include nothing
)
PRODUCT="startup drivers/libusb drivers/usbip vboard"
# The tests' shared helpers lie above the whole product, every suite and tool above them;
# nothing of the product includes a test.
BELOW[tests/support]=$PRODUCT
for suite in tests/unit tests/e2e tests/drivers tests/process tests/kernel tests/windows \
  bench fuzz; do
  BELOW[$suite]="tests/support"
done
LAYER_ORDER="base common contracts platform sockets link download svf service startup
drivers/common drivers/libusb drivers/usbip vboard tests/support tests/unit tests/e2e
tests/drivers tests/process tests/kernel tests/windows bench fuzz cmake"

# The folder a path belongs to: drivers/ and tests/ hold a layer in each subfolder, and
# platform/posix and platform/win32 are the one layer platform.
LAYER_OF='function layer_of(path, part, n) {
  n = split(path, part, "/")
  if (n == 1) return "(top)"
  if ((part[1] == "drivers" || part[1] == "tests") && n > 2) return part[1] "/" part[2]
  return part[1]
}'

declare -A REACHABLE=()
reachable() {  # every folder below $1, once each
  local layer=$1
  if [ -z "${REACHABLE[$layer]+set}" ]; then
    local all="" lower
    for lower in ${BELOW[$layer]}; do
      all+=" $lower $(reachable "$lower")"
    done
    REACHABLE[$layer]=$(tr ' ' '\n' <<<"$all" | sed '/^$/d' | sort -u | tr '\n' ' ')
  fi
  echo "${REACHABLE[$layer]}"
}
for layer in "${!BELOW[@]}"; do reachable "$layer" >/dev/null; done

allowed() {  # from, to
  [ "$1" = "$2" ] && return 0
  [ -n "${BELOW[$1]+set}" ] && [ -n "${BELOW[$2]+set}" ] || return 1
  [[ " ${REACHABLE[$1]} " == *" $2 "* ]]
}

code_files() {  # the tree's C and C++ files; build folders (where CMake keeps its cache) left out
  find . -type d \( -name .git -o -exec test -e '{}/CMakeCache.txt' \; \) -prune -o -type f \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort
}

# "from to file:line include" for every quoted include of the tree's code.
includes=$(code_files | xargs -r grep -Hn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' |
  sed -E 's|^([^:]+):([0-9]+):.*"([^"]*)".*|\1 \2 \3|' |
  awk "$LAYER_OF"' { print layer_of($1), layer_of($3), $1 ":" $2, $3 }')

status=0
unranked=$(code_files | awk "$LAYER_OF"' { print layer_of($0) }' | sort -u |
  while read -r layer; do [ -n "${BELOW[$layer]+set}" ] || echo "$layer"; done)
if [ -n "$unranked" ]; then
  echo "folders with code but no place in the layers (give each one in $0):" $unranked
  status=1
fi

echo "layers, lowest first, each with the folders right below it:"
for layer in $LAYER_ORDER; do
  printf '  %-15s %s\n' "$layer" "${BELOW[$layer]:-(nothing)}"
done
echo "includes between folders (count, from -> to):"
while read -r count from to; do
  if allowed "$from" "$to"; then
    printf '  %3d  %-15s -> %s\n' "$count" "$from" "$to"
  else
    printf '  %3d  %-15s -> %-15s  UPWARD\n' "$count" "$from" "$to"
    status=1
  fi
done < <(awk '$1 != $2 { print $1, $2 }' <<<"$includes" | sort | uniq -c)

if [ $status -ne 0 ]; then
  echo "includes that run against the layers:"
  while read -r from to where target; do
    allowed "$from" "$to" || echo "  $where: #include \"$target\""
  done <<<"$includes"
fi
exit $status
