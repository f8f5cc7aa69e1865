#!/usr/bin/env bash
# Builds Quorvel and runs its whole test suite, from a fresh Debian 12 machine:
#   tools/test.sh
# Steps: install the packages of tools/packages.txt, build and test under
# AddressSanitizer + UndefinedBehaviorSanitizer, then under ThreadSanitizer.
# QV_JOBS overrides the parallelism (default: all cores); QV_WERROR=ON makes
# compiler warnings fatal.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
JOBS="${QV_JOBS:-$(nproc)}"
export DEBIAN_FRONTEND=noninteractive

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -E "$@"; fi
}

# Runs one step and prints how long it took; a failing step stops the run.
STEP_LOG=()
run_step() {
    local name="$1"; shift
    local start end
    start=$(date +%s)
    echo "=== ${name}"
    if "$@"; then
        end=$(date +%s)
        STEP_LOG+=("$(printf '%-28s %5ds' "$name" $((end - start)))")
        echo "=== ${name}: done in $((end - start))s"
    else
        local rc=$?
        end=$(date +%s)
        echo "=== ${name}: FAILED after $((end - start))s (exit ${rc})"
        print_summary
        exit "$rc"
    fi
}

print_summary() {
    echo "=== step times"
    local line
    for line in "${STEP_LOG[@]}"; do echo "    $line"; done
}

# ---- packages -------------------------------------------------------------------
step_install_packages() {
    local wanted=() missing=() p
    while read -r p; do
        p="${p%%#*}"; p="$(echo "$p" | tr -d '[:space:]')"
        [ -n "$p" ] && wanted+=("$p")
    done < tools/packages.txt
    for p in "${wanted[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        echo "all ${#wanted[@]} packages present"
        return 0
    fi
    echo "installing: ${missing[*]}"
    as_root apt-get update -q
    as_root apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# ---- one sanitizer configuration --------------------------------------------------
build_preset() {
    local preset="$1"
    cmake --preset "$preset" -DQV_WERROR="${QV_WERROR:-OFF}"
    cmake --build --preset "$preset" -j"$JOBS"
}

test_preset() {
    local preset="$1"; shift
    ctest --test-dir "build/${preset}" -j"$JOBS" --output-on-failure "$@"
}

step_build_asan() { build_preset asan; }
step_test_asan() {
    ASAN_OPTIONS="abort_on_error=0:detect_leaks=1:strict_string_checks=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        test_preset asan
}

step_build_tsan() { build_preset tsan; }
step_test_tsan() {
    TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
        test_preset tsan
}

# ---- later steps (each one a function, added to main below) -------------------------
# step_build_windows / step_test_windows: the 32-bit Windows build under Wine.
# step_fuzz_smoke: a short run of each fuzzer.
# step_bench_smoke: each benchmark once, as a smoke test (no timing checks).

main() {
    local total_start
    total_start=$(date +%s)
    run_step "install packages" step_install_packages
    run_step "build asan+ubsan" step_build_asan
    run_step "test asan+ubsan" step_test_asan
    run_step "build tsan" step_build_tsan
    run_step "test tsan" step_test_tsan
    print_summary
    echo "=== all steps passed in $(( $(date +%s) - total_start ))s"
}

main "$@"
