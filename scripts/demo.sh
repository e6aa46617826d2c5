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

./build/gcc/vboard/brine-board --port 0 --port-file "$demo/port" --wait-ms 20000 &
board=$!
trap 'kill "$board" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -s "$demo/port" ] && break
  kill -0 "$board" 2>/dev/null || { echo "brine-board did not start"; exit 1; }
  sleep 0.1
done
port=$(cat "$demo/port")

echo "== brinehost sample.hex hello world"
status=0
(cd "$demo" &&
  MPUSBAPI_SERVER="127.0.0.1:$port" LD_LIBRARY_PATH="$PWD/../gcc/drivers/usbip" \
    timeout 60 ../gcc/brinehost sample.hex hello world) || status=$?
board_status=0
wait "$board" || board_status=$?
trap - EXIT
echo "(brinehost ended with status $status, brine-board with status $board_status)"
[ "$status" = 0 ] && [ "$board_status" = 0 ]
