#!/usr/bin/env bash
# Builds what a user downloads, into dist/:
#   tools/package.sh
#   dist/quorvel-VERSION-win32.zip   quorvel.exe, quorvel-console.exe, Options.ini, README.txt
#   dist/quorvel_VERSION_ARCH.deb    the service: /usr/bin/quorvel-console, the unit
#                                    quorvel.service, the conffile /etc/quorvel/Options.ini
#   dist/quorvel-window_VERSION_ARCH.deb  the window program /usr/bin/quorvel (Qt)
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

# The files every package's documentation folder holds: copyright, changelog.
package_docs() {  # package_docs ROOT PACKAGE
    local doc="$1/usr/share/doc/$2" when
    mkdir -p "$doc"
    install -m 0644 "$FILES/copyright" "$doc/copyright"
    # A native package's changelog, dated by the last commit so that a rebuild gives the same.
    when="$(git -C "$ROOT" log -1 --format=%aD 2>/dev/null || date -R)"
    printf '%s (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
        "$2" "$VERSION" "$VERSION" "Quorvel developers <quorvel@example.org>" "$when" | gzip -9n > "$doc/changelog.gz"
    chmod 0644 "$doc/changelog.gz"
}

# A manual page with the shared part (keys, HTTP answers) put in at @SETTINGS@.
manual_page() {  # manual_page ROOT PAGE
    mkdir -p "$1/usr/share/man/man1"
    sed -e "s/@VERSION@/$VERSION/g" -e "/^@SETTINGS@\$/{r $FILES/man/settings.man" -e 'd}' "$FILES/man/$2" |
        gzip -9n > "$1/usr/share/man/man1/$2.gz"
    chmod 0644 "$1/usr/share/man/man1/$2.gz"
}

program_into() {  # program_into ROOT NAME: the stripped Linux program as /usr/bin/NAME
    mkdir -p "$1/usr/bin"
    strip --remove-section=.comment --remove-section=.note --strip-unneeded \
          -o "$1/usr/bin/$2" "$(program "$LINUX_BUILD" "$2")"
    chmod 0755 "$1/usr/bin/$2"
}

# The libraries a program links, as Debian names them (dpkg-shlibdeps wants a
# debian/control beside it).
library_depends() {  # library_depends PROGRAM
    mkdir -p "$STAGE/shlibs/debian"
    printf 'Source: quorvel\n\nPackage: quorvel\nArchitecture: any\n' > "$STAGE/shlibs/debian/control"
    (cd "$STAGE/shlibs" && dpkg-shlibdeps -O "$1" | sed -n 's/^shlibs:Depends=//p')
}

build_deb() {  # build_deb ROOT CONTROL DEPENDS: control, md5sums, the .deb; prints its name
    local root="$1" name arch deb dirs=() d
    arch="$(dpkg --print-architecture)"
    # Conffiles (etc) are not listed: dpkg keeps their sums itself.
    for d in usr lib; do [ -d "$root/$d" ] && dirs+=("$d"); done
    (cd "$root" && find "${dirs[@]}" -type f -print0 | sort -z | xargs -0 md5sum) > "$root/DEBIAN/md5sums"
    chmod 0644 "$root/DEBIAN/md5sums"
    sed -e "s/@VERSION@/$VERSION/" -e "s/@ARCH@/$arch/" -e "s/@DEPENDS@/$3/" \
        -e "s/@SIZE@/$(du -sk --exclude=DEBIAN "$root" | cut -f1)/" "$FILES/$2" > "$root/DEBIAN/control"
    name="$(sed -n 's/^Package: //p' "$root/DEBIAN/control")"
    deb="$DIST/${name}_${VERSION}_${arch}.deb"
    rm -f "$deb"
    dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
    echo "$deb"
}

# The service: the console program, the unit, the settings; nothing of the window toolkit,
# so that a headless machine installs no more than it runs.
make_deb() {
    local root="$STAGE/deb" depends
    rm -rf "$root" && mkdir -p "$root/DEBIAN" "$root/etc/quorvel" "$root/lib/systemd/system"
    program_into "$root" quorvel-console
    # The service cannot write next to its settings: its log file goes where the unit lets it.
    sed 's|^;File=quorvel.log$|;File=/var/log/quorvel/quorvel.log|' "$FILES/Options.ini" > "$root/etc/quorvel/Options.ini"
    grep -q '^;File=/var/log/quorvel/quorvel.log$' "$root/etc/quorvel/Options.ini" ||
        { echo "Options.ini has no ;File=quorvel.log line to point at /var/log/quorvel" >&2; exit 1; }
    chmod 0644 "$root/etc/quorvel/Options.ini"
    install -m 0644 "$FILES/quorvel.service" "$root/lib/systemd/system/quorvel.service"
    package_docs "$root" quorvel
    sed "s/@VERSION@/$VERSION/g" "$FILES/README.txt" > "$root/usr/share/doc/quorvel/README.txt"
    install -m 0644 "$FILES/README.Debian" "$root/usr/share/doc/quorvel/README.Debian"
    chmod 0644 "$root/usr/share/doc/quorvel/README.txt"
    manual_page "$root" quorvel-console.1
    depends="$(library_depends "$root/usr/bin/quorvel-console")"
    [ -n "$depends" ] || { echo "dpkg-shlibdeps found no libraries" >&2; exit 1; }
    install -m 0755 "$FILES/postinst" "$FILES/prerm" "$FILES/postrm" "$root/DEBIAN/"
    echo /etc/quorvel/Options.ini > "$root/DEBIAN/conffiles"
    chmod 0644 "$root/DEBIAN/conffiles"
    # adduser for the service's user.
    build_deb "$root" control "$depends, adduser"
}

# The window program, beside the service it shares its settings' description with.
make_window_deb() {
    local root="$STAGE/deb-window" depends
    rm -rf "$root" && mkdir -p "$root/DEBIAN"
    program_into "$root" quorvel
    package_docs "$root" quorvel-window
    manual_page "$root" quorvel.1
    depends="$(library_depends "$root/usr/bin/quorvel")"
    [ -n "$depends" ] || { echo "dpkg-shlibdeps found no libraries" >&2; exit 1; }
    build_deb "$root" control-window "$depends, quorvel (= $VERSION)"
}

install_packages build-essential cmake ninja-build pkg-config qt6-base-dev dpkg-dev zip \
    g++-mingw-w64-i686-posix
build_programs
VERSION="$("$(program "$LINUX_BUILD" quorvel-console)" --version | awk '{print $2}')"
[ -n "$VERSION" ] || { echo "quorvel-console --version gave no version" >&2; exit 1; }
mkdir -p "$DIST"
make_zip
make_deb
make_window_deb
