#!/usr/bin/env bash
# AES-256-CBC on 1 MiB pieces, in one run: the cipher streams (CreateEncryptSink /
# CreateDecryptSource), Crypto++'s raw CBC transformation on the same buffer, and
# `openssl speed -evp aes-256-cbc`. Prints MB/s (CPU time for ours, as openssl
# reports user time) and the stream/raw ratios; the target is a ratio >= 0.90.
# Each figure is the median of ROUNDS repetitions (default 5).
# Usage: bench/encryption/compare.sh [build-dir]
set -euo pipefail
build=${1:-build}
rounds=${ROUNDS:-5}
bench=$build/bin/encryption_bench
[ -x "$bench" ] || { echo "no $bench; build with -DSA_BENCH=ON" >&2; exit 1; }

# name -> MB/s from the CPU-time median (csv: name,iterations,real,cpu,unit,bytes_per_second,...)
declare -A rate
while IFS=, read -r name _ _ cpu unit _rest; do
  name=${name//\"/}
  case $name in
    *_median) base=${name%%/*}; rate[$base]=$(awk -v t="$cpu" -v u="$unit" 'BEGIN {
        s = (u == "ns") ? t / 1e9 : (u == "us") ? t / 1e6 : t / 1e3; printf "%.1f", 1048576 / s / 1e6 }') ;;
  esac
done < <("$bench" --benchmark_filter='^(Raw|Wrapper)' --benchmark_repetitions="$rounds" \
           --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null)

ossl() {  # openssl speed [-decrypt]: 1000s of bytes per second -> MB/s
  openssl speed "$@" -evp aes-256-cbc -bytes 1048576 -seconds 2 2>/dev/null |
    awk '/^AES-256-CBC/ {sub(/k$/, "", $2); printf "%.1f", $2 / 1000}'
}
oenc=$(ossl)
odec=$(ossl -decrypt)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
printf '%-10s %12s %12s %12s %12s %14s %14s\n' direction stream raw-reused raw-fresh openssl \
  stream/reused stream/fresh
printf '%-10s %12s %12s %12s %12s %14s %14s\n' encrypt "${rate[WrapperEncrypt]}" \
  "${rate[RawEncryptReused]}" "${rate[RawEncryptFresh]}" "$oenc" \
  "$(ratio "${rate[WrapperEncrypt]}" "${rate[RawEncryptReused]}")" \
  "$(ratio "${rate[WrapperEncrypt]}" "${rate[RawEncryptFresh]}")"
printf '%-10s %12s %12s %12s %12s %14s %14s\n' decrypt "${rate[WrapperDecrypt]}" \
  "${rate[RawDecryptReused]}" "${rate[RawDecryptFresh]}" "$odec" \
  "$(ratio "${rate[WrapperDecrypt]}" "${rate[RawDecryptReused]}")" \
  "$(ratio "${rate[WrapperDecrypt]}" "${rate[RawDecryptFresh]}")"
echo "(MB/s, 1 MB = 10^6 bytes)"
