#!/usr/bin/env bash
# The processor time that `brinehost -dev` spends waiting for a board that is not there,
# with each driver: the USB/IP driver against a closed port, the libusb driver with no
# board attached. Measured over a window after two seconds of settling (the short pauses of the first second), from the process's
# /proc/PID/stat (user and system, in clock ticks) and, finer, from the scheduler's
# account of each of its threads. Goal: at most 0.05% of one core, over 30 s. Beside the
# USB/IP host runs its floor (bench/idle_floor): the same asks of the closed port at the
# same pace and nothing else, measured the same way over the same window.
#   run_idle_bench.sh BUILD_FOLDER [--smoke]     (--smoke: a one-second window, no goal)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/board-run.sh"
build=$(cd "$1" && pwd)
smoke=${2:-}
window=30
if [ "$smoke" = --smoke ]; then window=1; fi
folder=$(mktemp -d)
host_pid=""
floor_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; fi
  if [ -n "$floor_pid" ]; then kill "$floor_pid" 2>/dev/null || true; fi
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
share() { awk -v n="$1" -v w="$window" 'BEGIN { printf "%.3f", n / 1e9 / w * 100 }'; }
# label, driver folder, the floor's arguments ("" for none), then environment assignments.
# The floor, when there is one, runs beside the host over the same window: the least that
# the same asks at the same pace cost on this machine at that time.
measure() {
  local label=$1 driver=$2 floor=$3
  shift 3
  (cd "$folder" && exec env "$@" LD_LIBRARY_PATH="$driver" "$build/brinehost" \
    -dev image.hex >/dev/null) &
  host_pid=$!
  if [ -n "$floor" ]; then
    # shellcheck disable=SC2086 # the floor's arguments are words
    "$build/bench/idle_floor" $floor &
    floor_pid=$!
  fi
  sleep 2
  local ticks_before ns_before ticks_after ns_after floor_before=0 floor_after=0
  ticks_before=$(ticks "$host_pid") ns_before=$(thread_ns "$host_pid")
  [ -n "$floor" ] && floor_before=$(thread_ns "$floor_pid")
  sleep "$window"
  ticks_after=$(ticks "$host_pid") ns_after=$(thread_ns "$host_pid")
  [ -n "$floor" ] && floor_after=$(thread_ns "$floor_pid")
  kill "$host_pid" && wait "$host_pid" 2>/dev/null || true
  host_pid=""
  if [ -n "$floor" ]; then
    # The floor ends by this TERM (status 128 + 15); one that ended of itself (its port
    # answered) has no figure.
    local floor_status=0
    kill "$floor_pid" 2>/dev/null || true
    wait "$floor_pid" 2>/dev/null || floor_status=$?
    [ "$floor_status" = 143 ] || floor_after=-1
    floor_pid=""
  fi
  local hz host_share stat_share verdict=met
  hz=$(getconf CLK_TCK)
  host_share=$(share $((ns_after - ns_before)))
  stat_share=$(awk -v t=$((ticks_after - ticks_before)) -v hz="$hz" -v w="$window" \
    'BEGIN { printf "%.2f", t / hz / w * 100 }')
  if awk -v s="$host_share" 'BEGIN { exit !(s > 0.05) }'; then verdict=MISSED missed=1; fi
  [ "$smoke" = --smoke ] && verdict="(smoke run)"
  printf '  %-34s %7s%% of a core (threads), %5s%% (/proc stat, %d ticks)   goal <= 0.05%%: %s\n' \
    "$label" "$host_share" "$stat_share" $((ticks_after - ticks_before)) "$verdict"
  if [ -n "$floor" ]; then
    if [ "$floor_after" -lt 0 ]; then
      echo "    floor: idle_floor $floor ended early; no floor figure"
    else
      printf '    floor, the same asks alone (idle_floor %s), same window: %7s%% of a core;' \
        "$floor" "$(share $((floor_after - floor_before)))"
      printf ' the host beyond it: %s%%\n' \
        "$(share $((ns_after - ns_before - floor_after + floor_before)))"
    fi
  fi
}

echo "brinehost -dev waiting for an absent board, CPU over ${window} s"
# The host's socket module reuses a refused socket on Linux, as the floor's plain form does.
measure "USB/IP driver, closed port" "$build/drivers/usbip" "$closed_port" \
  MPUSBAPI_SERVER="127.0.0.1:$closed_port"
if [ -d "$build/drivers/libusb" ]; then
  measure "libusb driver, no board" "$build/drivers/libusb" ""
fi
[ "$smoke" = --smoke ] && exit 0
exit "$missed"
