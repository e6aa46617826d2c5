#!/usr/bin/env bash
# Under Wine: brinehost.exe beside an mpusbapi.dll that Windows refuses (error 193) names
# the cause on standard error in one line: the DLL of the other build's architecture, and
# a file that is no DLL. Standard output keeps the message that the library cannot be
# loaded, and the status stays -1; --version names the DLL's architecture.
# Usage: windows-wrong-dll.sh BUILD_FOLDER OTHER_BUILD_FOLDER
set -euo pipefail
build=$(realpath "$1")
other=$(realpath "$2")
source "$(dirname "$0")/windows-wine.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $windows_arch in
  x86_64) own=64-bit theirs=32-bit zip=-windows-i686.zip ;;
  i686) own=32-bit theirs=64-bit zip=-windows-x86_64.zip ;;
esac
printf 'The driver library mpusbapi cannot be loaded.\r\n' >"$work/missing"

mkdir -p "$work/other" "$work/junk"
cp "$build/brinehost.exe" "$work/other/"
cp "$other/drivers/usbip/mpusbapi.dll" "$work/other/"
cp "$build/brinehost.exe" "$work/junk/"
printf 'not a DLL\r\n' >"$work/junk/mpusbapi.dll"
# Wine starts its prefix on first use; that run's own output is not the program's.
"$wine" "$work/other/brinehost.exe" >/dev/null 2>&1 </dev/null || true

# The DLL's name as Windows spells it, for the expected line.
windows_name() {  # folder
  echo "Z:$(echo "$1/mpusbapi.dll" | tr / '\\')"
}

#   folder  BRINEHOST_VERBOSE  standard error
rows="
other  -  $(windows_name "$work/other") is a $theirs DLL, which this $own brinehost.exe cannot load; take the $theirs brinehost.exe, from the zip whose name ends in $zip, or a $own mpusbapi.dll
junk   -  $(windows_name "$work/junk") is damaged or no DLL (error 193); put a $own mpusbapi.dll in its place
other  0
"
while read -r folder verbose line; do
  [ -n "$folder" ] || continue
  expected=$work/expected-error
  if [ -n "$line" ]; then printf 'brinehost: %s\r\n' "$line" >"$expected"; else : >"$expected"; fi
  status=0
  (cd "$work/$folder" && env $([ "$verbose" = - ] || echo BRINEHOST_VERBOSE="$verbose") \
    LC_ALL=C timeout 120 "$wine" brinehost.exe blink.hex >"$work/out" 2>"$work/err" \
    </dev/null) || status=$?
  what="$folder DLL"
  [ "$verbose" = - ] || what="$what, BRINEHOST_VERBOSE=$verbose"
  if [ "$status" != 255 ] || ! cmp -s "$work/out" "$work/missing" ||
    ! cmp -s "$work/err" "$expected"; then
    echo "FAILED: $what (status $status)"
    echo "-- standard output:"
    od -c "$work/out" | head -5
    echo "-- standard error, then the line expected:"
    cat "$work/err" "$expected"
    exit 1
  fi
  echo "passed: $what: ${line:-nothing on standard error} ($windows_arch)"
done <<<"$rows"

# --version, which a person runs to see the DLL, names its architecture on standard output.
expected="driver library: cannot be loaded: error 193: $(windows_name "$work/other") is a $theirs DLL"
status=0
(cd "$work/other" && timeout 120 "$wine" brinehost.exe --version >"$work/out" 2>/dev/null \
  </dev/null) || status=$?
if [ "$status" != 0 ] || [ "$(sed -n '2s/\r$//p' "$work/out")" != "$expected" ]; then
  echo "FAILED: --version beside the other DLL (status $status), not: $expected"
  cat "$work/out"
  exit 1
fi
echo "passed: --version beside the other DLL: $expected ($windows_arch)"
