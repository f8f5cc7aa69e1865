#!/usr/bin/env bash
# Benchmarks Quorvel against nginx (the same fixed answer, keep-alive off) and a
# Python bridge, on 127.0.0.1, and prints one table:
#   bench/run.sh            # three full runs, median table (a few minutes)
#   bench/run.sh --smoke    # one short run: checks that the benchmark works
#   bench/run.sh --windows [--smoke]  # the Windows program under Wine, alone, no targets
# Further options go to bench/bench.py (--runs, --duration, --calls, --idle,
# --json FILE). QV_BENCH_BUILD picks the build directory (default build/release).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
JOBS="${QV_JOBS:-$(nproc)}"
WINDOWS=0
if [ "${1:-}" = "--windows" ]; then
    WINDOWS=1
    shift
fi
if [ "$WINDOWS" = 1 ]; then
    BUILD="${QV_BENCH_BUILD:-$ROOT/build/win32}"
else
    BUILD="${QV_BENCH_BUILD:-$ROOT/build/release}"
fi
export DEBIAN_FRONTEND=noninteractive

# shellcheck source=tools/install-packages.sh
. "$ROOT/tools/install-packages.sh"

build() {
    cd "$ROOT"
    if [ ! -f "$BUILD/build.ninja" ]; then
        if [ "$WINDOWS" = 1 ]; then
            cmake --preset win32 -DQV_BUILD_TESTS=OFF
        elif [ "$BUILD" = "$ROOT/build/release" ]; then
            cmake --preset release -DQV_BUILD_TESTS=OFF
        else
            cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_SANITIZE= -DQV_BUILD_TESTS=OFF
        fi
    fi
    cmake --build "$BUILD" -j"$JOBS" --target quorvel-console
}

install_packages build-essential cmake ninja-build python3 nginx wrk iproute2
build
# 2000 idle connections and the load need more descriptors than the usual default.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$WINDOWS" = 1 ]; then
    CONSOLE="$(find "$BUILD/src" -type f -name quorvel-console.exe | head -n 1)"
    [ -n "$CONSOLE" ] || { echo "quorvel-console.exe was not built" >&2; exit 1; }
    export WINEPREFIX="${WINEPREFIX:-$BUILD/wineprefix}" WINEDEBUG="${WINEDEBUG:--all}"
    export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
    [ -d "$WINEPREFIX" ] || wineboot -i </dev/null >/dev/null 2>&1
    exec python3 "$ROOT/bench/bench.py" --console "$CONSOLE" --emulator wine --only quorvel "$@"
fi
CONSOLE="$(find "$BUILD/src" -type f -name quorvel-console -perm -u+x | head -n 1)"
if [ -z "$CONSOLE" ]; then
    echo "quorvel-console was not built" >&2
    exit 1
fi
exec python3 "$ROOT/bench/bench.py" --console "$CONSOLE" "$@"
