#!/usr/bin/env bash
# Builds the archive fuzzer with clang's libFuzzer (ASan + UBSan) and the seed
# generator, and optionally runs the fuzzer.
#
#   fuzz/build.sh                 build into build-fuzz/
#   fuzz/build.sh seeds           rewrite fuzz/corpus/ from the seed generator
#   fuzz/build.sh run [seconds]   fuzz (default 300 s) with fuzz/corpus as seeds;
#                                 new inputs go to build-fuzz/corpus, crashes
#                                 to build-fuzz/artifacts
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build-fuzz
mkdir -p "$out/obj"
cd "$root"

flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -Wno-unused-value
       -I"$root/include" -I"$root" $(pkg-config --cflags libcrypto++))
# Committed sources only: another folder's half-written file must not break this.
mapfile -t sources < <(git ls-files 'framework/*.cpp' 'io/*.cpp' 'encryption/*.cpp' 'encrarfs/*.cpp' \
                       runtime/ModuleLocal.cpp; echo fuzz/ArchiveFuzzTarget.cpp)
objects=()
for src in "${sources[@]}"; do objects+=("$out/obj/${src//\//_}.o"); done
# An object is rebuilt when its source or any header is newer than it.
newest_header=$(find include framework io encryption encrarfs runtime fuzz -name "*.h" \
                  -printf '%T@ %p\n' 2>/dev/null | sort -n | tail -1 | cut -d' ' -f2-)
for src in "${sources[@]}"; do
  obj="$out/obj/${src//\//_}.o"
  if [[ ! -f $obj || $src -nt $obj || ( -n $newest_header && $newest_header -nt $obj ) ]]; then echo "$src"; fi
done | xargs -r -P2 -I{} sh -c 'src={}; obj="'"$out"'/obj/$(echo $src | tr / _).o"; clang++ '"${flags[*]}"' -fsanitize=fuzzer-no-link -c "$src" -o "$obj"'
libs=($(pkg-config --libs libcrypto++) -lbz2 -lpthread)
clang++ "${flags[@]}" -fsanitize=fuzzer "${objects[@]}" fuzz/libfuzzer_main.cpp -o "$out/archive_fuzzer" "${libs[@]}"
clang++ "${flags[@]}" "${objects[@]}" fuzz/make_seeds.cpp -o "$out/make_seeds" "${libs[@]}"

case "${1:-}" in
  seeds)
    rm -f fuzz/corpus/seed-*
    "$out/make_seeds" fuzz/corpus ;;
  run)
    mkdir -p "$out/corpus" "$out/artifacts"
    "$out/archive_fuzzer" -max_len=300000 -timeout=20 -rss_limit_mb=4096 \
      -max_total_time="${2:-300}" -artifact_prefix="$out/artifacts/" "$out/corpus" fuzz/corpus ;;
esac
