#!/usr/bin/env bash
# Installs the Debian packages that are missing, of one of two sets:
#   install-deps.sh build   what building and the demonstration need (the default)
#   install-deps.sh test    those and what the tests add
# Another apt or dpkg at work on the machine is waited for, not taken as a failure.
set -euo pipefail

build_packages=(cmake ninja-build g++ pkg-config libusb-1.0-0-dev)
test_packages=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev binutils
               srecord usbip tshark g++-mingw-w64-x86-64 g++-mingw-w64-i686 wine64 zip unzip
               dpkg-dev lintian mmdebstrap qemu-system-x86 busybox-static udev locales
               umockdev libumockdev-dev)
# The 32-bit Wine, from the i386 architecture, where the package mirror serves it.
i386_packages=(wine32:i386)

set_name=${1:-build}
case $set_name in
  build) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [build|test]" >&2; exit 2 ;;
esac

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
lock_wait_s=900

missingOf() {  # packages; prints those not installed
  local package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      echo "$package"
  done
}

# apt-get waits for dpkg's lock by itself (DPkg::Lock::Timeout) but not for the package
# lists' or the download cache's: a run that failed on a lock is tried again until the
# holder lets go or the wait has lasted too long.
aptGet() {  # apt-get's arguments
  local started=$SECONDS log
  log=$(mktemp)
  while true; do
    if "${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$lock_wait_s" -qq "$@" >"$log" 2>&1; then
      rm -f "$log"
      return 0
    fi
    if ! grep -qE 'Could not get lock|Unable to lock|Unable to acquire' "$log" ||
       [ $((SECONDS - started)) -ge "$lock_wait_s" ]; then
      cat "$log" >&2
      rm -f "$log"
      return 1
    fi
    echo "waiting for another apt or dpkg to finish"
    sleep 3
  done
}

updated=
updateOnce() {
  [ -n "$updated" ] || aptGet update
  updated=1
}

mapfile -t missing < <(missingOf "${packages[@]}")
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  updateOnce
  aptGet install -y --no-install-recommends "${missing[@]}"
fi

[ "$set_name" = test ] || exit 0
mapfile -t missing < <(missingOf "${i386_packages[@]}")
[ ${#missing[@]} -eq 0 ] && exit 0
added_i386=
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo[@]}" dpkg --add-architecture i386
  added_i386=1
  updated=
fi
# A mirror without i386 leaves the machine as it was.
if ! (updateOnce) || [ -z "$(apt-cache madison "${missing[@]}" 2>/dev/null)" ]; then
  echo "not installed: ${missing[*]} (the package mirror does not serve it; its tests skip)"
  if [ -n "$added_i386" ]; then
    "${sudo[@]}" dpkg --remove-architecture i386
    aptGet update || true
  fi
  exit 0
fi
echo "installing: ${missing[*]}"
aptGet install -y --no-install-recommends "${missing[@]}" ||
  echo "not installed: ${missing[*]} (the tests that need it skip)"
