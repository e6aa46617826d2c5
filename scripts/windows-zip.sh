#!/usr/bin/env bash
# Packs a Windows build into brinehost-VERSION-windows-ARCH.zip in OUTPUT_FOLDER, which
# unpacks into one folder of that name: brinehost.exe, the USB/IP driver mpusbapi.dll
# beside it, the virtual board brine-board.exe and brine-sample-hex.exe, so that the
# demonstration runs without hardware, all stripped of their symbols and debug sections,
# README-Windows.txt with CR LF line ends, and the Wireshark dissector brinehost.lua. Then
# checks what the zip holds.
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
strip=$(command -v "$windows_arch-w64-mingw32-strip")
objdump=$(command -v "$windows_arch-w64-mingw32-objdump" || command -v objdump)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
name=brinehost-$version-windows-$windows_arch
zip_file=$out/$name.zip
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
fail() {
  echo "FAILED: $name.zip: $*"
  exit 1
}

readme=$source_dir/packaging/README-Windows.txt
[ "$(head -n 1 "$readme")" = "brinehost $version for Windows" ] ||
  fail "README-Windows.txt is not the text of version $version"
mkdir "$stage/$name"
sed 's/$/\r/' "$readme" >"$stage/$name/README-Windows.txt"
files="brinehost.exe mpusbapi.dll brine-board.exe brine-sample-hex.exe"
for binary in brinehost.exe drivers/usbip/mpusbapi.dll vboard/brine-board.exe \
  vboard/brine-sample-hex.exe; do
  "$strip" --strip-all -o "$stage/$name/$(basename "$binary")" "$build/$binary"
done
cp "$source_dir/tools/wireshark/brinehost.lua" "$stage/$name/"
rm -f "$zip_file"
(cd "$stage" && zip -q -r -X "$zip_file" "$name")

# One folder, and in it exactly these files, each as staged.
unzip -Z1 "$zip_file" | sort >"$stage/listed"
{
  echo "$name/"
  for file in $files README-Windows.txt brinehost.lua; do echo "$name/$file"; done
} | sort >"$stage/expected"
cmp -s "$stage/listed" "$stage/expected" || fail "holds $(tr '\n' ' ' <"$stage/listed")"
for file in $files README-Windows.txt brinehost.lua; do
  unzip -p "$zip_file" "$name/$file" | cmp -s - "$stage/$name/$file" || fail "$file differs"
done
# The executables and the DLL keep no symbol table and no debug section.
mkdir "$stage/unpacked"
unzip -q "$zip_file" -d "$stage/unpacked"
for file in $files; do
  unpacked=$stage/unpacked/$name/$file
  # grep reads every line: a -q that ended the pipe early would hide the match under pipefail.
  if "$objdump" -h "$unpacked" | grep -c '\.debug' >/dev/null; then fail "$file keeps debug sections"; fi
  # The COFF header's NumberOfSymbols, 16 bytes after the PE signature's offset.
  pe=$(od -An -tu4 -j 60 -N 4 "$unpacked")
  [ "$(od -An -tu4 -j $((pe + 16)) -N 4 "$unpacked" | tr -d ' ')" = 0 ] ||
    fail "$file keeps a symbol table"
done
# README-Windows.txt is plain ASCII text, every line ended by CR LF, as Notepad shows it
# in every code page.
text=$stage/unpacked/$name/README-Windows.txt
if LC_ALL=C grep -q '[^[:print:][:space:]]' "$text"; then fail "README-Windows.txt is not ASCII"; fi
if LC_ALL=C grep -q $'[^\r]$\|^$' "$text"; then fail "README-Windows.txt has a line without CR LF"; fi
echo "made $zip_file"
