#!/usr/bin/env bash
# Under Wine: brinehost.exe -dev does not offer a hex file that another Windows program
# holds open for writing, and offers it once that program has closed it. The virtual
# board runs its demonstration again and again, resetting between runs; the first run's
# download is owed from the start, later runs ask whether a new build is owed.
# Usage: windows-dev-watch.sh WINDOWS_BUILD_FOLDER LINUX_BUILD_FOLDER
set -euo pipefail
build=$(realpath "$1")
linux=$(realpath "$2")
source "$(dirname "$0")/windows-wine.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/board-run.sh"
work=$(mktemp -d)
host= writer=

cleanup() {
  for process in $host $writer; do
    kill "$process" 2>/dev/null || true
    wait "$process" 2>/dev/null || true
  done
  board_stop
  # Ends this prefix's Wine processes and its server, and no other prefix's.
  timeout 60 "$wineserver" -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $* ($windows_arch)"
  for log in board writer host; do
    echo "-- $log:"
    tail -n 30 "$work/$log.log" 2>/dev/null || true
  done
  exit 1
}

count() {  # pattern, file: how many lines match, 0 for a file not there yet
  local found
  found=$(grep -c -- "$1" "$2" 2>/dev/null || true)
  echo "${found:-0}"
}

waitFor() {  # what, file, pattern, count: waits until the file has count matching lines
  local deadline=$((SECONDS + 120))
  until [ "$(count "$3" "$2")" -ge "$4" ]; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no $1 within 120 s"
    sleep 0.05
  done
}

cp "$build/brinehost.exe" "$build/drivers/usbip/mpusbapi.dll" "$build/hold-for-writing.exe" \
  "$work/"
"$linux/vboard/brine-sample-hex" "$work/sample.hex"
# Wine starts its prefix on first use; that run's own output is not the program's.
timeout 120 "$wine" "$work/brinehost.exe" >/dev/null 2>&1 </dev/null || true

(cd "$work" && exec timeout 180 "$wine" hold-for-writing.exe sample.hex write release \
  >writer.log 2>&1 </dev/null) &
writer=$!
waitFor "hold on sample.hex" "$work/writer.log" '^holding' 1

board_start "$work/port" timeout 180 "$linux/vboard/brine-board" --runs 0 --port 0 \
  --port-file "$work/port" --wait-ms 60000 >"$work/board.log" 2>&1
board_wait_port 120 || fail "$board_error"
# The host runs beside the checks below, and the board serves it until the cleanup ends both.
(cd "$work" && MPUSBAPI_SERVER="127.0.0.1:$board_port" exec timeout 180 "$wine" \
  brinehost.exe -dev sample.hex >host.log 2>&1 </dev/null) &
host=$!

# The download owed from the start is served, and the next run finds none owed. Then the
# writer writes the file anew while it holds it: two later runs still find none owed.
not_owed='download pending 0'
waitFor "status without a download owed" "$work/board.log" "$not_owed" 1
touch "$work/write"
waitFor "new write of sample.hex" "$work/writer.log" '^written' 1
seen=$(count "$not_owed" "$work/board.log")
waitFor "status after the write" "$work/board.log" "$not_owed" $((seen + 2))
downloads=$(count 'REQ_DOWNLOAD' "$work/board.log")
[ "$downloads" = 1 ] || fail "$downloads downloads, a new build offered while its writer held it"
echo "passed: brinehost.exe -dev does not offer a hex file held open for writing ($windows_arch)"

touch "$work/release"
wait "$writer" || fail "hold-for-writing ended with an error"
writer=
waitFor "download once the writer closed the file" "$work/board.log" 'REQ_DOWNLOAD' 2
echo "passed: brinehost.exe -dev offers it once the writer has closed it ($windows_arch)"
