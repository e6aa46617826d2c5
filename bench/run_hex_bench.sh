#!/usr/bin/env bash
# brinehost's hex reading against objcopy and srec_cat, whole process against whole
# process: each reads the same srec_cat-made file and writes the flat binary image, and
# brinehost's image must equal objcopy's byte for byte before any time is shown. The runs
# alternate, and each time is the median wall time of the same number of runs; the speed
# against objcopy is the median of the ratios of each pair of runs side by side, so that
# a burst of load on the machine weighs on both of a pair. The floor is the same I/O
# without the parsing: `cat` of the file, then `dd` writing an image of the same size.
# Goal: brinehost at least 5 times objcopy's speed on every format.
#   run_hex_bench.sh BUILD_FOLDER [--smoke]     (--smoke: 1 MiB files, 3 runs, no goal)
set -euo pipefail
build=$1
smoke=${2:-}
tool=$build/bench/hex_to_binary
mib=16
runs=7
if [ "$smoke" = --smoke ]; then mib=1 runs=3; fi
data_bytes=$((mib * 1024 * 1024))

# The files live on a memory file system where there is one (TMPDIR overrides): on a disk
# the write-back of each 16 MiB image, the same for every tool, swamps the tools' own work.
tmp=${TMPDIR:-/tmp}
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then tmp=/dev/shm; fi
files=$(mktemp -d -p "$tmp")
trap 'rm -rf "$files"' EXIT
end=$(printf '0x%X' "$data_bytes")
srec_cat -generate 0 "$end" -random -o "$files/intel16.hex" -intel -obs=16
srec_cat -generate 0 "$end" -random -o "$files/intel32.hex" -intel -obs=32
srec_cat -generate 0 "$end" -random -o "$files/s3.hex" -motorola -address-length=4

# Runs a command with its output discarded; prints its wall time in microseconds.
wall_us() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  local end=$EPOCHREALTIME
  echo $(((${end/./} - ${start/./})))
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# The I/O floor of one run: the file read and the image written, by cat and dd.
floor_us() {
  local cat_us dd_us
  cat_us=$(wall_us cat "$1")
  dd_us=$(wall_us dd if=/dev/zero of="$files/floor.bin" bs=1M count="$mib")
  echo $((cat_us + dd_us))
}
mbps() { awk -v bytes="$1" -v us="$2" 'BEGIN { printf "%.0f", bytes / us }'; }

echo "hex to binary image, $mib MiB of data, whole processes, median of $runs interleaved runs," \
  "files in $tmp"
printf '%-8s %8s | %-24s | %-24s | %-24s | %-10s | %s\n' file "text MB" \
  "brinehost data/text MB/s" "objcopy data/text MB/s" "srec_cat data/text MB/s" \
  "x I/O floor" "x objcopy, median of pairs"
missed=0
for format in intel16 intel32 s3; do
  hex=$files/$format.hex
  bfd=ihex srec_format=-intel
  if [ "$format" = s3 ]; then bfd=srec srec_format=-motorola; fi
  text_bytes=$(stat -c %s "$hex")
  objcopy -I "$bfd" -O binary "$hex" "$files/objcopy.bin"
  "$tool" "$hex" "$files/brinehost.bin"
  if ! cmp -s "$files/objcopy.bin" "$files/brinehost.bin"; then
    echo "$format: brinehost's image differs from objcopy's; no time is reported"
    exit 1
  fi
  : >"$files/ours" && : >"$files/objcopy" && : >"$files/srec_cat" && : >"$files/floor"
  : >"$files/pairs"
  for _ in $(seq "$runs"); do
    ours=$(wall_us "$tool" "$hex" "$files/brinehost.bin")
    theirs=$(wall_us objcopy -I "$bfd" -O binary "$hex" "$files/objcopy.bin")
    echo "$ours" >>"$files/ours" && echo "$theirs" >>"$files/objcopy"
    awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.4f\n", b / a }' >>"$files/pairs"
    wall_us srec_cat "$hex" "$srec_format" -o "$files/srec_cat.bin" -binary >>"$files/srec_cat"
    floor_us "$hex" >>"$files/floor"
  done
  row=$(printf '%-8s %8.1f' "$format" "$(awk -v b="$text_bytes" 'BEGIN { print b / 1e6 }')")
  for who in ours objcopy srec_cat; do
    us=$(median <"$files/$who")
    eval "${who}_us=$us"
    row+=$(printf ' | %6s ms %6s/%-6s' "$(awk -v u="$us" 'BEGIN { printf "%.1f", u / 1000 }')" \
      "$(mbps "$data_bytes" "$us")" "$(mbps "$text_bytes" "$us")")
  done
  floor=$(awk -v a="$ours_us" -v f="$(median <"$files/floor")" 'BEGIN { printf "%.1f", a / f }')
  ratio=$(awk -v r="$(median <"$files/pairs")" 'BEGIN { printf "%.1f", r }')
  verdict=met
  if awk -v r="$ratio" 'BEGIN { exit !(r < 5) }'; then verdict=MISSED missed=1; fi
  [ "$smoke" = --smoke ] && verdict="(smoke run)"
  echo "$row | $(printf '%9sx' "$floor") | ${ratio}x objcopy, goal >= 5: $verdict"
done
[ "$smoke" = --smoke ] && exit 0
exit "$missed"
