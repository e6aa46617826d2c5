#!/usr/bin/env bash
# Builds the programs and driver libraries in build/gcc, then runs brinehost against a
# virtual board on this machine (no test toolchain, no suite: scripts/test.sh is for those):
# the board's demonstration firmware asks for its status, prints its arguments and ends the
# run. The board's side of the exchange is the [board] lines. Ends with status 0 only when
# both programs did.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build
# build/gcc is configured afresh with every setting named, as scripts/test.sh configures it
# with its own: neither script then runs on a cache that the other one left. Everything is
# built, so that the README's commands after this one find the libusb driver and the files
# that an install takes.
cmake --fresh -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DBRINEHOST_TESTS=OFF >/dev/null
cmake --build build/gcc -j "$(nproc)"

demo=build/demo
rm -rf "$demo"
mkdir -p "$demo"
./build/gcc/vboard/brine-sample-hex "$demo/sample.hex"

source scripts/lib/board-run.sh
board_start "$demo/port" ./build/gcc/vboard/brine-board --port 0 --port-file "$demo/port" \
  --wait-ms 20000
trap board_stop EXIT
board_wait_port || { echo "$board_error"; exit 1; }

echo "== brinehost sample.hex hello world"
board_run_host env -C "$demo" LD_LIBRARY_PATH="$PWD/build/gcc/drivers/usbip" \
  timeout 60 ../gcc/brinehost sample.hex hello world || true
echo "(brinehost ended with status $host_status, brine-board with status $board_status)"
[ "$host_status" = 0 ] && [ "$board_status" = 0 ]
