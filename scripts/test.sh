#!/usr/bin/env bash
# Builds everything and runs every test: first the demonstration and the README's and the
# manual pages' examples as a user runs them, the demonstration again from a fresh clone in
# fresh Debian 12 roots (beside the stages after it), then the suite with GCC, the Debian
# package in a fresh root, again under Address- and UndefinedBehaviorSanitizer with Clang
# (brinehost with the libusb driver through a Debian kernel in QEMU beside that build), the
# threaded tests and the portable hex digits under ThreadSanitizer, the fuzz targets for a
# short time, and the 64-bit and 32-bit Windows cross-builds, packed as zips and run under
# Wine alone, against the virtual board, and as the zip's own programs only.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh test

jobs=$(nproc)
# Each folder is configured afresh with all its settings, so that no earlier configure (the
# demonstration's, a user's) changes what this one asks for.
configure() {  # folder, then cmake options; warnings are errors in every build here
  local folder=$1
  shift
  cmake --fresh -S . -B "$folder" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBRINEHOST_WERROR=ON -DBRINEHOST_TESTS=ON "$@" >/dev/null
}
build() {  # folder configured as above, then cmake options
  configure "$@"
  cmake --build "$1" -j "$jobs"
}

# Stages that mostly wait (a guest kernel under emulation, fresh roots that download and
# build) run beside the builds. Each one's output is shown, and its status judged, where it
# is waited for; those still running end with this script, whichever way that goes.
declare -A beside=()
stopBeside() {
  local pid
  for pid in "${beside[@]}"; do kill -- -"$pid" 2>/dev/null || true; done
}
trap stopBeside EXIT
startBeside() {  # name, then the command; its output goes to build/NAME.log
  local name=$1
  shift
  setsid "$@" >"build/$name.log" 2>&1 </dev/null &
  beside[$name]=$!
}
finishBeside() {  # name, what it checks
  local name=$1 status=0
  wait "${beside[$name]}" || status=$?
  unset "beside[$name]"
  cat "build/$name.log"
  [ "$status" = 0 ] || { echo "FAILED: $2 (status $status)"; exit 1; }
}

echo "== The demonstration, as the README starts it: bash scripts/demo.sh"
mkdir -p build
demo_status=0
bash scripts/demo.sh 2>&1 | tee build/demo.log || demo_status=$?
if [ "$demo_status" != 0 ] || ! grep -q '^brine-board: demonstration complete$' build/demo.log ||
   [ "$(tail -n 1 build/demo.log)" != "(brinehost ended with status 0, brine-board with status 0)" ]; then
  echo "FAILED: bash scripts/demo.sh (status $demo_status) did not end with the demonstration complete"
  exit 1
fi

echo "== Started beside the next stages: the demonstration from a fresh clone in fresh Debian 12 roots"
startBeside fresh-root-check bash scripts/fresh-root-check.sh

echo "== The README's and the manual pages' example blocks, in order, after the demonstration"
bash scripts/readme-examples.sh

echo "== Includes between the core's folders"
bash scripts/include_graph.sh

# The GCC build is the Release build a user makes, tests included: GCC's optimiser warns
# where the other builds do not. The Clang builds below are RelWithDebInfo.
echo "== GCC Release build and suite"
build build/gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DCMAKE_BUILD_TYPE=Release \
  -DBRINEHOST_BENCH=ON -DCMAKE_INSTALL_PREFIX=/usr
ctest --test-dir build/gcc -j "$jobs" --output-on-failure --timeout 300

echo "== Benchmarks, a smoke run that checks they work (figures: bench/run_all.sh)"
BUILD=build/gcc bash bench/run_all.sh --smoke

echo "== Installed layout"
bash scripts/install-check.sh build/gcc

echo "== The Debian package: lintian, a scratch root, the demonstration in a fresh Debian root"
bash scripts/package-check.sh build/gcc

echo "== Clang's thread-safety analysis refuses a planted lock mistake"
bash scripts/lock-check.sh

echo "== The libusb driver with the board watch of systems other than Linux (libusb's hotplug)"
configure build/portable-watch -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DBRINEHOST_PORTABLE_BOARD_WATCH=ON
cmake --build build/portable-watch -j "$jobs" --target libusb_driver_tests
ctest --test-dir build/portable-watch -R '^LibusbDriver' --output-on-failure --timeout 120

echo "== Started beside the next build: the libusb driver through the Linux kernel's USB stack, in QEMU"
startBeside kernel-test bash scripts/kernel-test.sh build/gcc test

echo "== Clang with AddressSanitizer and UndefinedBehaviorSanitizer: the build"
build build/asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DBRINEHOST_SANITIZE=address,undefined

echo "== The libusb driver through the Linux kernel's USB stack, in QEMU (started before the build)"
finishBeside kernel-test "scripts/kernel-test.sh build/gcc test"

echo "== Clang with AddressSanitizer and UndefinedBehaviorSanitizer: the suite"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j "$jobs" --output-on-failure --timeout 300

# This build also takes the hex reader's byte-at-a-time decoders, which a 32-bit build without
# SSE2 takes, so that the reader's suites run over them too; every other build here takes the
# vector ones.
echo "== Clang with ThreadSanitizer: every suite labelled threaded; the portable hex digits"
build build/tsan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DBRINEHOST_SANITIZE=thread -DBRINEHOST_PORTABLE_DIGITS=ON
# The reader's suites, one of whose tests takes a minute here, run beside the threaded ones.
startBeside tsan-portable-digits env TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build/tsan -j "$jobs" --output-on-failure --timeout 300 \
  -LE threaded -R '^(HexReader|ImageStaging)\.'
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j "$jobs" --output-on-failure \
  --timeout 300 -L threaded
finishBeside tsan-portable-digits "the hex reader's suites over the portable digits"

echo "== Fuzz targets, a short run each from the committed seeds (fuzz/seeds)"
configure build/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DBRINEHOST_FUZZ=ON -DBRINEHOST_TESTS=OFF
# The fuzz targets only: the programs of this build are the other builds' own.
mapfile -t fuzz_targets < <(basename -s .cpp fuzz/*_fuzz.cpp)
cmake --build build/fuzz -j "$jobs" --target "${fuzz_targets[@]}"
# One target a core, side by side; each one's result is told in the targets' order.
fuzzTarget() {  # target; its log says how it went
  local target=$1 name corpus artifacts
  name=$(basename "$target")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  if [ -d "fuzz/seeds/$name" ]; then cp -r "fuzz/seeds/$name/." "$corpus"; fi
  # A crash input is kept under build/, never in the working folder of the run.
  artifacts=build/fuzz/artifacts/$name
  mkdir -p "$artifacts"
  if "$target" -max_total_time=20 -timeout=10 -close_fd_mask=1 -artifact_prefix="$artifacts/" \
    "$corpus" >"build/fuzz/$name.log" 2>&1; then
    echo passed >"build/fuzz/$name.status"
  else
    echo failed >"build/fuzz/$name.status"
  fi
}
export -f fuzzTarget
rm -f build/fuzz/*.status
printf '%s\0' build/fuzz/fuzz/*_fuzz | xargs -0 -n 1 -P "$jobs" bash -c 'fuzzTarget "$1"' fuzz
fuzz_failed=0
for target in build/fuzz/fuzz/*_fuzz; do
  name=$(basename "$target")
  if [ "$(cat "build/fuzz/$name.status" 2>/dev/null)" = passed ]; then
    echo "$name: $(tail -n 1 "build/fuzz/$name.log")"
  else
    cat "build/fuzz/$name.log"
    echo "FAILED: $name"
    fuzz_failed=1
  fi
done
[ "$fuzz_failed" = 0 ]

echo "== Windows cross-builds, 64-bit and 32-bit"
build build/mingw -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release
build build/mingw32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake \
  -DCMAKE_BUILD_TYPE=Release
for windows in build/mingw build/mingw32; do
  echo "== $windows: the DLL's exports and imports, the release zip"
  bash scripts/windows-binaries-check.sh "$windows"
  bash scripts/windows-zip.sh "$windows" build/release | tee "$windows/zip.log"
  echo "== $windows: the executable under Wine, its messages in both languages"
  bash scripts/windows-smoke.sh "$windows"
  echo "== $windows: brinehost.exe and mpusbapi.dll under Wine against the virtual board"
  bash scripts/windows-e2e.sh "$windows" build/gcc
  echo "== $windows: the demonstration from the release zip, all its programs under Wine"
  bash scripts/windows-zip-demo.sh "$(sed -n 's/^made //p' "$windows/zip.log")" "$windows"
  echo "== $windows: brinehost.exe -dev and a hex file that another program holds open for writing"
  bash scripts/windows-dev-watch.sh "$windows" build/gcc
done
echo "== Each Windows build beside the other's mpusbapi.dll, and beside a file that is no DLL"
bash scripts/windows-wrong-dll.sh build/mingw build/mingw32
bash scripts/windows-wrong-dll.sh build/mingw32 build/mingw

echo "== The demonstration from a fresh clone in fresh Debian 12 roots (started after the examples)"
finishBeside fresh-root-check scripts/fresh-root-check.sh
