#!/usr/bin/env bash
# Whole-command comparison on one random file (1 GiB by default): storing it
# with `safearchive add` and getting it back with `safearchive extract`
# (AES-256, password), against `openssl enc -aes-256-cbc -pbkdf2` / `-d`,
# `7z a -mx0 -p...` / `7z x` and `age -r` / `age -d`.
#
# Every command is timed together with a `sync` after it, so that a tool that
# leaves its output in the page cache pays the same disk write as one that
# flushes (safearchive flushes the archive and the extracted file). The time
# of the command alone is shown as well. Each output is compared with the
# input. Run as root on a fresh machine; it installs its peers itself.
#
#   bench/tools/compare.sh            # 1 GiB
#   SA_BENCH_MIB=256 bench/tools/compare.sh
#   SA_TOOL=build-x/bin/safearchive bench/tools/compare.sh   # an existing build
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD

# The peers are for this comparison only, not for building or testing.
BENCH_PACKAGES=(7zip age openssl)
missing=()
for p in "${BENCH_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
# SA_TOOL names an already built tool; otherwise the release build is made.
if [ -z "${SA_TOOL:-}" ]; then
  scripts/setup.sh >/dev/null
fi
tool="${SA_TOOL:-$root/build/bin/safearchive}"
# Debian 12's 7zip package calls the command 7zz.
sevenzip=$(command -v 7z || command -v 7zz)

mib=${SA_BENCH_MIB:-1024}
work=$(mktemp -d -p "${SA_BENCH_DIR:-/var/tmp}" sa-compare-XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"
umask 077
printf 'benchmark password\n' > pw
password=$(head -n1 pw)
age-keygen -o age.key 2>/dev/null
recipient=$(age-keygen -y age.key)
echo "preparing ${mib} MiB of random data in $work"
head -c "$((mib * 1048576))" /dev/urandom > in.bin
sync

declare -A total alone cpu
# The user + system seconds of the shell's finished children so far (`times`
# runs in this shell: in a subshell it would count the subshell's children).
child_cpu() {
  times > times.txt
  awk 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/); print u[1] * 60 + u[2] + s[1] * 60 + s[2] }' times.txt
}
# run NAME COMMAND...: times the command alone and together with a sync, and
# keeps the CPU seconds (user + system) it took.
run() {
  local name=$1; shift
  sync
  local t0 t1 t2
  child_cpu > cpu0.txt
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "$name failed: $*" >&2; exit 1; }
  t1=$(date +%s.%N)
  child_cpu > cpu1.txt
  sync
  t2=$(date +%s.%N)
  alone[$name]=$(awk -v a="$t1" -v b="$t0" 'BEGIN { print a - b }')
  total[$name]=$(awk -v a="$t2" -v b="$t0" 'BEGIN { print a - b }')
  cpu[$name]=$(awk -v a="$(cat cpu1.txt)" -v b="$(cat cpu0.txt)" 'BEGIN { print a - b }')
}

"$tool" create a.sa --password-file pw >/dev/null
run "safearchive add" "$tool" add a.sa in.bin --password-file pw
run "safearchive extract" "$tool" extract a.sa in.bin --to out-sa --password-file pw
run "openssl enc" openssl enc -aes-256-cbc -pbkdf2 -pass file:pw -in in.bin -out in.bin.enc
run "openssl enc -d" openssl enc -d -aes-256-cbc -pbkdf2 -pass file:pw -in in.bin.enc -out out-openssl
run "7z a" "$sevenzip" a -mx0 "-p$password" a.7z in.bin
run "7z x" "$sevenzip" x "-p$password" -oout-7z a.7z
run "age -r" age -r "$recipient" -o in.bin.age in.bin
run "age -d" age -d -i age.key -o out-age in.bin.age

for out in out-sa/in.bin out-openssl out-7z/in.bin out-age; do
  cmp -s in.bin "$out" || { echo "output $out differs from the input" >&2; exit 1; }
done

rate() { awk -v m="$mib" -v t="$1" 'BEGIN { print m / t }'; }
printf '\n%-22s %10s %10s %12s %10s\n' "command" "s+sync" "s alone" "MiB/s(+sync)" "CPU s"
for name in "safearchive add" "openssl enc" "7z a" "age -r" \
            "safearchive extract" "openssl enc -d" "7z x" "age -d"; do
  printf '%-22s %10.2f %10.2f %12.1f %10.2f\n' "$name" "${total[$name]}" "${alone[$name]}" \
    "$(rate "${total[$name]}")" "${cpu[$name]}"
done

ratio() { awk -v a="${total[$2]}" -v b="${total[$1]}" 'BEGIN { print a / b }'; }
echo
echo "throughput ratios, with sync (ours / theirs; above 1 means ours is faster):"
for peer in "openssl enc" "7z a" "age -r"; do
  printf '  add     vs %-16s %5.2f\n' "$peer" "$(ratio "safearchive add" "$peer")"
done
for peer in "openssl enc -d" "7z x" "age -d"; do
  printf '  extract vs %-16s %5.2f\n' "$peer" "$(ratio "safearchive extract" "$peer")"
done
echo "targets: add >= 0.85 x openssl and ahead of 7z and age; extract ahead of all three"
