#!/usr/bin/env bash
# Builds what a user downloads, into dist/:
#   tools/package.sh
#   dist/quorvel-VERSION-win32.zip   quorvel.exe, quorvel-console.exe, Options.ini, README.txt
#   dist/quorvel_VERSION_ARCH.deb    /usr/bin/quorvel, /usr/bin/quorvel-console, the unit
#                                    quorvel.service, the conffile /etc/quorvel/Options.ini
# VERSION is the project version of CMakeLists.txt, as quorvel-console --version shows it.
# The Linux programs come from build/release (built here when missing or out of date), the
# Windows ones from build/win32-release (only the two programs, no tests). The packages'
# files are in tools/package. QV_JOBS limits the parallelism. tools/package-check.py tries
# the packages as a user would.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${QV_JOBS:-$(nproc)}"
export DEBIAN_FRONTEND=noninteractive
LINUX_BUILD="$ROOT/build/release"
WIN_BUILD="$ROOT/build/win32-release"
STAGE="$ROOT/build/package"
FILES="$ROOT/tools/package"
DIST="$ROOT/dist"

# shellcheck source=tools/install-packages.sh
. "$ROOT/tools/install-packages.sh"


build_programs() {
    if [ ! -f "$LINUX_BUILD/build.ninja" ]; then
        cmake --preset release -DQV_BUILD_TESTS=OFF
    fi
    cmake --build "$LINUX_BUILD" -j"$JOBS" --target quorvel quorvel-console
    if [ ! -f "$WIN_BUILD/build.ninja" ]; then
        cmake -S "$ROOT" -B "$WIN_BUILD" -G Ninja --toolchain "$ROOT/cmake/mingw-w64-i686.cmake" \
              -DCMAKE_BUILD_TYPE=Release -DQV_SANITIZE= -DQV_BUILD_TESTS=OFF
    fi
    cmake --build "$WIN_BUILD" -j"$JOBS" --target quorvel quorvel-console
}

program() {
    local found
    found="$(find "$1/src/ui" -type f -name "$2" | head -n 1)"
    [ -n "$found" ] || { echo "$2 was not built in $1" >&2; exit 1; }
    echo "$found"
}

# Text files for Windows: CR LF line ends, @VERSION@ filled in.
windows_text() {
    sed -e "s/@VERSION@/$VERSION/g" -e 's/\r$//' -e 's/$/\r/' "$1" > "$2"
}

make_zip() {
    local stage="$STAGE/win32" zip="$DIST/quorvel-$VERSION-win32.zip"
    rm -rf "$stage" && mkdir -p "$stage"
    for exe in quorvel.exe quorvel-console.exe; do
        i686-w64-mingw32-strip -o "$stage/$exe" "$(program "$WIN_BUILD" "$exe")"
    done
    windows_text "$FILES/Options.ini" "$stage/Options.ini"
    windows_text "$FILES/README.txt" "$stage/README.txt"
    rm -f "$zip"
    (cd "$stage" && zip -q -X "$zip" quorvel.exe quorvel-console.exe Options.ini README.txt)
    echo "$zip"
}

make_deb() {
    local root="$STAGE/deb" arch deb depends
    arch="$(dpkg --print-architecture)"
    deb="$DIST/quorvel_${VERSION}_${arch}.deb"
    rm -rf "$root" && mkdir -p "$root/DEBIAN" "$root/usr/bin" "$root/etc/quorvel" \
        "$root/lib/systemd/system" "$root/usr/share/doc/quorvel" "$root/usr/share/man/man1"
    for exe in quorvel quorvel-console; do
        strip --remove-section=.comment --remove-section=.note --strip-unneeded \
              -o "$root/usr/bin/$exe" "$(program "$LINUX_BUILD" "$exe")"
        chmod 0755 "$root/usr/bin/$exe"
    done
    install -m 0644 "$FILES/Options.ini" "$root/etc/quorvel/Options.ini"
    install -m 0644 "$FILES/quorvel.service" "$root/lib/systemd/system/quorvel.service"
    install -m 0644 "$FILES/copyright" "$root/usr/share/doc/quorvel/copyright"
    sed "s/@VERSION@/$VERSION/g" "$FILES/README.txt" > "$root/usr/share/doc/quorvel/README.txt"
    install -m 0644 "$FILES/README.Debian" "$root/usr/share/doc/quorvel/README.Debian"
    chmod 0644 "$root/usr/share/doc/quorvel/README.txt"
    for page in quorvel.1 quorvel-console.1; do
        sed "s/@VERSION@/$VERSION/g" "$FILES/man/$page" | gzip -9n > "$root/usr/share/man/man1/$page.gz"
        chmod 0644 "$root/usr/share/man/man1/$page.gz"
    done
    # A native package's changelog, dated by the last commit so that a rebuild gives the same.
    local when
    when="$(git -C "$ROOT" log -1 --format=%aD 2>/dev/null || date -R)"
    printf 'quorvel (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
        "$VERSION" "$VERSION" "Quorvel developers <quorvel@example.org>" "$when" |
        gzip -9n > "$root/usr/share/doc/quorvel/changelog.gz"
    chmod 0644 "$root/usr/share/doc/quorvel/changelog.gz"

    # The libraries the programs link, as Debian names them (dpkg-shlibdeps wants a
    # debian/control beside it); adduser for the service's user.
    mkdir -p "$STAGE/shlibs/debian"
    printf 'Source: quorvel\n\nPackage: quorvel\nArchitecture: any\n' > "$STAGE/shlibs/debian/control"
    depends="$(cd "$STAGE/shlibs" &&
               dpkg-shlibdeps -O "$root/usr/bin/quorvel" "$root/usr/bin/quorvel-console" |
               sed -n 's/^shlibs:Depends=//p')"
    [ -n "$depends" ] || { echo "dpkg-shlibdeps found no libraries" >&2; exit 1; }
    depends="$depends, adduser"

    install -m 0755 "$FILES/postinst" "$FILES/prerm" "$FILES/postrm" "$root/DEBIAN/"
    echo /etc/quorvel/Options.ini > "$root/DEBIAN/conffiles"
    (cd "$root" && find usr lib -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
    chmod 0644 "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"
    sed -e "s/@VERSION@/$VERSION/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$depends/" \
        -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$root" | cut -f1)/" "$FILES/control" > "$root/DEBIAN/control"
    rm -f "$deb"
    dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
    echo "$deb"
}

install_packages build-essential cmake ninja-build pkg-config qt6-base-dev dpkg-dev zip \
    g++-mingw-w64-i686-posix
build_programs
VERSION="$("$(program "$LINUX_BUILD" quorvel-console)" --version | awk '{print $2}')"
[ -n "$VERSION" ] || { echo "quorvel-console --version gave no version" >&2; exit 1; }
mkdir -p "$DIST"
make_zip
make_deb
