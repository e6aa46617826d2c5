#!/usr/bin/env bash
# Runs the cross-built brinehost.exe with its mpusbapi.dll under Wine against a virtual
# board of the Linux build, once plainly and once with -dev. The board's demonstration
# firmware checks every byte of the download and a text-mode file round trip; this script
# checks both exit statuses, the console text and the file the board wrote.
# Usage: windows-e2e.sh WINDOWS_BUILD_FOLDER LINUX_BUILD_FOLDER
set -euo pipefail
build=$(realpath "$1")
linux=$(realpath "$2")
source "$(dirname "$0")/windows-wine.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/board-run.sh"
work=$(mktemp -d)

cleanup() {
  board_stop
  # Ends this prefix's Wine processes and its server, and no other prefix's.
  timeout 60 "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

printf 'program name: sample\r\nargument 1: hello\r\nargument 2: world\r\n' >"$work/console"
printf '100%% printed as it stands: %%d %%s %%n\r\n' >>"$work/console"
printf 'written by the board\r\n' >"$work/file"

fail() {  # what, folder, why
  echo "FAILED: $1 ($3)"
  echo "-- brine-board:"
  cat "$2/board.log" 2>/dev/null || true
  echo "-- brinehost's output:"
  od -c "$2/host.out" 2>/dev/null | head -20 || true
  exit 1
}

run_against_board() {  # what, folder name, then brinehost's arguments
  local what=$1 folder=$work/$2
  shift 2
  mkdir -p "$folder"
  cp "$build/brinehost.exe" "$build/drivers/usbip/mpusbapi.dll" "$folder/"
  "$linux/vboard/brine-sample-hex" "$folder/sample.hex"

  board_start "$folder/port" timeout 180 "$linux/vboard/brine-board" --port 0 \
    --port-file "$folder/port" --wait-ms 60000 >"$folder/board.log" 2>&1
  board_wait_port || fail "$what" "$folder" "$board_error"
  local port=$board_port

  # The DLL's own listing, through its optional entry points, before the run.
  local listed
  listed=$(cd "$folder" && MPUSBAPI_SERVER="127.0.0.1:$port" \
    timeout 120 "$wine" brinehost.exe --list 2>/dev/null </dev/null | tr -d '\r') ||
    fail "$what" "$folder" "brinehost.exe --list ended with status $?"
  [ "$listed" = "instance 0: QUAYLINK virtual board, serial VB0001, busid 1-1 on 127.0.0.1:$port" ] ||
    fail "$what" "$folder" "brinehost.exe --list printed: $listed"

  board_run_host env -C "$folder" timeout 120 "$wine" brinehost.exe "$@" >"$folder/host.out" \
    2>/dev/null </dev/null || true
  [ "$host_status" = 0 ] || fail "$what" "$folder" "brinehost ended with status $host_status"
  [ "$board_status" = 0 ] || fail "$what" "$folder" "brine-board ended with status $board_status"
  cmp -s "$folder/host.out" "$work/console" || fail "$what" "$folder" "console text differs"
  cmp -s "$folder/brine-board.txt" "$work/file" ||
    fail "$what" "$folder" "the board's file differs"
  echo "passed: $what ($windows_arch)"
}

# Wine starts its prefix on first use; that run's own output is not the program's.
timeout 120 "$wine" "$build/brinehost.exe" >/dev/null 2>&1 </dev/null || true

run_against_board "brinehost.exe sample.hex hello world against brine-board" plain \
  sample.hex hello world
run_against_board "brinehost.exe -dev sample.hex hello world against brine-board" dev \
  -dev sample.hex hello world
