#!/usr/bin/env bash
# Whole folder trees: `safearchive add` / `extract` of a tree against
# `7z a -mx0 -p...` / `7z x` and `tar c | openssl enc -aes-256-cbc -pbkdf2` /
# the reverse, all in one run on the same trees:
#   spread: 10,000 files of 1 KiB to 64 KiB in ~200 folders, two levels deep
#   flat:   10,000 files of 1 KiB to 64 KiB in one folder
# The trees are made from a fixed seed, so every run stores the same bytes.
# Every extracted tree is compared with its source (diff -r). Each command is
# timed with a `sync` after it, so that data still in the page cache counts.
#
# Usage: bench/tools/compare-trees.sh [BUILD_DIR]   (default: build)
# Environment: FILES (default 10000), TREES (default "spread flat"), WORK (scratch
#              folder, default under /tmp; a tmpfs such as /dev/shm takes the disk's
#              flushes out of the picture), PROFILE=1 records `perf` for the flat add
#              when perf is installed.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
case $BUILD in /*) ;; *) BUILD=$PWD/$BUILD ;; esac
TOOL=$BUILD/bin/safearchive
FILES=${FILES:-10000}
TREES=${TREES:-spread flat}

if [ ! -x "$TOOL" ]; then
  echo "compare-trees: $TOOL is missing; build first (scripts/setup.sh)" >&2
  exit 1
fi
# The peers are benchmark-only dependencies.
need=()
command -v 7z >/dev/null || command -v 7zz >/dev/null || need+=(7zip)
command -v openssl >/dev/null || need+=(openssl)
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi

SEVENZ=$(command -v 7z || command -v 7zz)  # Debian's 7zip package installs 7zz
WORK=${WORK:-$(mktemp -d /tmp/compare-trees.XXXXXX)}
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
PASS="$WORK/password"
printf 'correct horse battery staple\n' > "$PASS"
PW=$(head -n1 "$PASS")

make_tree() {  # make_tree DIR FLAT(0|1)
  python3 - "$1" "$2" "$FILES" <<'PY'
import os, random, sys
root, flat, count = sys.argv[1], sys.argv[2] == "1", int(sys.argv[3])
rng = random.Random(20240501)
folders = [""] if flat else [f"d{a:02d}/s{b:02d}" for a in range(14) for b in range(14)]
for f in folders:
    os.makedirs(os.path.join(root, f), exist_ok=True)
for i in range(count):
    size = rng.randint(1024, 65536)
    path = os.path.join(root, folders[i % len(folders)], f"file{i:05d}.bin")
    with open(path, "wb") as out:
        out.write(rng.randbytes(size))
PY
}

now() { date +%s.%N; }
declare -A T
measure() {  # measure KEY command...: runs the command, keeps its wall time under KEY
  local key=$1 start end
  shift
  sync
  start=$(now)
  "$@"
  sync  # every tool's output counts once it is on the disk
  end=$(now)
  T[$key]=$(echo "$end - $start" | bc)
}

sa_add() {
  "$TOOL" create "$WORK/tree.sa" --password-file "$PASS" >/dev/null
  "$TOOL" add "$WORK/tree.sa" "$WORK/src/tree" --password-file "$PASS" </dev/null
}
sa_extract() { "$TOOL" extract "$WORK/tree.sa" tree --to "$WORK/out" --password-file "$PASS" </dev/null; }
sz_add() { (cd "$WORK/src" && "$SEVENZ" a -mx0 -p"$PW" -bd -bso0 -bsp0 "$WORK/tree.7z" tree); }
sz_extract() { "$SEVENZ" x -p"$PW" -bd -bso0 -bsp0 -o"$WORK/out" "$WORK/tree.7z"; }
ossl_add() {
  tar -C "$WORK/src" -cf - tree |
    openssl enc -aes-256-cbc -pbkdf2 -salt -pass file:"$PASS" -out "$WORK/tree.tar.enc"
}
ossl_extract() {
  mkdir -p "$WORK/out"
  openssl enc -d -aes-256-cbc -pbkdf2 -pass file:"$PASS" -in "$WORK/tree.tar.enc" |
    tar -C "$WORK/out" -xf -
}

bench_tree() {  # bench_tree NAME FLAT
  local name=$1
  rm -rf "$WORK/src" && mkdir -p "$WORK/src"
  make_tree "$WORK/src/tree" "$2"
  local bytes
  bytes=$(du -sb "$WORK/src/tree" | cut -f1)
  echo "== $name: $FILES files, $(find "$WORK/src/tree" -type d | wc -l) folders, $((bytes / 1048576)) MiB"
  for peer in sa sz ossl; do
    rm -rf "$WORK/out" "$WORK"/tree.*
    measure "$name.$peer.add" ${peer}_add
    measure "$name.$peer.extract" ${peer}_extract
    diff -r "$WORK/src/tree" "$WORK/out/tree" >/dev/null || { echo "$peer: extracted tree differs" >&2; exit 1; }
  done
  if [ "${PROFILE:-0}" = 1 ] && [ "$2" = 1 ] && command -v perf >/dev/null; then
    rm -rf "$WORK/out" "$WORK"/tree.*
    "$TOOL" create "$WORK/tree.sa" --password-file "$PASS" >/dev/null
    perf record -g -o "$WORK/perf.data" -- "$TOOL" add "$WORK/tree.sa" "$WORK/src/tree" \
      --password-file "$PASS" </dev/null 2>/dev/null
    perf report -i "$WORK/perf.data" --no-children --percent-limit 2 --stdio 2>/dev/null | head -60
  fi
  rm -rf "$WORK/out" "$WORK"/tree.*
}

for name in $TREES; do
  case $name in
    spread) bench_tree spread 0 ;;
    flat) bench_tree flat 1 ;;
    *) echo "compare-trees: unknown tree '$name'" >&2; exit 2 ;;
  esac
done

printf '\n%-8s %-8s %10s %10s %10s %14s %14s\n' tree step safearchive 7z tar+openssl "sa/7z" "sa/openssl"
for name in $TREES; do
  for step in add extract; do
    sa=${T[$name.sa.$step]} sz=${T[$name.sz.$step]} os=${T[$name.ossl.$step]}
    printf '%-8s %-8s %9.2fs %9.2fs %9.2fs %14.2f %14.2f\n' "$name" "$step" "$sa" "$sz" "$os" \
      "$(echo "$sa / $sz" | bc -l)" "$(echo "$sa / $os" | bc -l)"
  done
done
