#!/usr/bin/env bash
# Fuzzing by hand. The fuzz targets are built by CMake (option SA_FUZZ, on by
# default); in the clang sanitizer configuration that scripts/setup.sh makes
# in build-asan/ they are libFuzzer binaries.
#
#   fuzz/build.sh                         build the targets in build-asan/
#   fuzz/build.sh list                    name the targets
#   fuzz/build.sh seeds [target...]       rewrite the seed-* inputs of fuzz/corpus/
#   fuzz/build.sh run TARGET [seconds]    fuzz TARGET for that much CPU time (default 600 s)
#                                         from its corpus; new inputs go to
#                                         build-asan/fuzz-work/TARGET/new, faults to
#                                         build-asan/fuzz-work/TARGET/faults
#   fuzz/build.sh merge TARGET            add the new inputs (under 40 KB) that reach new
#                                         code to fuzz/corpus/TARGET
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-asan
cd "$root"
targets=(archive serialization properties_blob properties_file bz2 rsa_import key_file message frame
         zembrol_store)

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSA_SANITIZE=ON \
    -DSA_BENCH=OFF >/dev/null
fi
grep -q "^CMAKE_CXX_COMPILER:.*clang" "$build/CMakeCache.txt" ||
  { echo "build-asan/ is not a clang build: remove it and run again" >&2; exit 1; }
case "${1:-}" in
  run|merge) cmake --build "$build" -j2 --target "fuzz_${2:?target}" ;;
  list) ;;
  *) cmake --build "$build" -j2 --target $(printf 'fuzz_%s ' "${targets[@]}") fuzz_make_seeds ;;
esac

work() { echo "$build/fuzz-work/$1"; }
max_len() { [ "$1" = archive ] && echo 300000 || echo 4096; }

case "${1:-}" in
  "") ;;
  list) printf '%s\n' "${targets[@]}" ;;
  seeds)
    shift
    "$build/bin/fuzz_make_seeds" fuzz/corpus "$@" ;;
  run)
    # CPU time, not wall time: the machine may be shared. libFuzzer stops on
    # SIGINT and prints its statistics.
    t=${2:?target}
    cpu=${3:-600}
    mkdir -p "$(work "$t")/new" "$(work "$t")/faults"
    nice -n 15 "$build/bin/fuzz_$t" -max_len="$(max_len "$t")" -timeout=20 -rss_limit_mb=4096 \
      -print_final_stats=1 -artifact_prefix="$(work "$t")/faults/" \
      "$(work "$t")/new" "fuzz/corpus/$t" &
    pid=$!
    trap 'kill -INT $pid 2>/dev/null' INT TERM
    ticks=$(getconf CLK_TCK)
    interrupted=0
    while kill -0 $pid 2>/dev/null; do
      used=$(awk '{print int(($14 + $15) / '"$ticks"')}' /proc/$pid/stat 2>/dev/null || echo 0)
      if [ "$used" -ge "$cpu" ]; then kill -INT $pid; interrupted=1; break; fi
      sleep 5
    done
    rc=0
    wait $pid || rc=$?
    # 72: libFuzzer's exit code after an interruption.
    [ $interrupted = 1 ] && [ $rc = 72 ] && rc=0
    # The target's temporary folder, left behind by an interrupted run.
    rm -rf /dev/shm/sa-fuzz-*-"$pid"-* "${TMPDIR:-/tmp}"/sa-fuzz-*-"$pid"-*
    exit $rc ;;
  merge)
    # Only new edges count, and only inputs under 40 KB are offered: the
    # committed corpus stays small and quick to replay.
    t=${2:?target}
    pool=$(work "$t")/merge-pool
    rm -rf "$pool" && mkdir -p "$pool"
    find "$(work "$t")/new" -type f -size -40k -exec cp {} "$pool/" \;
    nice -n 15 "$build/bin/fuzz_$t" -merge=1 -use_counters=0 -max_len="$(max_len "$t")" -timeout=20 \
      -rss_limit_mb=4096 "fuzz/corpus/$t" "$pool" ;;
  *) sed -n '2,14p' "$0" >&2; exit 2 ;;
esac
