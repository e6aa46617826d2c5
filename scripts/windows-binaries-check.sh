#!/usr/bin/env bash
# Checks a Windows build's files without running them: mpusbapi.dll exports the eleven
# entry points under exactly the names that the host looks up (no calling-convention
# decoration such as _MPUSBOpen@20), and besides them only the optional ones it looks up;
# the DLL, brinehost.exe and the virtual board's two programs need only DLLs that every
# Windows has. Usage: windows-binaries-check.sh BUILD_FOLDER
set -euo pipefail
build=$(realpath "$1")
here=$(dirname "$0")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
case $(objdump -f "$build/brinehost.exe" | sed -n 's/.*file format //p') in
  pei-x86-64) windows_arch=x86_64 ;;
  pei-i386) windows_arch=i686 ;;
  *) echo "FAILED: $build/brinehost.exe is no Windows executable"; exit 1 ;;
esac
objdump=$(command -v "$windows_arch-w64-mingw32-objdump" || command -v objdump)

dll=$build/drivers/usbip/mpusbapi.dll
"$objdump" -p "$dll" >"$work/dll-headers"
sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$work/dll-headers" |
  awk '/^[[:space:]]*\[ *[0-9]+\]/ { print $NF }' | sort >"$work/exports"
# The names in the host's own tables of entry points: the eleven that every driver library
# has, and the optional ones that the vendor's lacks.
rows() {  # the names of one table of link/driver_table.cpp
  sed -n "/$1\[\] = {/,/^};/p" "$here/../link/driver_table.cpp" | grep -oE '\{"_MPUSB[A-Za-z]+"' |
    tr -d '{"' | sort
}
rows ENTRY_ROWS >"$work/eleven"
rows OPTIONAL_ROWS >"$work/optional"
[ "$(wc -l <"$work/eleven")" = 11 ] || { echo "FAILED: the host's table has no eleven names"; exit 1; }
if ! comm -23 "$work/eleven" "$work/exports" | diff /dev/null - >/dev/null; then
  echo "FAILED: mpusbapi.dll ($windows_arch) lacks entry points that the host looks up:"
  comm -23 "$work/eleven" "$work/exports"
  exit 1
fi
if ! sort -u "$work/eleven" "$work/optional" | comm -13 - "$work/exports" | diff /dev/null - >/dev/null; then
  echo "FAILED: mpusbapi.dll ($windows_arch) exports names that the host never looks up:"
  sort -u "$work/eleven" "$work/optional" | comm -13 - "$work/exports"
  exit 1
fi
optional=$(comm -12 "$work/optional" "$work/exports" | tr '\n' ' ')
echo "passed: mpusbapi.dll ($windows_arch) exports the eleven entry points by the names looked up," \
  "and of the optional ones: ${optional:-none}"

for binary in "$dll" "$build/brinehost.exe" "$build/vboard/brine-board.exe" \
  "$build/vboard/brine-sample-hex.exe"; do
  "$objdump" -p "$binary" | awk '/DLL Name:/ { print tolower($3) }' | sort -u >"$work/imports"
  if grep -qvxE 'kernel32\.dll|msvcrt\.dll|ws2_32\.dll' "$work/imports"; then
    echo "FAILED: $(basename "$binary") ($windows_arch) needs more than the system's DLLs:" \
      "$(tr '\n' ' ' <"$work/imports")"
    exit 1
  fi
  echo "passed: $(basename "$binary") ($windows_arch) needs only $(tr '\n' ' ' <"$work/imports")"
done
