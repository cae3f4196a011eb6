#!/usr/bin/env bash
# Stores one large random file into a new AES-256 archive and reads it back
# (archive_bench), next to `openssl enc -aes-256-cbc` / `openssl enc -d` of the
# same file on the same disk, in the same run, alternating ROUNDS times
# (default 3); prints the median MB/s and the ratios ours / openssl.
#
# Our store ends with fsync (the archive's data must be on the disk when the
# store returns); openssl does not sync, so it is shown both as it is and
# followed by `sync` of its output. Reading writes the plain text to a disk
# file without sync on both sides.
#
# Then counts the system calls of one store (strace -c): writes per MiB.
# Usage: bench/encrarfs/compare.sh [build-dir] [scratch-folder]
set -euo pipefail
build=${1:-build}
dir=${2:-${TMPDIR:-/tmp}}
rounds=${ROUNDS:-3}
mib=${ARFS_BENCH_MIB:-1024}
bench=$build/bin/archive_bench
[ -x "$bench" ] || { echo "no $bench; build with -DSA_BENCH=ON" >&2; exit 1; }
export ARFS_BENCH_DIR=$dir ARFS_BENCH_MIB=$mib ARFS_BENCH_INPUT=$dir/arfs_bench.in
key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
iv=f0e0d0c0b0a090807060504030201000
trap 'rm -f "$dir"/arfs_bench.in "$dir"/arfs_bench.arc "$dir"/arfs_bench.out "$dir"/openssl.enc "$dir"/openssl.out' EXIT

ours() {  # MB/s of one archive_bench case
  "$bench" --benchmark_filter="^$1/" --benchmark_format=csv 2>/dev/null |
    awk -F, -v n="$1" '{gsub(/"/, "", $1)} $1 ~ "^"n {printf "%.1f", $6 / 1e6}'
}
seconds() { local t0 t1; t0=$(date +%s.%N); "$@"; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
rate() { echo "scale=1; $mib * 1048576 / $1 / 1000000" | bc -l; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

rm -f "$dir/arfs_bench.in"  # made afresh at the size asked for
ours StoreLargeFile >/dev/null  # makes the input once
bytes=$((mib * 1048576))
: > /tmp/arfs_store; : > /tmp/arfs_read; : > /tmp/ossl_enc; : > /tmp/ossl_enc_sync; : > /tmp/ossl_dec
for ((r = 0; r < rounds; r++)); do
  ours StoreLargeFile >> /tmp/arfs_store; echo >> /tmp/arfs_store
  ours ReadLargeFile >> /tmp/arfs_read; echo >> /tmp/arfs_read
  rm -f "$dir/openssl.enc"
  t=$(seconds openssl enc -aes-256-cbc -K $key -iv $iv -in "$dir/arfs_bench.in" -out "$dir/openssl.enc")
  s=$(seconds sync --data "$dir/openssl.enc")
  rate "$t" >> /tmp/ossl_enc
  rate "$(echo "$t + $s" | bc -l)" >> /tmp/ossl_enc_sync
  rm -f "$dir/openssl.out"
  t=$(seconds openssl enc -d -aes-256-cbc -K $key -iv $iv -in "$dir/openssl.enc" -out "$dir/openssl.out")
  rate "$t" >> /tmp/ossl_dec
done
store=$(median < /tmp/arfs_store); read=$(median < /tmp/arfs_read)
enc=$(median < /tmp/ossl_enc); encs=$(median < /tmp/ossl_enc_sync); dec=$(median < /tmp/ossl_dec)
printf "store  ours %8.1f MB/s   openssl enc %8.1f MB/s (ratio %.2f)   openssl enc + sync %8.1f MB/s (ratio %.2f)\n" \
  "$store" "$enc" "$(echo "$store / $enc" | bc -l)" "$encs" "$(echo "$store / $encs" | bc -l)"
printf "read   ours %8.1f MB/s   openssl enc -d %8.1f MB/s (ratio %.2f)\n" \
  "$read" "$dec" "$(echo "$read / $dec" | bc -l)"

if command -v strace >/dev/null; then
  strace -f -c -o /tmp/arfs_strace "$bench" --benchmark_filter='^StoreLargeFile/' >/dev/null 2>&1 || true
  awk -v mib="$mib" '$NF ~ /^(pwrite64|write|fsync|fdatasync|pread64)$/ {
      printf "%-10s %8d calls  %.2f per MiB\n", $NF, $4, $4 / mib }' /tmp/arfs_strace
fi
