#!/usr/bin/env bash
# What MPUSBAPI_TRACE costs a download: download_bench's rounds (fresh hosts, each
# download checked on the wire) run alternately without and with the trace, the same
# medians from each. Goal: a traced warm download takes at most twice the untraced one.
#   run_trace_bench.sh BUILD_FOLDER [--smoke]     (--smoke: two short pairs, no goal)
set -euo pipefail
build=$(cd "$1" && pwd)
smoke=${2:-}
pairs=5
if [ "$smoke" = --smoke ]; then pairs=2; fi
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT

warm_ms() { sed -n 's/.*empty block, warm download: *\([0-9.]*\) ms.*/\1/p' "$1"; }
plain=()
traced=()
for _ in $(seq "$pairs"); do
  # Its own goals are not this bench's: its status is left aside, its figures are not.
  env -u MPUSBAPI_TRACE "$build/bench/download_bench" $smoke >"$folder/plain" || true
  MPUSBAPI_TRACE="$folder/trace.pcap" "$build/bench/download_bench" $smoke >"$folder/traced" || true
  [ -s "$folder/trace.pcap" ] || { echo "trace bench: the traced hosts wrote no trace"; exit 1; }
  for run in plain traced; do
    if grep -q "did not" "$folder/$run" || [ -z "$(warm_ms "$folder/$run")" ]; then
      echo "trace bench: a download of the $run run did not arrive whole"
      cat "$folder/$run"
      exit 1
    fi
  done
  plain+=("$(warm_ms "$folder/plain")")
  traced+=("$(warm_ms "$folder/traced")")
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
plain_ms=$(median "${plain[@]}")
traced_ms=$(median "${traced[@]}")
ratio=$(awk -v t="$traced_ms" -v p="$plain_ms" 'BEGIN { printf "%.2f", t / p }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 2) ? "met" : "missed" }')
[ "$smoke" = --smoke ] && verdict="(smoke run: no verdict)"
echo "1 MiB warm download, REQ_DOWNLOAD to the empty block, $pairs alternating pairs; medians"
echo "  without a trace:           $plain_ms ms"
echo "  with MPUSBAPI_TRACE:       $traced_ms ms   ratio $ratio   goal <= 2: $verdict"
[ "$smoke" = --smoke ] || [ "$verdict" = met ]
