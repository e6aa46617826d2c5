#!/usr/bin/env bash
# Runs the cross-built Windows executable under Wine: usage, both messages of the driver
# loader in Japanese (code page 932) and in English as the code pages choose, and the
# confinement of the board's files. Usage: windows-smoke.sh BUILD_FOLDER
set -euo pipefail
build=$(realpath "$1")
source "$(dirname "$0")/windows-wine.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expect() {  # what, expected status, expected output file, then the command
  local what=$1 status=$2 expected=$3
  shift 3
  local actual=0
  timeout 120 "$@" >"$work/out" 2>/dev/null </dev/null || actual=$?
  if [ "$actual" != "$status" ] || ! cmp -s "$work/out" "$expected"; then
    echo "FAILED: $what (status $actual)"
    od -c "$work/out" | head -5
    exit 1
  fi
  echo "passed: $what ($windows_arch)"
}

printf '*** brinehost Ver1.01 ***\r\nUsage:\r\n  brinehost [-dev] pic32hex [arg1] [arg2] [arg3] [arg4]\r\n' \
  >"$work/usage"
printf '[mpusbapi.dll]\x82\xaa\x83\x8d\x81\x5b\x83\x68\x8f\x6f\x97\x88\x82\xdc\x82\xb9\x82\xf1\r\n' \
  >"$work/missing.japanese"
printf 'DLL\x8a\xd6\x90\x94\x82\xcc\x83\x41\x83\x68\x83\x8c\x83\x58\x8e\xe6\x93\xbe\x82\xc9\x8e\xb8\x94\x73\x82\xb5\x82\xdc\x82\xb5\x82\xbd' \
  >"$work/entry.japanese"
printf 'mpusbapi.dll\x82\xf0\x8a\x6d\x94\x46\x82\xb5\x82\xc4\x82\xad\x82\xbe\x82\xb3\x82\xa2\x81\x42\r\n' \
  >>"$work/entry.japanese"
printf 'The driver library mpusbapi cannot be loaded.\r\n' >"$work/missing.english"
printf 'An entry point of the driver library mpusbapi is missing; check the library.\r\n' \
  >"$work/entry.english"

mkdir -p "$work/alone" "$work/incomplete"
cp "$build/brinehost.exe" "$work/alone/"
cp "$build/brinehost.exe" "$build/incomplete_driver/mpusbapi.dll" "$work/incomplete/"
# Wine starts its prefix on first use; that run's own output is not the program's.
"$wine" "$work/alone/brinehost.exe" >/dev/null 2>&1 </dev/null || true

expect "usage under its own name" 255 "$work/usage" "$wine" "$work/alone/brinehost.exe"

# brinehost.exe blink.hex in a folder, its standard output in $work/out and its status in
# $status: without a console, or in a console whose code page chcp sets (a pseudo-terminal
# gives Wine its console), with the locale that Wine takes the system's code pages from.
run_in() {  # folder, LC_ALL, console code page or "" for none
  local folder=$1 locale=$2 page=$3
  rm -f "$work/out"
  status=0
  if [ -z "$page" ]; then
    (cd "$folder" && LC_ALL=$locale timeout 120 "$wine" brinehost.exe blink.hex \
      >"$work/out" 2>/dev/null </dev/null) || status=$?
  else
    (cd "$folder" && LC_ALL=$locale timeout 120 script -qec \
      "$wine cmd /c 'chcp $page >nul & brinehost.exe blink.hex >out 2>nul'" /dev/null \
      >/dev/null 2>&1 </dev/null) || status=$?
    mv "$folder/out" "$work/out" 2>/dev/null || true
  fi
}

# The language: Japanese when the console's output code page is 932, or with no console
# the system's ANSI code page; English otherwise. Wine takes both of the system's code
# pages from LC_ALL (ja_JP.UTF-8: 932 and 932; C: 1252 and 437), also where the Linux
# system lacks that locale, which LANG alone is not enough for.
#   LC_ALL       console  messages  case
language_rows='
ja_JP.UTF-8  -        japanese  no console, system code page 932
C            -        english   no console, system code page 1252
ja_JP.UTF-8  437      english   console in code page 437 on a system in 932
C            932      japanese  console in code page 932 on a system in 1252
'
while read -r locale page language what; do
  [ -n "$locale" ] || continue
  [ "$page" != - ] || page=
  for row in "missing alone no driver library" "entry incomplete driver library without an entry point"; do
    read -r message folder case <<<"$row"
    run_in "$work/$folder" "$locale" "$page"
    if [ "$status" != 255 ] || ! cmp -s "$work/out" "$work/$message.$language"; then
      echo "FAILED: $case in $language, $what (status $status)"
      od -c "$work/out" 2>/dev/null | head -5
      exit 1
    fi
  done
  echo "passed: the loader's messages in $language, $what ($windows_arch)"
done <<<"$language_rows"

# The board's files confined to a folder (BRINEHOST_FILES), checked by the platform's own
# program in a folder of its own.
mkdir -p "$work/confined"
if ! (cd "$work/confined" && timeout 120 "$wine" "$build/confined_files_check.exe" . 2>/dev/null \
  </dev/null); then
  echo "FAILED: confined files"
  exit 1
fi
echo "passed: confined files ($windows_arch)"

# A link to a file outside swapped in for a confined file and out again while the board's
# truncating opens run: the swapping is done on the Linux side, as Wine makes no links.
mkdir -p "$work/race/box"
printf outside >"$work/race/outside.txt"
printf inside >"$work/race/box/victim.txt"
(cd "$work/race/box" && exec perl -e 'for (;;) {
  symlink("../outside.txt", "victim.link"); rename("victim.link", "victim.txt");
  open(my $f, ">", "victim.plain"); print $f "inside"; close($f); rename("victim.plain", "victim.txt");
}') &
swapper=$!
raced=0
(cd "$work/race" && timeout 300 "$wine" "$build/confined_files_check.exe" . race 2>/dev/null \
  </dev/null) || raced=$?
kill "$swapper"
wait "$swapper" 2>/dev/null || true
if [ "$raced" != 0 ]; then
  echo "FAILED: a swapped link during a truncating open ($windows_arch)"
  exit 1
fi
echo "passed: a swapped link during a truncating open ($windows_arch)"

# --check reads a hex file with no board and no driver library: every bad line on standard
# error in the compiler's form, the report on standard output. The 32-bit build reads the
# records without the x86-64 vector code, so this is where that code meets its faults.
printf ':020000049D005D\n:0400000001020304E2\n:04001000010G0304D1\nS1040000FFFD\n' \
  >"$work/alone/faulty.hex"
printf 'faulty.hex:2:18: error: bad checksum E2, expected F2\r\nfaulty.hex:3:13: error: %s\r\n%s\r\n' \
  "'G' in the data is no hex digit" "faulty.hex:4:11: error: bad checksum FD, expected FC" \
  >"$work/check_errors"
check_status=0
(cd "$work/alone" && timeout 120 "$wine" brinehost.exe --check faulty.hex >"$work/check_out" \
  2>"$work/check_err" </dev/null) || check_status=$?
if [ "$check_status" != 1 ] || ! cmp -s "$work/check_err" "$work/check_errors" ||
  ! grep -q '^faulty.hex: 3 bad lines' "$work/check_out"; then
  echo "FAILED: --check of a faulty hex file (status $check_status)"
  od -c "$work/check_err" | head -5
  exit 1
fi
echo "passed: --check of a faulty hex file ($windows_arch)"
