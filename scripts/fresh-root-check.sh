#!/usr/bin/env bash
# The README's first command, `bash scripts/demo.sh`, from a fresh clone of this tree in
# fresh Debian 12 roots that mmdebstrap makes from the package mirror, as a new user's
# machine is:
# - a bare root, where the README's plain build follows the demonstration (the default
#   generator, with what `scripts/install-deps.sh build` installed);
# - a root that also holds GoogleTest, GMock and Google Benchmark, as machines set up for
#   C++ do, but no srec_cat: there the plain configure leaves the suite out, on one line
#   that names what is missing, and goes on.
# The clone is what git holds, with the working tree's uncommitted changes to tracked files
# applied. One mmdebstrap tarball makes both roots, and one download cache serves their apt.
# Usage: fresh-root-check.sh [WORK_FOLDER]   (default build/fresh-root); needs root.
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$tree/build/fresh-root}
test_libraries=(googletest libgtest-dev libgmock-dev libbenchmark-dev)
plain_build='cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake --build build'
plain_configure='cmake -S . -B build -DCMAKE_BUILD_TYPE=Release'
demo_end='(brinehost ended with status 0, brine-board with status 0)'

fail() {
  echo "FAILED: $*"
  exit 1
}
[ "$(id -u)" = 0 ] || fail "fresh-root-check.sh needs root (mmdebstrap --mode=root, chroot)"

rm -rf --one-file-system "$work"
mkdir -p "$work/apt-archives/partial"
git clone -q --no-local "$tree" "$work/clone"
git -C "$tree" diff HEAD --binary >"$work/changes.diff"
[ ! -s "$work/changes.diff" ] || git -C "$work/clone" apply "$work/changes.diff"

if ! timeout 900 mmdebstrap --mode=root --variant=apt bookworm "$work/base.tar" \
  </dev/null >"$work/mmdebstrap.log" 2>&1; then
  tail -n 20 "$work/mmdebstrap.log"
  fail "mmdebstrap could not make a Debian root"
fi

# Runs a shell command line as root in the named root, from the clone's top, with its own
# mounts and processes: they all end with it, or after 30 minutes. Its output goes to the
# root's log.
inRoot() {  # root folder, command line
  local root=$1 jobs
  jobs=$(nproc)
  timeout -k 10 1800 unshare --mount --pid --fork --propagation private bash -c '
    set -e
    root=$1
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --bind "$2" "$root/var/cache/apt/archives"
    exec chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      CMAKE_BUILD_PARALLEL_LEVEL="$3" bash -c "cd /root/brinehost && $4"
  ' inRoot "$root" "$work/apt-archives" "$jobs" "$2" </dev/null >>"$root.log" 2>&1
}

makeRoot() {  # name; prints the root's folder
  local root=$work/$1
  mkdir -p "$root"
  tar -C "$root" -xf "$work/base.tar"
  cp -a "$work/clone" "$root/root/brinehost"
  : >"$root.log"
  echo "$root"
}

# The demonstration as the README starts it, which must end complete with status 0.
demonstration() {  # root folder, what the root holds
  local root=$1
  if ! inRoot "$root" "bash scripts/demo.sh" ||
     ! grep -q '^brine-board: demonstration complete$' "$root.log" ||
     [ "$(tail -n 1 "$root.log")" != "$demo_end" ]; then
    tail -n 40 "$root.log"
    fail "bash scripts/demo.sh in a fresh Debian 12 root $2 (log: $root.log)"
  fi
  echo "passed: bash scripts/demo.sh from a fresh clone in a fresh Debian 12 root $2"
}

suiteLeftOut() {  # root folder, what the root holds
  grep -q '^-- The test suite is left out: .* not found; scripts/install-deps.sh test installs' \
    "$1.log" || {
    tail -n 20 "$1.log"
    fail "the plain configure in the root $2 does not say that the suite is left out and why"
  }
}

bare=$(makeRoot bare)
demonstration "$bare" "(bare)"
echo "== $plain_build" >>"$bare.log"
inRoot "$bare" "$plain_build" || {
  tail -n 40 "$bare.log"
  fail "the README's plain build after the demonstration in the bare root (log: $bare.log)"
}
suiteLeftOut "$bare" "(bare)"
echo "passed: the README's plain build after it, in the same root"

with_tests=$(makeRoot with-test-libraries)
inRoot "$with_tests" "apt-get -qq update && apt-get -qq install -y --no-install-recommends \
  ${test_libraries[*]} >/dev/null" || {
  tail -n 20 "$with_tests.log"
  fail "apt-get could not install ${test_libraries[*]} in a fresh root"
}
demonstration "$with_tests" "with ${test_libraries[*]}"
echo "== $plain_configure" >>"$with_tests.log"
inRoot "$with_tests" "$plain_configure" || {
  tail -n 40 "$with_tests.log"
  fail "the README's plain configure in the root with ${test_libraries[*]} (log: $with_tests.log)"
}
suiteLeftOut "$with_tests" "with ${test_libraries[*]}"
echo "passed: the README's plain configure there leaves the suite out and says why"
# The roots take some GiB; their logs stay.
rm -rf --one-file-system "$bare" "$with_tests" "$work/base.tar" "$work/apt-archives"
