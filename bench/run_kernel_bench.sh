#!/usr/bin/env bash
# A full 1 MiB download through the Linux kernel's USB stack (libusb driver -> usbfs ->
# vhci-hcd -> virtual board) against the USB/IP driver's path, in the same QEMU guest:
# fresh hosts, interleaved runs, medians, every image checked byte for byte before a time
# is told; then the same against a board paced like a full-speed bus.
#
#   bench/run_kernel_bench.sh [BUILD]     (BUILD defaults to build/gcc)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/gcc}
echo "machine load before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
KERNEL_TEST_LIMIT=${KERNEL_TEST_LIMIT:-1200} bash scripts/kernel-test.sh "$build" bench
