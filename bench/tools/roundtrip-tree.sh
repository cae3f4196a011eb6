#!/usr/bin/env bash
# A real tree in and out: `safearchive add` then `extract --keep-permissions`
# of a copy of SOURCE (default /usr/share/doc), and the same with tar, both
# timed with a `sync`; then the two extracted trees are compared item by item:
# type, content, link target, modification time (to the second: the unit
# the archive stores) and mode less the umask. Prints the counts, the times
# and every difference (exit 1 if any).
#
# Usage: bench/tools/roundtrip-tree.sh [BUILD_DIR]   (default: build)
# Environment: SOURCE (default /usr/share/doc), WORK (scratch folder on a real
#              disk, default under /var/tmp).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
case $BUILD in /*) ;; *) BUILD=$PWD/$BUILD ;; esac
TOOL=$BUILD/bin/safearchive
SOURCE=${SOURCE:-/usr/share/doc}
[ -x "$TOOL" ] || { echo "roundtrip-tree: $TOOL is missing; build first" >&2; exit 1; }
WORK=${WORK:-$(mktemp -d /var/tmp/roundtrip-tree.XXXXXX)}
mkdir -p "$WORK"
trap 'rm -rf "$WORK"' EXIT
PASS="$WORK/password"
printf 'correct horse battery staple\n' > "$PASS"

cp -a "$SOURCE" "$WORK/tree"
now() { date +%s.%N; }
timed() {  # timed LABEL command...
  local label=$1 start
  shift
  sync
  start=$(now)
  "$@"
  sync
  printf '%-12s %6.2fs\n' "$label" "$(echo "$(now) - $start" | bc)"
}
"$TOOL" create "$WORK/tree.sa" --password-file "$PASS" >/dev/null
timed "ours add" "$TOOL" add "$WORK/tree.sa" "$WORK/tree" --password-file "$PASS" </dev/null
timed "ours extract" "$TOOL" extract "$WORK/tree.sa" tree --to "$WORK/ours" --keep-permissions \
  --password-file "$PASS" </dev/null
mkdir -p "$WORK/tar"
timed "tar c" tar -C "$WORK" -cf "$WORK/tree.tar" tree
timed "tar x" tar -C "$WORK/tar" -xf "$WORK/tree.tar"

python3 - "$WORK/tar/tree" "$WORK/ours/tree" <<'PY'
import os, stat, sys
left, right = sys.argv[1], sys.argv[2]
mask = os.umask(0); os.umask(mask)
def kind(m):
    return "link" if stat.S_ISLNK(m) else "folder" if stat.S_ISDIR(m) else "file" if stat.S_ISREG(m) else "other"
def walk(root):
    items = {}
    for top, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(top, name)
            items[os.path.relpath(path, root)] = os.lstat(path)
    return items
a, b = walk(left), walk(right)
diffs = []
for rel in sorted(set(a) | set(b)):
    if rel not in b: diffs.append(f"missing in ours: {rel}"); continue
    if rel not in a: diffs.append(f"only in ours: {rel}"); continue
    x, y = a[rel], b[rel]
    if kind(x.st_mode) != kind(y.st_mode):
        diffs.append(f"type {kind(x.st_mode)} / {kind(y.st_mode)}: {rel}"); continue
    if stat.S_ISLNK(x.st_mode):
        if os.readlink(os.path.join(left, rel)) != os.readlink(os.path.join(right, rel)):
            diffs.append(f"link target: {rel}")
    elif stat.S_ISREG(x.st_mode) and open(os.path.join(left, rel), "rb").read() != open(os.path.join(right, rel), "rb").read():
        diffs.append(f"content: {rel}")
    if x.st_mtime_ns // 10**9 != y.st_mtime_ns // 10**9:
        diffs.append(f"modification time {x.st_mtime_ns} / {y.st_mtime_ns}: {rel}")
    if not stat.S_ISLNK(x.st_mode) and (x.st_mode & 0o7777 & ~mask) != (y.st_mode & 0o7777):
        diffs.append(f"mode {oct(x.st_mode & 0o7777)} / {oct(y.st_mode & 0o7777)}: {rel}")
counts = {}
for s in a.values(): counts[kind(s.st_mode)] = counts.get(kind(s.st_mode), 0) + 1
print(", ".join(f"{n} {k}s" for k, n in sorted(counts.items())), f"- {len(diffs)} differences")
for d in diffs[:50]: print("  " + d)
sys.exit(1 if diffs else 0)
PY
