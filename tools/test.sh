#!/usr/bin/env bash
# Builds Quorvel and runs its whole test suite, from a fresh Debian 12 machine:
#   tools/test.sh
# Steps: install the packages of tools/packages.txt, build and test under
# AddressSanitizer + UndefinedBehaviorSanitizer, then under ThreadSanitizer, then the
# 32-bit Windows build with its tests under Wine.
# QV_JOBS overrides the parallelism (default: all cores); compiler warnings are
# fatal unless QV_WERROR=OFF.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${QV_JOBS:-$(nproc)}"
export DEBIAN_FRONTEND=noninteractive

# shellcheck source=tools/install-packages.sh
. "$ROOT/tools/install-packages.sh"

# Runs one step and prints how long it took. A failing build or install stops
# the run; a failing test step is recorded and the remaining steps still run,
# so one run shows every failing configuration.
STEP_LOG=()
FAILED_STEPS=()
run_step() {
    local kind="$1" name="$2"; shift 2
    local start end rc=0
    start=$(date +%s)
    echo "=== ${name}"
    "$@" || rc=$?
    end=$(date +%s)
    if [ "$rc" -eq 0 ]; then
        STEP_LOG+=("$(printf '%-28s %5ds' "$name" $((end - start)))")
        echo "=== ${name}: done in $((end - start))s"
        return 0
    fi
    STEP_LOG+=("$(printf '%-28s %5ds  FAILED (exit %d)' "$name" $((end - start)) "$rc")")
    echo "=== ${name}: FAILED after $((end - start))s (exit ${rc})"
    FAILED_STEPS+=("$name")
    if [ "$kind" = must ]; then
        print_summary
        exit "$rc"
    fi
}

# The names and the last lines of output of the tests that failed in a test directory,
# taken from ctest's own logs, so that they also stand at the end of a long run's output.
FAILED_TEST_DIRS=()
report_failed_tests() {
    local dir="$1" failed="$1/Testing/Temporary/LastTestsFailed.log" name
    [ -s "$failed" ] || return 0
    while IFS=: read -r _ name; do
        echo "--- failed in ${dir#"$ROOT"/}: ${name}"
        awk -v name="$name" '
            index($0, "Testing: ") && substr($0, index($0, "Testing: ") + 9) == name { on = 1; next }
            on && /^<end of output>/ { exit }
            on' "$dir/Testing/Temporary/LastTest.log" | tail -n 60
    done < "$failed"
}

print_summary() {
    local dir
    for dir in "${FAILED_TEST_DIRS[@]}"; do report_failed_tests "$dir"; done
    echo "=== step times"
    local line
    for line in "${STEP_LOG[@]}"; do echo "    $line"; done
}

# ---- packages -------------------------------------------------------------------
step_install_packages() {
    local wanted=() p
    while read -r p; do
        p="${p%%#*}"; p="$(echo "$p" | tr -d '[:space:]')"
        [ -n "$p" ] && wanted+=("$p")
    done < tools/packages.txt
    install_packages "${wanted[@]}"
}

# ---- source format (tools/check-format.sh) ---------------------------------------------
# Every C++ source as .clang-format lays it out; the files that are not are listed.
step_check_format() { QV_JOBS="$JOBS" tools/check-format.sh; }

# ---- one sanitizer configuration --------------------------------------------------
build_preset() {
    local preset="$1"
    cmake --preset "$preset" -DQV_WERROR="${QV_WERROR:-ON}"
    cmake --build --preset "$preset" -j"$JOBS"
}

test_preset() {
    local preset="$1"; shift
    # A test that hangs fails after its limit instead of holding the whole run.
    ctest --test-dir "build/${preset}" -j"$JOBS" --output-on-failure --timeout 900 "$@" ||
        { local rc=$?; FAILED_TEST_DIRS+=("$ROOT/build/${preset}"); return "$rc"; }
}

step_build_asan() { build_preset asan; }
step_test_asan() {
    ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:strict_string_checks=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        test_preset asan
}

step_build_tsan() { build_preset tsan; }
step_test_tsan() {
    # tools/tsan.supp (optional) lists reports that come from libraries built
    # without the sanitizer, one "race:<function or module>" per line.
    local supp=""
    [ -f "$ROOT/tools/tsan.supp" ] && supp=":suppressions=$ROOT/tools/tsan.supp"
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1${supp}" \
        test_preset tsan
}

# ---- the 32-bit Windows program under Wine ------------------------------------------
# Cross-built with mingw-w64 (CMake preset win32, build/win32); every test program runs
# as a 32-bit .exe through Wine, in a Wine prefix made afresh once per run (before the
# build) in build/win32/wineprefix, with one persistent wineserver for the whole run.
WIN_BUILD="$ROOT/build/win32"
WIN_PACKAGES=(g++-mingw-w64-i686-posix wine wine32:i386 xvfb xdotool imagemagick)

step_install_windows_packages() { install_packages "${WIN_PACKAGES[@]}"; }

wine_env() {
    export WINEPREFIX="$WIN_BUILD/wineprefix" WINEDEBUG=-all
    unset DISPLAY
}

step_prepare_wine() {
    wine_env
    wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    mkdir -p "$WIN_BUILD"
    # The HTML engine is left on while the prefix is made: registering it fills the
    # registry's content types, which the MIME table reads.
    WINEDLLOVERRIDES="mscoree=" wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w
}

step_build_windows() {
    cmake --preset win32 -DQV_WERROR="${QV_WERROR:-ON}"
    cmake --build --preset win32 -j"$JOBS"
}

# One server for the step, and Wine's services started outside ctest's pipes: otherwise
# every test waits seconds for helper processes that hold its output open.
wine_start() {
    wine_env
    export WINEDLLOVERRIDES="mscoree,mshtml="
    wineserver -p
    wine cmd /c exit </dev/null >/dev/null 2>&1
}

step_test_windows() {
    wine_start
    local rc=0
    # A failing test is not run again: the failures once put down to the emulator were
    # ours (a program's end that waited for ever on a thread still ending; the runtime's
    # tmpfile used by the tests' helpers), and a second run hid them.
    # One wineserver serves every test program: past about 16 at once it only adds delay.
    local wine_jobs=$(( JOBS < 16 ? JOBS : 16 ))
    ctest --test-dir "$WIN_BUILD" -j"$wine_jobs" --output-on-failure --timeout 300 \
        || { rc=$?; FAILED_TEST_DIRS+=("$WIN_BUILD"); }
    wineserver -k || true
    return "$rc"
}

# ---- later steps (each one a function, added to main below) -------------------------

# ---- benchmark smoke run (bench/) ---------------------------------------------------------
# The benchmark once in its short mode, so that it keeps working. Its figures are only
# printed: it fails this step when the benchmark itself breaks (a server that does not
# start or answers wrongly, a call whose lines do not arrive), never on speed.
step_bench_smoke() {
    QV_JOBS="$JOBS" bench/run.sh --smoke
}

# The same for the Windows program under Wine (its figures only printed, no targets).
step_bench_smoke_windows() {
    wine_start
    local rc=0
    QV_JOBS="$JOBS" bench/run.sh --windows --smoke || rc=$?
    wineserver -k || true
    return "$rc"
}

# ---- fuzzing (fuzz/) ------------------------------------------------------------------
# Each libFuzzer target for 20 seconds (clang build of its own under build/fuzz), several at
# once as cores allow; any crash, leak, time-out or sanitizer report fails the step.
# QV_FUZZ_SECONDS changes the time per target.
step_fuzz() {
    QV_JOBS="$JOBS" fuzz/run.sh "${QV_FUZZ_SECONDS:-20}"
}

# ---- release packages (tools/package.sh) ----------------------------------------------------
# Both packages into dist/ (reusing build/release from the bench step, plus a Windows release
# build of the two programs only), then tried as a user would (tools/package-check.py): the
# zip unpacked and run under Wine with the call through the softphone stand-in, the .deb
# linted, installed with apt-get (as root; unpacked otherwise), run and purged again.
step_packages() {
    QV_JOBS="$JOBS" tools/package.sh || return $?
    wine_env
    local rc=0
    python3 tools/package-check.py || rc=$?
    wineserver -k 2>/dev/null || true
    return "$rc"
}

main() {
    local total_start
    total_start=$(date +%s)
    run_step must "install packages" step_install_packages
    run_step test "source format" step_check_format
    run_step must "build asan+ubsan" step_build_asan
    run_step test "test asan+ubsan" step_test_asan
    run_step must "build tsan" step_build_tsan
    run_step test "test tsan" step_test_tsan
    run_step must "install Windows packages" step_install_windows_packages
    run_step must "prepare Wine" step_prepare_wine
    run_step must "build windows" step_build_windows
    run_step test "test windows (Wine)" step_test_windows
    run_step test "fuzz" step_fuzz
    run_step test "bench smoke" step_bench_smoke
    run_step test "bench smoke windows (Wine)" step_bench_smoke_windows
    run_step test "packages" step_packages
    print_summary
    local elapsed=$(( $(date +%s) - total_start ))
    if [ "${#FAILED_STEPS[@]}" -gt 0 ]; then
        echo "=== FAILED: ${FAILED_STEPS[*]} (${elapsed}s)"
        exit 1
    fi
    echo "=== all steps passed in ${elapsed}s"
}

main "$@"
