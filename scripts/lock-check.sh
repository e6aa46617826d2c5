#!/usr/bin/env bash
# Shows that Clang's thread-safety analysis guards the drivers' locks: a planted use of
# the USB/IP engine's state without its lock must fail to compile, and the same code with
# the lock held must compile.
set -euo pipefail
cd "$(dirname "$0")/.."
compiler=${CXX_FOR_LOCK_CHECK:-clang++}
planted=tests/lock_check/unlocked_engine_use.cpp
flags=(-std=c++20 -I. -Wthread-safety -Wthread-safety-beta -Werror -fsyntax-only)

"$compiler" "${flags[@]}" -DLOCK_HELD "$planted"
if output=$("$compiler" "${flags[@]}" "$planted" 2>&1); then
  echo "lock-check: $planted compiled without its lock: -Wthread-safety no longer guards engine.lock" >&2
  exit 1
fi
for expected in "reading variable 'refs' requires holding mutex 'engine.lock'" \
                "calling function 'flushOutgoing' requires holding mutex 'engine.lock'"; do
  if ! grep -qF "$expected" <<<"$output"; then
    echo "lock-check: the compiler did not say \"$expected\"; it said:" >&2
    echo "$output" >&2
    exit 1
  fi
done
echo "lock-check: the planted lock mistake fails the build, as it should"
