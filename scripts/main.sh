#!/usr/bin/env bash
# Sets up and runs the main job: creates an encrypted archive with the
# command-line tool, stores files in it, lists them, extracts them into a new
# folder and checks that they came back identical.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
tool="$PWD/build/bin/safearchive"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
umask 077
printf 'a password for the demo\n' > password
mkdir -p originals/notes
head -c 3145728 /dev/urandom > originals/random.bin
printf 'Hello from the archive.\n' > originals/notes/hello.txt
seq 1 20000 > originals/notes/numbers.txt

echo "== create"
"$tool" create demo.sa --password-file password
"$tool" info demo.sa
echo "== add"
"$tool" add demo.sa originals/random.bin --password-file password
"$tool" add demo.sa originals/notes/hello.txt originals/notes/numbers.txt --to notes \
  --password-file password
echo "== ls"
"$tool" ls demo.sa -R --password-file password
echo "== extract"
"$tool" extract demo.sa random.bin --to restored --password-file password
"$tool" extract demo.sa notes/hello.txt notes/numbers.txt --to restored/notes \
  --password-file password
echo "== verify"
for f in random.bin notes/hello.txt notes/numbers.txt; do
  cmp "originals/$f" "restored/$f"
  echo "identical: $f"
done
