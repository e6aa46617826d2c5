#!/usr/bin/env bash
# Packs a Windows build into brinehost-VERSION-windows-ARCH.zip in OUTPUT_FOLDER:
# brinehost.exe, the USB/IP driver mpusbapi.dll beside it, the Wireshark dissector
# brinehost.lua, and the README's section on Windows as README-Windows.txt (CR LF line
# ends); then checks what the zip holds.
# Usage: windows-zip.sh BUILD_FOLDER OUTPUT_FOLDER
set -euo pipefail
build=$(realpath "$1")
mkdir -p "$2"
out=$(realpath "$2")
source_dir=$(realpath "$(dirname "$0")/..")
case $(objdump -f "$build/brinehost.exe" | sed -n 's/.*file format //p') in
  pei-x86-64) windows_arch=x86_64 ;;
  pei-i386) windows_arch=i686 ;;
  *) echo "FAILED: $build/brinehost.exe is no Windows executable"; exit 1 ;;
esac
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip_file=$out/brinehost-$version-windows-$windows_arch.zip
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

awk '/^## / { keep = ($0 == "## On Windows") } keep' "$source_dir/README.md" |
  sed 's/$/\r/' >"$stage/README-Windows.txt"
[ -s "$stage/README-Windows.txt" ] || { echo "FAILED: the README has no Windows section"; exit 1; }
cp "$build/brinehost.exe" "$build/drivers/usbip/mpusbapi.dll" \
  "$source_dir/tools/wireshark/brinehost.lua" "$stage/"
rm -f "$zip_file"
(cd "$stage" && zip -q -X "$zip_file" brinehost.exe mpusbapi.dll brinehost.lua README-Windows.txt)

unzip -Z1 "$zip_file" | sort >"$stage/listed"
printf '%s\n' README-Windows.txt brinehost.exe brinehost.lua mpusbapi.dll >"$stage/expected"
cmp -s "$stage/listed" "$stage/expected" ||
  { echo "FAILED: $(basename "$zip_file") holds $(tr '\n' ' ' <"$stage/listed")"; exit 1; }
for file in brinehost.exe mpusbapi.dll brinehost.lua README-Windows.txt; do
  unzip -p "$zip_file" "$file" | cmp -s - "$stage/$file" ||
    { echo "FAILED: $file in $(basename "$zip_file") differs"; exit 1; }
done
echo "made $zip_file"
