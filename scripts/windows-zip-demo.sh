#!/usr/bin/env bash
# Under Wine, from the unpacked release zip and nothing else: the demonstration as
# README-Windows.txt gives it, all Windows programs. brine-sample-hex.exe writes the
# sample, brine-board.exe serves it, and brinehost.exe with the zip's mpusbapi.dll runs
# it with MPUSBAPI_TRACE set; the script checks both exit statuses, the console text, the
# file the board wrote and, where tshark is installed, that the trace reads to its end and
# holds the board's requests on endpoint 0x81. The programs run in the Wine prefix of the
# build folder that the zip was packed from.
# Usage: windows-zip-demo.sh ZIP_FILE BUILD_FOLDER
set -euo pipefail
zip_file=$(realpath "$1")
prefix=$(realpath "$2")/wineprefix
work=$(mktemp -d)
board_name=brine-board.exe
source "$(dirname "${BASH_SOURCE[0]}")/lib/board-run.sh"
cleanup() {
  board_stop
  # Ends this prefix's Wine processes and its server, and no other prefix's.
  if [ -n "${wineserver:-}" ]; then timeout 60 "$wineserver" -k 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

unzip -q "$zip_file" -d "$work/unpacked"
folder=$work/unpacked/$(basename "$zip_file" .zip)
[ -f "$folder/brinehost.exe" ] || { echo "FAILED: $(basename "$zip_file") has no $folder"; exit 1; }
build=$folder
source "$(dirname "$0")/windows-wine.sh"
export WINEPREFIX=$prefix

fail() {
  echo "FAILED: the demonstration from $(basename "$zip_file"): $*"
  for log in board.log host.err; do
    echo "-- $log:"
    cat "$folder/$log" 2>/dev/null || true
  done
  echo "-- brinehost's output:"
  od -c "$folder/host.out" 2>/dev/null | head -20 || true
  exit 1
}

printf 'program name: sample\r\nargument 1: hello\r\nargument 2: world\r\n' >"$work/console"
printf '100%% printed as it stands: %%d %%s %%n\r\n' >>"$work/console"
printf 'written by the board\r\n' >"$work/file"

cd "$folder"
# Wine starts its prefix on first use; that run's own output is not the program's.
timeout 180 "$wine" brinehost.exe >/dev/null 2>&1 </dev/null || true

timeout 120 "$wine" brine-sample-hex.exe sample.hex </dev/null || fail "brine-sample-hex.exe failed"
board_start port timeout 180 "$wine" brine-board.exe --port 0 --port-file port --wait-ms 60000 \
  >board.log 2>&1 </dev/null
board_wait_port 120 || fail "$board_error"

MPUSBAPI_TRACE=board.pcap board_run_host timeout 120 "$wine" brinehost.exe sample.hex hello world \
  >host.out 2>host.err </dev/null || true

[ "$host_status" = 0 ] || fail "brinehost.exe ended with status $host_status"
[ "$board_status" = 0 ] || fail "brine-board.exe ended with status $board_status"
cmp -s host.out "$work/console" || fail "the console text differs"
cmp -s brine-board.txt "$work/file" || fail "the board's file differs"
grep -q 'all 304 bytes of the program checked' board.log || fail "the board checked no download"
echo "passed: the demonstration, all Windows programs of $(basename "$zip_file")"

if ! command -v tshark >/dev/null; then
  echo "skipped: the trace's reading (tshark is not installed)"
  exit 0
fi
warnings=$(tshark -r board.pcap -q -z expert,warn 2>&1 | grep -E 'Malformed|Warning|cut short' ||
  true)
[ -z "$warnings" ] || fail "tshark complains of board.pcap: $warnings"
requests=$(tshark -r board.pcap -Y "usb.endpoint_address == 0x81 && usb.urb_type == 'C'" \
  2>/dev/null | wc -l)
[ "$requests" -ge 10 ] || fail "board.pcap holds $requests completions on endpoint 0x81"
echo "passed: its trace reads in tshark, with the board's $requests requests on 0x81"
