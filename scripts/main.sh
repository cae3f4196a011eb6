#!/usr/bin/env bash
# Sets up and runs the main job: encrypts a whole sample folder tree into a new
# archive with the command-line tool, lists it, decrypts it back into a new
# folder and checks with diff -r that the two trees are identical.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
tool="$PWD/build/bin/safearchive"

work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
cd "$work"
umask 077
printf 'a password for the demo\n' > password

# The sample tree: nested folders, an empty folder, names in several scripts,
# an empty file, a read-only file and a few MiB of random data.
mkdir -p originals/notes/2024 originals/empty "originals/Fotos Été" originals/документы \
  originals/資料
head -c 3145728 /dev/urandom > originals/random.bin
printf 'Hello from the archive.\n' > originals/notes/hello.txt
seq 1 20000 > originals/notes/2024/numbers.txt
: > originals/notes/empty.txt
head -c 70000 /dev/urandom > "originals/Fotos Été/plage.jpg"
printf 'отчёт\n' > originals/документы/отчёт.txt
printf '年次報告\n' > originals/資料/報告.txt
printf 'do not change\n' > originals/notes/read-only.txt
chmod 444 originals/notes/read-only.txt

echo "== create"
"$tool" create demo.sa --password-file password
"$tool" info demo.sa
echo "== add (the whole tree)"
"$tool" add demo.sa originals --password-file password
echo "== ls"
"$tool" ls demo.sa -R --password-file password
echo "== extract (the whole tree, into a new folder)"
"$tool" extract demo.sa originals --to restored --password-file password
echo "== verify"
diff -r originals restored/originals
echo "identical: $(find originals | wc -l) files and folders"
