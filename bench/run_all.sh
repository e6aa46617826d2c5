#!/usr/bin/env bash
# Builds the benchmarks and runs them, each goal printed beside its figure:
#   bench/run_all.sh            full figures, in a Release build of its own (build/bench)
#   bench/run_all.sh --smoke    a short run in an existing build (BUILD, default build/gcc)
#                               that checks the benchmarks work; its figures mean nothing
# Ends with status 1 when a full run misses a goal.
set -euo pipefail
cd "$(dirname "$0")/.."
smoke=${1:-}
if [ "$smoke" = --smoke ]; then
  build=${BUILD:-build/gcc}
else
  build=${BUILD:-build/bench}
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINEHOST_BENCH=ON \
    -DBRINEHOST_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "${JOBS:-6}" --target brinehost brine-board mpusbapi_usbip mpusbapi_libusb hex_to_binary \
  download_bench idle_floor >/dev/null

report=$(mktemp)
trap 'rm -f "$report"' EXIT
set +e
(
  missed=0
  bash bench/run_hex_bench.sh "$build" $smoke || missed=1
  echo
  "$build/bench/download_bench" $smoke || missed=1
  echo
  bash bench/run_idle_bench.sh "$build" $smoke || missed=1
  exit "$missed"
) 2>&1 | tee "$report"
missed=${PIPESTATUS[0]}
set -e
echo
echo "Every goal beside its figure (other work on the machine shows in them: run it more than once):"
grep -E 'goal|floor, the same' "$report" | grep -v '^file ' | sed 's/^ */  /'
exit "$missed"
