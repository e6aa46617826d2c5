#!/usr/bin/env bash
# Installs a build into a fresh prefix and runs the installed brinehost against the
# installed virtual board: the layout, the run path and the driver libraries as a user
# gets them. Usage: install-check.sh BUILD_FOLDER
set -euo pipefail
build=$1
source "$(dirname "${BASH_SOURCE[0]}")/lib/board-run.sh"
prefix=$(mktemp -d)
cleanup() {
  board_stop
  rm -rf "$prefix"
}
trap cleanup EXIT

libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
cmake --install "$build" --prefix "$prefix" >/dev/null
for file in bin/brinehost bin/brine-board bin/brine-sample-hex \
            "$libdir/brinehost/libusb/libmpusbapi.so" "$libdir/brinehost/usbip/libmpusbapi.so" \
            lib/udev/rules.d/60-brinehost.rules; do
  [ -e "$prefix/$file" ] || { echo "FAILED: $file was not installed"; exit 1; }
done
# The run path finds the libusb driver in its folder: with no board attached brinehost then
# searches quietly until it is stopped, rather than ending with the loader's message.
status=0
env -u LD_LIBRARY_PATH timeout 2 "$prefix/bin/brinehost" blink.hex </dev/null >"$prefix/out" || status=$?
if [ "$status" != 124 ] || [ -s "$prefix/out" ]; then
  echo "FAILED: installed brinehost with the libusb driver (status $status)"
  cat "$prefix/out"
  exit 1
fi
echo "passed: installed brinehost finds $libdir/brinehost/libusb/libmpusbapi.so and searches for a board"

cd "$prefix"
bin/brine-sample-hex sample.hex
board_start port timeout 120 bin/brine-board --port 0 --port-file port --wait-ms 20000 >board.log
board_wait_port || { echo "FAILED: $board_error"; exit 1; }
# MPUSBAPI_LIBRARY=usbip finds the installed USB/IP driver from the executable's folder.
export MPUSBAPI_SERVER="127.0.0.1:$board_port" MPUSBAPI_LIBRARY=usbip
# Taken whole before grep reads it: grep -q ending the pipe early would fail it by SIGPIPE.
version=$(env -u LD_LIBRARY_PATH bin/brinehost --version 2>&1) || true
if ! grep -qx "driver library: $prefix/bin/../$libdir/brinehost/usbip/libmpusbapi.so" <<<"$version"; then
  echo "FAILED: MPUSBAPI_LIBRARY=usbip does not load the installed USB/IP driver"
  echo "$version"
  exit 1
fi
if ! board_run_host env -u LD_LIBRARY_PATH timeout 60 bin/brinehost sample.hex hello world \
  </dev/null >host.log; then
  echo "FAILED: installed brinehost against brine-board (host $host_status, board $board_status)"
  cat board.log host.log
  exit 1
fi
echo "passed: installed brinehost and brine-board run the demonstration"
