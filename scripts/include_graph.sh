#!/usr/bin/env bash
# Prints how the host core's folders include one another, and fails when an include runs
# upward. The layers, lowest first: common, link, then download and svf side by side
# (neither includes the other), service, startup. platform stands beside them: any layer
# above common may use it, and it includes nothing of theirs.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case $1 in
    common) echo 0 ;;
    link) echo 1 ;;
    download | svf) echo 2 ;;
    service) echo 3 ;;
    startup) echo 4 ;;
    platform) echo P ;;
    *) echo X ;;
  esac
}

allowed() {  # from, to
  local from=$1 to=$2
  [ "$from" = "$to" ] && return 0
  local rf rt
  rf=$(rank "$from")
  rt=$(rank "$to")
  if [ "$rf" = P ] || [ "$rt" = X ]; then return 1; fi
  if [ "$rt" = P ]; then [ "$rf" != 0 ]; return; fi
  [ "$rt" -lt "$rf" ]
}

edges=$(grep -rHo '^#include "[a-z_]*/' common link download svf service startup platform |
  sed -E 's|^([a-z_]+)/[^:]*:#include "([a-z_]+)/$|\1 \2|' | sort | uniq -c)

status=0
echo "includes between folders (count, from -> to):"
while read -r count from to; do
  [ "$from" = "$to" ] && continue
  if allowed "$from" "$to"; then
    printf '  %3d  %-9s -> %s\n' "$count" "$from" "$to"
  else
    printf '  %3d  %-9s -> %-9s  UPWARD\n' "$count" "$from" "$to"
    status=1
  fi
done <<<"$edges"
if [ $status -ne 0 ]; then
  echo "an include runs against the layers: common < link < download, svf < service < startup"
  grep -rn '^#include "' common link download svf service startup platform | while IFS=: read -r file line text; do
    to=$(sed -E 's|#include "([a-z_]+)/.*|\1|' <<<"$text")
    from=${file%%/*}
    allowed "$from" "$to" || echo "  $file:$line: $text"
  done
fi
exit $status
