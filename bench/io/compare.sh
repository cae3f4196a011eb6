#!/usr/bin/env bash
# Runs the disk and bzip2 benchmarks of io_bench next to the system's tools on
# the same sizes and the same bytes, in the same run, and prints throughputs and
# ratios (ours / tool):
#   disk write: CreateSink + Flush (fsync)           vs  dd bs=1M conv=fsync
#               (dd copies the file ours just wrote, so both write the same bytes;
#               that file sits in the page cache, so dd's reading costs little)
#   disk read:  CreateSource of the file just written  vs  dd bs=1M of the same file
#   bzip2:      compressor sink, block size 9          vs  bzip2 -9 on the same 64 MiB input
#               (wall time, and CPU time, which a busy machine disturbs less)
# Each pair runs ROUNDS times (default 5), alternating; the median counts.
# Usage: bench/io/compare.sh [build-dir] [scratch-folder]
set -euo pipefail
build=${1:-build}
dir=${2:-${TMPDIR:-/tmp}}
rounds=${ROUNDS:-5}
mib=${IO_BENCH_DISK_MIB:-1024}
bench=$build/bin/io_bench
[ -x "$bench" ] || { echo "no $bench; build with -DSA_BENCH=ON" >&2; exit 1; }
export IO_BENCH_DIR=$dir IO_BENCH_DISK_MIB=$mib
ours_file=$dir/io_bench.dat
dd_file=$dir/io_bench_dd.dat
input=$dir/io_bench_bz2.in
trap 'rm -f "$ours_file" "$dd_file" "$input"' EXIT

# "wall cpu" MB/s of one benchmark
# (csv: name,iterations,real_time,cpu_time,time_unit,bytes_per_second,...)
ours() {
  "$bench" --benchmark_filter="^$1(/|\$)" --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="$1" '{gsub(/"/, "", $1)}
      $1 == n || $1 == n"/iterations:1/real_time" {
        printf "%.1f %.1f", $6 / 1e6, $6 / 1e6 * $3 / $4 }'
}
# MB/s of a dd run, from the bytes and seconds dd reports
dd_rate() {
  dd "$@" 2>&1 | awk '/copied/ {printf "%.1f", $1 / $(NF-3) / 1e6}'
}
# "wall cpu" MB/s of a command over `bytes`
tool_rate() {
  local bytes=$1; shift
  /usr/bin/time -f "%e %U %S" "$@" 2>&1 >/dev/null | tail -1 |
    awk -v b="$bytes" '{printf "%.1f %.1f", b / $1 / 1e6, b / ($2 + $3) / 1e6}'
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

w_ours="" r_ours="" w_dd="" r_dd="" z_ours="" z_tool="" zc_ours="" zc_tool=""
for ((i = 0; i < rounds; i++)); do
  # Both writers start without a file, so neither pays for truncating an old one.
  rm -f "$ours_file" "$dd_file"
  read -r w _ <<<"$(ours BM_DiskWrite)"
  w_ours+=" $w"
  w_dd+=" $(dd_rate if="$ours_file" of="$dd_file" bs=1M conv=fsync)"
  # Reads are short and from the page cache: take three pairs per round.
  for ((k = 0; k < 3; k++)); do
    read -r r _ <<<"$(ours BM_DiskRead)"
    r_ours+=" $r"
    r_dd+=" $(dd_rate if="$ours_file" of=/dev/null bs=1M)"
  done
done
rm -f "$ours_file" "$dd_file"

IO_BENCH_DUMP_INPUT=$input "$bench"
size=$(stat -c %s "$input")
for ((i = 0; i < rounds; i++)); do
  read -r wall cpu <<<"$(ours BM_Bz2Compress)"
  z_ours+=" $wall" zc_ours+=" $cpu"
  read -r wall cpu <<<"$(tool_rate "$size" bzip2 -9 -c "$input")"
  z_tool+=" $wall" zc_tool+=" $cpu"
done

report() {
  local name=$1 a b
  a=$(echo "$2" | median) b=$(echo "$3" | median)
  awk -v n="$name" -v a="$a" -v b="$b" -v t="$4" \
    'BEGIN {printf "%-36s ours %8.1f MB/s   %-18s %8.1f MB/s   ratio %.2f\n", n, a, t, b, a / b}'
  echo "    samples: ours$2 | tool$3"
}
echo "rounds: $rounds (medians), disk file: $mib MiB in $dir, bzip2 input: $((size >> 20)) MiB"
report "disk write (1 MiB pieces, fsync)" "$w_ours" "$w_dd" "dd conv=fsync"
report "disk read (file just written)" "$r_ours" "$r_dd" "dd of=/dev/null"
report "bzip2 -9 compress, wall time" "$z_ours" "$z_tool" "bzip2 -9"
report "bzip2 -9 compress, CPU time" "$zc_ours" "$zc_tool" "bzip2 -9"
