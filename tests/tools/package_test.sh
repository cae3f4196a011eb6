#!/bin/sh
# The Debian packages: made by CPack, their dependencies found by dpkg-shlibdeps,
# their files in /usr, and the tool working from the unpacked tree. The Qt
# dialogs come in a package of their own, so that the main one needs no Qt.
# Usage: package_test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/out/safearchive_*_*.deb)
[ "$(dpkg-deb -f "$deb" Package)" = safearchive ] || fail "package name"
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libbz2-1.0 libcrypto++; do
    printf '%s\n' "$depends" | grep -q "$library" || fail "no dependency on $library: $depends"
done
case "$depends" in *libqt6*) fail "the main package depends on Qt: $depends" ;; esac
[ "$(dpkg-deb -f "$deb" Recommends)" = safearchive-qt ] || fail "safearchive-qt not recommended"
qt=$(ls "$tmp"/out/safearchive-qt_*_*.deb)
[ "$(dpkg-deb -f "$qt" Package)" = safearchive-qt ] || fail "Qt package name"
qtdepends=$(dpkg-deb -f "$qt" Depends)
for library in "safearchive (=" libqt6widgets6; do
    printf '%s\n' "$qtdepends" | grep -qF "$library" || fail "no dependency on $library: $qtdepends"
done
dpkg-deb -c "$qt" | awk '{ print $6 }' | grep -qxF ./usr/lib/safearchive/libsafearchive-qt.so ||
    fail "libsafearchive-qt.so is not in the Qt package"
dpkg-deb -c "$deb" | awk '{ print $6 }' >"$tmp/files"
grep -q libsafearchive-qt "$tmp/files" && fail "the Qt dialogs are in the main package"
for f in ./usr/bin/safearchive ./usr/lib/libdurev.so.1 ./usr/lib/safearchive/libsafearchive.so \
         ./usr/lib/orrindale/libzembrol.so \
         ./usr/include/safearchive/durev/Error.h ./usr/lib/pkgconfig/durev.pc \
         ./usr/share/man/man1/safearchive.1.gz ./usr/share/man/man1/safearchived.1.gz \
         ./usr/bin/safearchived ./usr/lib/systemd/user/safearchived.service \
         ./usr/share/bash-completion/completions/safearchive; do
    grep -qxF "$f" "$tmp/files" || fail "$f is not in the package"
done
dpkg-deb -I "$deb" shlibs | grep -q "^libdurev 1 safearchive" || fail "no shlibs entry"
dpkg-deb -I "$deb" postinst | grep -q ldconfig || fail "no ldconfig on install"

dpkg-deb -x "$deb" "$tmp/root"
grep -qx 'ExecStart=/usr/bin/safearchived' "$tmp/root/usr/lib/systemd/user/safearchived.service" ||
    fail "the unit does not start /usr/bin/safearchived"
cd "$tmp"
printf 'packaged password\n' > pw
printf 'packaged\n' > f
run() { env -i HOME="$tmp" XDG_RUNTIME_DIR="$tmp" PATH=/usr/bin:/bin \
        ${ASAN_OPTIONS+ASAN_OPTIONS="$ASAN_OPTIONS"} "$tmp/root/usr/bin/safearchive" "$@"; }
run create v.sa --password-file pw >/dev/null
run add v.sa f --password-file pw
[ "$(run cat v.sa f --password-file pw)" = packaged ] || fail "round trip"
echo "package: $(basename "$deb"), Depends: $depends"
echo "package: $(basename "$qt"), Depends: $qtdepends"
