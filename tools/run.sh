#!/usr/bin/env bash
# Builds Quorvel (once; later runs reuse the build) and starts it:
#   tools/run.sh
# The window program when a display is available, the console program
# otherwise. Options.ini is read from the directory you start this in.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
START_DIR="$(pwd)"
JOBS="${QV_JOBS:-$(nproc)}"
export DEBIAN_FRONTEND=noninteractive
BUILD="$ROOT/build/release"

# shellcheck source=tools/install-packages.sh
. "$ROOT/tools/install-packages.sh"

build() {
    cd "$ROOT"
    if [ ! -f "$BUILD/build.ninja" ]; then
        cmake --preset release -DQV_BUILD_TESTS=OFF
    fi
    cmake --build "$BUILD" -j"$JOBS"
}

find_program() {
    find "$BUILD/src" -type f -name "$1" -perm -u+x 2>/dev/null | head -n 1
}

install_packages build-essential cmake ninja-build pkg-config qt6-base-dev qt6-qpa-plugins
build
cd "$START_DIR"

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    PROGRAM="$(find_program quorvel)"
else
    PROGRAM="$(find_program quorvel-console)"
fi
if [ -z "$PROGRAM" ]; then
    echo "built, but the Quorvel program is not part of this build yet" >&2
    exit 1
fi
exec "$PROGRAM"
