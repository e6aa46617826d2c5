#!/usr/bin/env bash
# The processor time that `brinehost -dev` spends waiting for a board that is not there,
# with each driver: the USB/IP driver against a closed port, the libusb driver with no
# board attached. Measured over a window after two seconds of settling (the short pauses of the first second), from the process's
# /proc/PID/stat (user and system, in clock ticks) and, finer, from the scheduler's
# account of each of its threads. Goal: at most 0.05% of one core, over 30 s.
#   run_idle_bench.sh BUILD_FOLDER [--smoke]     (--smoke: a one-second window, no goal)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/board-run.sh"
build=$(cd "$1" && pwd)
smoke=${2:-}
window=30
if [ "$smoke" = --smoke ]; then window=1; fi
folder=$(mktemp -d)
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
  board_stop
  rm -rf "$folder"
}
trap cleanup EXIT
: >"$folder/image.hex"

# A loopback port where nothing listens: one the virtual board took and gave up.
board_start "$folder/port" "$build/vboard/brine-board" --port 0 --port-file "$folder/port" \
  >/dev/null 2>&1
board_wait_port || { echo "$board_error" >&2; exit 1; }
board_stop
closed_port=$board_port

ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
thread_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }

missed=0
measure() {  # label, driver folder, then environment assignments
  local label=$1 driver=$2
  shift 2
  (cd "$folder" && exec env "$@" LD_LIBRARY_PATH="$driver" "$build/brinehost" \
    -dev image.hex >/dev/null) &
  host_pid=$!
  sleep 2
  local ticks_before ns_before ticks_after ns_after
  ticks_before=$(ticks "$host_pid") ns_before=$(thread_ns "$host_pid")
  sleep "$window"
  ticks_after=$(ticks "$host_pid") ns_after=$(thread_ns "$host_pid")
  kill "$host_pid" && wait "$host_pid" 2>/dev/null || true
  host_pid=""
  local hz share stat_share verdict=met
  hz=$(getconf CLK_TCK)
  share=$(awk -v n=$((ns_after - ns_before)) -v w="$window" 'BEGIN { printf "%.3f", n / 1e9 / w * 100 }')
  stat_share=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$hz" -v w="$window" \
    'BEGIN { printf "%.2f", t / hz / w * 100 }')
  if awk -v s="$share" 'BEGIN { exit !(s > 0.05) }'; then verdict=MISSED missed=1; fi
  [ "$smoke" = --smoke ] && verdict="(smoke run)"
  printf '  %-34s %7s%% of a core (threads), %5s%% (/proc stat, %d ticks)   goal <= 0.05%%: %s\n' \
    "$label" "$share" "$stat_share" $((ticks_after - ticks_before)) "$verdict"
}

echo "brinehost -dev waiting for an absent board, CPU over ${window} s"
measure "USB/IP driver, closed port" "$build/drivers/usbip" MPUSBAPI_SERVER="127.0.0.1:$closed_port"
if [ -d "$build/drivers/libusb" ]; then
  measure "libusb driver, no board" "$build/drivers/libusb"
fi
[ "$smoke" = --smoke ] && exit 0
exit "$missed"
