#!/usr/bin/env bash
# Reads the same srec_cat-made hex files with brinehost's reader and staging, with
# objcopy and with srec_cat, and prints the throughput in MB/s of file text and the
# ratios. Goal: at least 3 times objcopy's throughput on the 16 MiB files.
# Then downloads a full 1 MiB image with the real brinehost through the virtual board.
# Goals: under 44 ms from REQ_DOWNLOAD to the empty block (5% of the 876 ms that a
# full-speed bus needs for it), and a peak resident memory under 8 MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRINEHOST_BENCH=ON \
  -DBRINEHOST_TESTS=OFF >/dev/null
cmake --build "$build" -j 8 --target hex_reader_bench download_bench >/dev/null

files=$(mktemp -d)
trap 'rm -rf "$files"' EXIT
for mib in 1 16; do
  end=$(printf '0x%X' $((mib * 1024 * 1024)))
  srec_cat -generate 0 "$end" -random -o "$files/intel16-${mib}MiB.hex" -intel -obs=16
  srec_cat -generate 0 "$end" -random -o "$files/intel32-${mib}MiB.hex" -intel -obs=32
  srec_cat -generate 0 "$end" -random -o "$files/s3-${mib}MiB.hex" -motorola -address-length=4
done

# Best wall time of five runs of a command, in seconds.
best_time() {
  local best=""
  for _ in 1 2 3 4 5; do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    local took=$((end - start))
    if [ -z "$best" ] || [ "$took" -lt "$best" ]; then best=$took; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.6f", ns / 1e9 }'
}

mbps() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.0f", bytes / s / 1e6 }'; }

printf '%-20s %10s %12s %12s %12s %10s %10s\n' file "text MB" "brinehost" objcopy srec_cat \
  "x objcopy" "x srec_cat"
missed=0
for hex in "$files"/*.hex; do
  name=$(basename "$hex")
  bytes=$(stat -c %s "$hex")
  format=-intel
  bfd=ihex
  case "$name" in s3-*) format=-motorola bfd=srec ;; esac
  ours=$("$build/bench/hex_reader_bench" --benchmark_format=csv --benchmark_repetitions=3 \
           --benchmark_report_aggregates_only=true "$hex" 2>/dev/null |
         awk -F, '/_median"/ { print $3 / 1000 }')
  objcopy_s=$(best_time objcopy -I "$bfd" -O binary "$hex" "$files/out.bin")
  srec_s=$(best_time srec_cat "$hex" "$format" -o "$files/out.bin" -binary)
  ours_mbps=$(mbps "$bytes" "$ours")
  objcopy_mbps=$(mbps "$bytes" "$objcopy_s")
  srec_mbps=$(mbps "$bytes" "$srec_s")
  ratio_objcopy=$(awk -v a="$ours_mbps" -v b="$objcopy_mbps" 'BEGIN { printf "%.1f", a / b }')
  ratio_srec=$(awk -v a="$ours_mbps" -v b="$srec_mbps" 'BEGIN { printf "%.1f", a / b }')
  printf '%-20s %10.1f %7s MB/s %7s MB/s %7s MB/s %10s %10s\n' "$name" \
    "$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')" "$ours_mbps" "$objcopy_mbps" "$srec_mbps" \
    "$ratio_objcopy" "$ratio_srec"
  case "$name" in
    *-16MiB.hex)
      if awk -v r="$ratio_objcopy" 'BEGIN { exit !(r < 3) }'; then missed=1; fi ;;
  esac
done
if [ "$missed" -eq 0 ]; then
  echo "reader goal met: at least 3 times objcopy on every 16 MiB file"
else
  echo "reader goal MISSED: below 3 times objcopy on a 16 MiB file"
fi

echo
read -r download_ms host_cpu_ms peak_mib < <("$build/bench/download_bench" \
  --benchmark_format=csv 2>/dev/null | awk -F, '/fullImage/ { print $3, $(NF - 1), $NF }')
echo "1 MiB download through the virtual board: $download_ms ms from REQ_DOWNLOAD to the empty" \
  "block, host processor time $host_cpu_ms ms, peak resident memory $peak_mib MiB"
if awk -v t="$download_ms" -v m="$peak_mib" 'BEGIN { exit !(t < 44 && m < 8) }'; then
  echo "download goal met: under 44 ms and under 8 MiB"
else
  echo "download goal MISSED: 44 ms and 8 MiB are the limits"
  missed=1
fi
exit "$missed"
