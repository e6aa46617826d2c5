#!/usr/bin/env bash
# Builds brinehost and shows what it does.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/gcc -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/gcc -j "$(nproc)" --target brinehost
status=0
./build/gcc/brinehost || status=$?
echo "(brinehost ended with status $status)"
