#!/usr/bin/env bash
# Makes the Debian package of a build configured with -DCMAKE_INSTALL_PREFIX=/usr, checks
# it with lintian (info tags shown) and its five binaries with hardening-check, installs it into a scratch root with dpkg and into a fresh Debian root
# made with mmdebstrap from the package mirror (its dependencies from the mirror too), and
# runs the demonstration there from the installed files; there, with /run/udev but no
# udevd, the maintainer scripts leave udev alone without a word.
# Usage: package-check.sh BUILD_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/board-run.sh"
build=$(realpath "$1")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
drivers=/usr/lib/$multiarch/brinehost
work=$build/package-check
proc_mounted=
carrier=

cleanup() {
  board_stop
  [ -z "$proc_mounted" ] || umount "$proc_mounted" || true
  [ -z "$carrier" ] || rm -rf "$carrier"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
[ "$prefix" = /usr ] || fail "$build is configured for $prefix, not /usr"
rm -f "$build"/brinehost_*.deb
(cd "$build" && cpack -G DEB >"$build/cpack.log" 2>&1) || { cat "$build/cpack.log"; fail "cpack"; }
deb=$(ls "$build"/brinehost_*_"$(dpkg --print-architecture)".deb)
echo "made $(basename "$deb")"

lintian_status=0
lintian --fail-on error --display-info --tag-display-limit 0 "$deb" >"$build/lintian.log" 2>&1 ||
  lintian_status=$?
grep -v 'root privileges' "$build/lintian.log" || true
[ "$lintian_status" = 0 ] || fail "lintian finds errors in $(basename "$deb")"
! grep -q ' hardening-' "$build/lintian.log" ||
  fail "lintian finds hardening flags missing: build/gcc must be configured for /usr with dpkg-buildflags found"
echo "passed: lintian finds no error and no hardening flag missing"

# Into an empty scratch root: the files land where they belong, and the maintainer
# scripts leave the running system's udev alone.
# A root left by a run that was killed may still have its /proc mounted.
if mountpoint -q "$work/root/proc" 2>/dev/null; then umount "$work/root/proc"; fi
rm -rf --one-file-system "$work"
scratch=$work/scratch
mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
touch "$scratch/var/lib/dpkg/status"
dpkg --root="$scratch" --force-depends --force-script-chrootless --log=/dev/null \
  -i "$deb" >"$work/scratch.log" 2>&1 || { cat "$work/scratch.log"; fail "dpkg --root -i"; }
for file in usr/bin/brinehost usr/bin/brine-board usr/bin/brine-sample-hex \
            "${drivers#/}/libusb/libmpusbapi.so" "${drivers#/}/usbip/libmpusbapi.so" \
            usr/lib/udev/rules.d/60-brinehost.rules usr/lib/$multiarch/wireshark/plugins/brinehost.lua \
            usr/share/man/man1/brinehost.1.gz \
            usr/share/man/man1/brine-board.1.gz usr/share/doc/brinehost/copyright; do
  [ -e "$scratch/$file" ] || fail "/$file is not installed"
done
echo "passed: dpkg --root installs every file into a scratch root"

# The distribution's hardening: stack protector, fortified functions, read-only relocations
# and bind now (PIE for the programs is the compiler's default). Debian 12's flags have no
# control-flow protection, which hardening-check would ask for too.
hardening_status=0
hardening-check --nocfprotection "$scratch/usr/bin/brinehost" "$scratch/usr/bin/brine-board" \
  "$scratch/usr/bin/brine-sample-hex" "$scratch${drivers}/libusb/libmpusbapi.so" \
  "$scratch${drivers}/usbip/libmpusbapi.so" >"$work/hardening.log" 2>&1 || hardening_status=$?
[ "$hardening_status" = 0 ] || { cat "$work/hardening.log"; fail "hardening-check"; }
echo "passed: hardening-check finds every hardening feature in the five binaries"

# A Debian root from the mirror, with the package and what it depends on, and tshark to
# read a trace with the package's dissector. The package's
# dpkg runs inside the root, so the file is put at the same path in both first.
root=$work/root
carrier=$(mktemp -d /tmp/brinehost-package.XXXXXX)
cp "$deb" "$carrier/"
carried=$carrier/$(basename "$deb")
if ! timeout 600 mmdebstrap --mode=root --variant=essential --include="$carried" \
  --include=tshark --include=udev \
  --setup-hook="mkdir -p \"\$1$carrier\" && cp '$carried' \"\$1$carrier/\"" \
  --customize-hook="rm -r \"\$1$carrier\"" \
  bookworm "$root" >"$work/mmdebstrap.log" 2>&1; then
  tail -n 20 "$work/mmdebstrap.log"
  fail "mmdebstrap could not make a Debian root with the package"
fi

# The loader finds $ORIGIN, the executable's folder, through /proc.
mount -t proc proc "$root/proc"
proc_mounted=$root/proc

inRoot() {  # a command line run in the fresh root, from /tmp/demo
  chroot "$root" /usr/bin/env -u LD_LIBRARY_PATH sh -c "cd /tmp/demo && $1"
}
mkdir -p "$root/tmp/demo"
inRoot "brinehost --version" >"$work/version" 2>&1 || true
grep -q "^driver library: .*/lib/$multiarch/brinehost/libusb/libmpusbapi.so$" "$work/version" || {
  cat "$work/version"
  fail "installed brinehost does not find the libusb driver by its run path"
}
echo "passed: installed brinehost finds $drivers/libusb/libmpusbapi.so by itself"

inRoot "brine-sample-hex sample.hex"
board_start "$root/tmp/demo/port" chroot "$root" timeout 120 brine-board --port 0 \
  --port-file /tmp/demo/port --wait-ms 20000 >"$work/board.log" 2>&1
board_wait_port || fail "$board_error: $(cat "$work/board.log")"
# MPUSBAPI_SERVER, which the helper exports, passes through chroot into the root.
if ! board_run_host inRoot "export MPUSBAPI_LIBRARY=usbip && brinehost --list &&
  MPUSBAPI_TRACE=/tmp/demo/demo.pcap timeout 60 brinehost sample.hex hello world </dev/null" \
  >"$work/host.log" 2>&1 || ! grep -q "demonstration complete" "$work/board.log"; then
  cat "$work/board.log" "$work/host.log"
  fail "the installed demonstration (brinehost $host_status, brine-board $board_status)"
fi
echo "passed: the demonstration runs from the package installed in a fresh Debian root"

# tshark finds the package's dissector with no option: the trace reads as requests.
inRoot "tshark -r demo.pcap -Y 'brinehost.request == \"REQ_DOWNLOAD\"'" >"$work/tshark.log" 2>&1 || true
grep -q 'REQ_DOWNLOAD sample.hex base=0x9D000000' "$work/tshark.log" || {
  cat "$work/tshark.log"
  fail "tshark in the fresh root does not decode the trace with the package's dissector"
}
echo "passed: tshark in the fresh root decodes the demonstration's trace with the dissector: $(grep REQ_DOWNLOAD "$work/tshark.log" | sed 's/^ *//')"

# /run/udev without a udevd behind it, as in a container: the maintainer scripts say nothing.
mkdir -p "$root/run/udev"
chroot "$root" /var/lib/dpkg/info/brinehost.postinst configure >"$work/postinst.log" 2>&1 ||
  fail "the postinst with /run/udev and no udevd: $(cat "$work/postinst.log")"
chroot "$root" dpkg -r brinehost >"$work/remove.log" 2>&1 ||
  { cat "$work/remove.log"; fail "dpkg -r brinehost in the fresh root"; }
if [ -s "$work/postinst.log" ] || grep -qi 'fail' "$work/remove.log"; then
  cat "$work/postinst.log" "$work/remove.log"
  fail "the maintainer scripts speak up where /run/udev is there and no udevd answers"
fi
echo "passed: where no udevd answers, the maintainer scripts leave udev alone without a word"
