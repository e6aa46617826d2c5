#!/usr/bin/env bash
# Runs the command blocks of README.md and of the manual pages' EXAMPLES sections, in file
# order, as a user pastes them at the top of this tree after `bash scripts/demo.sh`, against
# the virtual board. Run it right after the demonstration, before another build changes
# build/gcc.
#
# The convention for the files' blocks:
# - README.md: a block indented by 4 spaces, or fenced with ```sh (or bash, shell), is a
#   command block. A fence with no info string or another one (```text) shows what a
#   program prints: it is not run.
# - a manual page: each .nf ... .fi block of its EXAMPLES section, roff escapes undone.
# - a block that cannot run on the test machine (a real board, the Windows command prompt,
#   a terminal of its own) has as the last line before it `<!-- example: not run (REASON) -->`
#   in README.md, `.\" example: not run (REASON)` in a manual page. Every build/gcc/ file
#   that such a block names must still exist when it is reached, and every build/gcc/
#   folder that it names in LD_LIBRARY_PATH must hold a library.
#
# Each file's blocks run in one bash session (set -e) under a time-out: README.md's at the
# top of the tree, a manual page's in an empty folder, after README.md's. They run in a
# throwaway copy of this machine: an overlay of / whose changes (builds, installs, the
# package) are dropped at the end, with its own process and network namespaces, so that
# port 3240 is free and every process that the blocks leave running ends with it. There,
# `blink.hex` (the board's own program in the examples) is the sample program, apt answers
# yes, and for root without sudo, `sudo` runs the command as it is.
# Usage: readme-examples.sh [FILE...]   (default: README.md packaging/*.1); needs root.
set -euo pipefail
tree=$(cd "$(dirname "$0")/.." && pwd)
work=$tree/build/examples
readme_limit_s=1500
man_limit_s=180

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" = 0 ] || {
    echo "readme-examples.sh needs root: it runs the blocks in a throwaway overlay of /" >&2
    exit 2
  }
  [ -x "$tree/build/gcc/vboard/brine-sample-hex" ] || {
    echo "readme-examples.sh: build/gcc has no brine-sample-hex; run bash scripts/demo.sh first" >&2
    exit 2
  }
  cd "$tree"
  [ $# -gt 0 ] || set -- README.md packaging/*.1
  rm -rf "$work"
  mkdir -p "$work/scripts"
  index=0
  for file in "$@"; do
    index=$((index + 1))
    roff=0
    case $file in *.[1-9]) roff=1 ;; esac
    awk -v file="$file" -v roff="$roff" -f scripts/example-blocks.awk "$file" \
      >"$work/scripts/$index.sh"
    printf '%s\n' "$file" >"$work/scripts/$index.name"
  done
  exec unshare --pid --fork --mount --net --propagation private bash "$0" --inside
fi

# Inside the namespaces: the loopback, the overlay root and what the blocks expect there.
ip link set lo up
root=$work/root
mkdir -p "$work/upper" "$work/overlay-work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --rbind /sys "$root/sys"
# No udevd answers in here: the package's scripts leave udev alone.
mount -t tmpfs tmpfs "$root/run"
echo 'APT::Get::Assume-Yes "true";' >"$root/etc/apt/apt.conf.d/90examples-yes"
if ! chroot "$root" sh -c 'command -v sudo' >/dev/null; then
  printf '#!/bin/sh\nexec "$@"\n' >"$root/usr/local/bin/sudo"
  chmod 755 "$root/usr/local/bin/sudo"
fi
man_folder=/tmp/brinehost-examples
mkdir -p "$root$man_folder"
for folder in "$tree" "$man_folder"; do
  chroot "$root" "$tree/build/gcc/vboard/brine-sample-hex" "$folder/blink.hex"
done

# What every session starts with: where it is, the checks of a block not run, and on its
# end the block that failed and the background jobs stopped.
cat >"$work/prelude.sh" <<'EOF'
__where=start
__example() { __where=$1; echo "== $1" >&2; echo "$1" >"$__state"; }
__not_run() { echo "== $1: not run ($2)" >&2; }
__fail() { echo "FAILED: $1: $2" >&2; __where=$1; exit 1; }
__expect_built() {
  local where=$1 built
  shift
  for built in "$@"; do
    [ -e "$built" ] || __fail "$where" "names $built, which the commands before it did not make"
  done
}
__expect_library() {
  local where=$1 folder
  shift
  for folder in "$@"; do
    compgen -G "$folder/*.so" >/dev/null ||
      __fail "$where" "names the library folder $folder, where the commands before it built no library"
  done
}
__finish() {
  local status=$?
  [ "$status" = 0 ] || echo "FAILED: the block at $__where ended with status $status" >&2
  kill $(jobs -p) 2>/dev/null || true
  exit "$status"
}
trap __finish EXIT
set -e
EOF

failed=0
for script in "$work"/scripts/*.sh; do
  name=$(cat "${script%.sh}.name")
  if [[ $name == *.[1-9] ]]; then folder=$man_folder limit=$man_limit_s; else folder=$tree limit=$readme_limit_s; fi
  log=$work/$(basename "$name").log
  state=$work/$(basename "$name").where
  echo "start" >"$state"
  status=0
  timeout -k 10 "$limit" chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    __state="$state" bash -c "cd '$folder' && source '$work/prelude.sh' && source '$script'" \
    </dev/null >"$log" 2>&1 || status=$?
  ran=$(grep -c '^== .*[0-9]$' "$log" || true)
  skipped=$(grep -c '^== .*: not run (' "$log" || true)
  if [ "$status" != 0 ]; then
    failed=1
    tail -n 60 "$log"
    [ "$status" != 124 ] || echo "FAILED: $name timed out after $limit s in the block at $(cat "$state")"
    echo "FAILED: $name's examples (log: $log)"
    break  # the files after it run on what its blocks make
  else
    echo "passed: $name, $ran blocks run, $skipped not run"
  fi
done
exit "$failed"
