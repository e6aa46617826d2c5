#!/usr/bin/env bash
# Runs brinehost with the libusb driver through the Linux kernel's own USB stack: a Debian
# 12 kernel booted in QEMU, whose vhci-hcd imports virtual boards with `usbip attach`.
# The guest runs tests/kernel/kernel_scenarios.cpp, prints its results on the serial
# console and powers off.
#
#   scripts/kernel-test.sh [BUILD] [test|bench] [SCENARIO]    (BUILD defaults to build/gcc)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/board-run.sh
trap board_stop EXIT
build=${1:-build/gcc}
mode=${2:-test}
only=${3:-}
work=build/kernel
guest_limit=${KERNEL_TEST_LIMIT:-900}

bash scripts/install-deps.sh test
if ! command -v qemu-system-x86_64 >/dev/null; then
  echo "kernel test skipped: qemu-system-x86_64 is not installed"
  exit 0
fi
if [ ! -x "$build/tests/kernel/kernel-scenarios" ]; then
  echo "kernel test: $build/tests/kernel/kernel-scenarios is missing (build the suite first)"
  exit 1
fi
mkdir -p "$work"

# The kernel: the package that linux-image-amd64 depends on, unpacked once.
if [ ! -f "$work/kernel/ready" ]; then
  rm -rf "$work/kernel" "$work"/*.deb
  package=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-/ {print $2; exit}')
  (cd "$work" && apt-get download "$package" >/dev/null 2>&1)
  dpkg-deb -x "$work"/linux-image-*.deb "$work/kernel"
  rm -f "$work"/linux-image-*.deb
  touch "$work/kernel/ready"
fi
version=$(ls "$work/kernel/lib/modules")
modules=$work/kernel/lib/modules/$version/kernel/drivers/usb

# The initramfs: busybox, the project's programs, the usbip tools and every library
# that ldd lists for them.
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,run,modules,opt/brinehost/libusb,opt/brinehost/usbip}
cp /bin/busybox "$root/bin/busybox"
cp tests/kernel/guest-init.sh "$root/init"
chmod +x "$root/init"
printf '%s\n%s\n' "$mode" "$only" >"$root/mode"
# A script of one's own in place of the scenarios, to look into the guest by hand.
[ -n "${KERNEL_TEST_DEBUG:-}" ] && install -m 755 "$KERNEL_TEST_DEBUG" "$root/debug.sh"
for module in common/usb-common core/usbcore usbip/usbip-core usbip/vhci-hcd usbip/usbip-host; do
  cp "$modules/$module.ko" "$root/modules/"
done
opt=$root/opt/brinehost
cp "$build/brinehost" "$build/vboard/brine-sample-hex" "$build/vboard/brine-board" "$build/tests/kernel/kernel-scenarios" \
  "$opt/"
cp "$build/drivers/libusb/libmpusbapi.so" "$opt/libusb/"
cp "$build/drivers/usbip/libmpusbapi.so" "$opt/usbip/"
binaries=(/usr/sbin/usbip /usr/sbin/usbipd /lib/systemd/systemd-udevd /bin/udevadm)
for binary in "${binaries[@]}"; do
  [ -e "$binary" ] || continue
  mkdir -p "$root$(dirname "$binary")"
  cp -L "$binary" "$root$binary"
done
for file in "$opt"/brinehost "$opt"/kernel-scenarios "$opt"/brine-sample-hex "$opt"/*/libmpusbapi.so \
  "${binaries[@]}"; do
  [ -e "$file" ] || continue
  ldd "$file" | awk '/=> \// {print $3} /^\t\// {print $1}'
done | sort -u | while read -r library; do
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initrd.gz"

log=$work/console-$mode.log
status=0
timeout "$guest_limit" qemu-system-x86_64 -accel tcg,thread=multi -cpu max -smp 4 -m 2048 -nographic \
  -no-reboot -kernel "$work/kernel/boot/vmlinuz-$version" -initrd "$work/initrd.gz" \
  -append "console=ttyS0 quiet panic=-1 rdinit=/init" </dev/null >"$log" 2>&1 || status=$?
grep -E '^(PASS|FAIL|BENCH|scenarios ended)' "$log" || true
if [ "$status" -ne 0 ]; then
  echo "kernel test: QEMU ended with status $status (time limit ${guest_limit} s); console:"
  tail -n 40 "$log"
  exit 1
fi
grep -q '^scenarios ended, 0 failed' "$log" || { tail -n 60 "$log"; exit 1; }

# The libusb driver's MPUSBAPI_TRACE of the demonstration, printed by the guest: tshark reads
# it as USB without a complaint, and endpoint 2 carries the download's 67 packets (the
# program's page of 65, the boot words and the empty block of one each).
if [ "$mode" = test ] && { [ -z "$only" ] || [ "$only" = demonstration ]; }; then
  trace=$work/demonstration.pcap
  tr -d '\r' <"$log" | sed -n '/^TRACE BEGIN demonstration$/,/^TRACE END$/p' | sed '1d;$d' |
    base64 -d >"$trace"
  warnings=$(tshark -r "$trace" -q -z expert,warn 2>&1 | grep -E 'Malformed|Warning' || true)
  packets=$(tshark -r "$trace" -Y "usb.endpoint_address == 0x02 && usb.urb_type == 'S'" \
    -T fields -e usb.urb_len 2>/dev/null |
    awk '/^[0-9]+$/ { n += ($1 == 0) ? 1 : int(($1 + 63) / 64) } END { print n + 0 }')
  if [ -n "$warnings" ] || [ "$packets" != 67 ]; then
    echo "FAIL the libusb driver's trace of the demonstration: $packets packets on endpoint 2; $warnings"
    exit 1
  fi
  echo "PASS the libusb driver's trace of the demonstration: tshark reads it, 67 packets on endpoint 2"

  # The same trace with the dissector, and replayed by brine-board against brinehost with
  # the USB/IP driver on this machine: a session recorded through the kernel's USB stack
  # is a regression test for the other driver.
  requests=$(tshark -X lua_script:tools/wireshark/brinehost.lua -r "$trace" -Y brinehost.request \
    -T fields -e brinehost.request 2>/dev/null | grep -c '^REQ_' || true)
  [ "$requests" = 15 ] || { echo "FAIL the dissector names $requests requests of 15 in the trace"; exit 1; }
  replay=$work/replay
  built=$(realpath "$build")
  rm -rf "$replay" && mkdir -p "$replay"
  "$build/vboard/brine-sample-hex" "$replay/sample.hex"
  board_start "$replay/port" "$build/vboard/brine-board" --replay "$trace" --port 0 \
    --port-file "$replay/port" --wait-ms 20000 >"$replay/board.log" 2>&1
  board_wait_port || { echo "FAIL the replay of the libusb driver's trace: $board_error"; exit 1; }
  board_run_host env -C "$replay" LD_LIBRARY_PATH="$built/drivers/usbip" timeout 60 \
    "$built/brinehost" sample.hex hello world </dev/null >"$replay/host.log" 2>&1 || true
  replay_status=$board_status
  if [ "$replay_status" != 0 ]; then
    echo "FAIL the libusb driver's trace replayed against the USB/IP driver:"
    cat "$replay/board.log"
    exit 1
  fi
  echo "PASS the libusb driver's trace replays against the USB/IP driver: $(grep 'replay matched' "$replay/board.log")"
fi
