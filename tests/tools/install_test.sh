#!/bin/sh
# An installed tree works on its own: installed under a DESTDIR and then moved
# elsewhere as a whole, the tool loads its module and framework from the
# moved tree (nothing from the build tree) and does a round trip; a host
# compiles against the installed headers through durev.pc.
# Usage: install_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM

DESTDIR="$tmp/stage" cmake --install "$build" --prefix /opt/sa >/dev/null
mv "$tmp/stage" "$tmp/moved"
root="$tmp/moved/opt/sa"
tool="$root/bin/safearchive"

fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$tool" ] || fail "no tool in bin/"
module=$(find "$root" -path '*/safearchive/libsafearchive.so')
[ -n "$module" ] || fail "no module in <libdir>/safearchive/"
libdir=$(dirname "$(dirname "$module")")
for f in "$libdir"/libdurev.so.1 "$libdir/pkgconfig/durev.pc" "$libdir/orrindale/libzembrol.so" \
         "$root/include/safearchive/durev/Error.h" \
         "$root/include/safearchive/safearchive/FileArchive.h" \
         "$root/share/man/man1/safearchive.1.gz" "$root/share/man/man1/safearchived.1.gz" \
         "$root/bin/safearchived" "$root/lib/systemd/user/safearchived.service" \
         "$root/share/bash-completion/completions/safearchive"; do
    [ -e "$f" ] || fail "missing $f"
done
[ ! -e "$root/include/io" ] || fail "headers outside include/safearchive/"

# A clean environment: no SA_MODULE, no LD_LIBRARY_PATH, a home of its own.
home="$tmp/home"
mkdir -m 700 "$home" "$home/run"
run() {
    env -i HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_CONFIG_HOME="$home/config" \
        XDG_CONFIG_DIRS="$home/etc" PATH=/usr/bin:/bin LANG=C \
        ${ASAN_OPTIONS+ASAN_OPTIONS="$ASAN_OPTIONS"} \
        ${UBSAN_OPTIONS+UBSAN_OPTIONS="$UBSAN_OPTIONS"} "$@"
}
cd "$home"
printf 'installed password\n' > pw
printf 'some content\n' > file.txt
run "$tool" --version | grep -q '^safearchive ' || fail "--version"
run "$tool" create vault.sa --password-file pw >/dev/null
run "$tool" add vault.sa file.txt --to docs --password-file pw
run "$tool" ls vault.sa -R --password-file pw | grep -q 'docs/file.txt' || fail "ls"
run "$tool" extract vault.sa docs/file.txt --to out --password-file pw
cmp -s file.txt out/file.txt || fail "extracted content differs"

# The service from the moved tree: started by the tool beside it, it keeps the
# archive open for the next command, and stops on SIGTERM.
grep -q '^ExecStart=/opt/sa/bin/safearchived$' "$root/lib/systemd/user/safearchived.service" ||
    fail "the unit does not name the installed service"
run "$tool" open --service vault.sa --password-file pw >/dev/null || fail "open --service"
run "$tool" cat vault.sa docs/file.txt | grep -q 'some content' || fail "cat through the service"
pid=$(cat "$home/run/rudiv/safearchived.pid")
kill "$pid"
for i in $(seq 100); do
    [ -e "$home/run/rudiv/safearchived.pid" ] || break
    sleep 0.1
done
[ ! -e "$home/run/rudiv/safearchived.pid" ] || fail "the service did not stop"

# Every library the tool loaded came from the moved tree or the system.
run env LD_DEBUG=files "$tool" ls vault.sa --password-file pw >/dev/null 2>"$tmp/loaded"
grep -q "file=$root/.*libsafearchive\.so .*dynamically loaded" "$tmp/loaded" ||
    fail "the module was not loaded from the moved tree"
! grep -F "$build" "$tmp/loaded" || fail "something was loaded from the build tree"

# A host built against the installed headers and library. A framework built
# with the sanitizers needs a host built with them (gcc's runtime, which the
# library names); a clang-sanitized one is left out here.
sanitize=""
if readelf -d "$libdir/libdurev.so.1" | grep -q 'libasan'; then
    sanitize="-fsanitize=address,undefined"
elif nm -D "$libdir/libdurev.so.1" | grep -q ' U __asan_'; then
    sanitize="skip"
fi
if [ "$sanitize" != skip ] && command -v c++ >/dev/null && command -v pkg-config >/dev/null; then
    cat > "$tmp/host.cpp" <<'CPP'
#include <cstdio>
#include "durev/BaseString.h"
#include "safearchive/FileArchive.h"
int main() {
  std::puts(BaseString::FromUtf8("host ok").ToUtf8().c_str());
  return 0;
}
CPP
    flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs durev)
    # shellcheck disable=SC2086
    c++ -std=c++20 $sanitize "$tmp/host.cpp" -o "$tmp/host" $flags -Wl,-rpath,"$libdir" ||
        fail "a host does not build against the installed headers"
    [ "$(run "$tmp/host")" = "host ok" ] || fail "the host does not run"
fi
echo "install: round trip from the moved tree"
