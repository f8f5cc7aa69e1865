#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan+UBSan) and runs each one for a bounded
# time; fails when any target reports a crash, a leak, a time-out or a sanitizer finding.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     SECONDS per target (default 20), all targets by default
#
# Environment: QV_FUZZ_JOBS  targets run at once (default: the cores, at most 4)
#              QV_FUZZ_BUILD build tree (default build/fuzz)
#              QV_JOBS       build parallelism (default: the cores)
# The seeds in fuzz/corpus/<target> are only read. What a run learns is kept in
# <build tree>/work/<target> for the next run; an input that failed is written to
# <build tree>/artifacts/<target>/ and can be replayed with: <build tree>/fuzz/<target> <file>
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SECONDS_EACH="${1:-20}"
[ "$#" -gt 0 ] && shift
BUILD="${QV_FUZZ_BUILD:-$ROOT/build/fuzz}"
CORES="$(nproc)"
JOBS="${QV_FUZZ_JOBS:-$(( CORES < 4 ? CORES : 4 ))}"
ALL_TARGETS=(fuzz_http_request fuzz_header_list fuzz_base64_decoder fuzz_uu_decoder
             fuzz_telnet_filter fuzz_settings fuzz_str_to_int)
if [ "$#" -gt 0 ]; then TARGETS=("$@"); else TARGETS=("${ALL_TARGETS[@]}"); fi

CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -G Ninja -DQV_FUZZ=ON -DQV_BUILD_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >/dev/null
cmake --build "$BUILD" -j"${QV_JOBS:-$CORES}" --target "${TARGETS[@]}"

# Leaks and undefined behaviour count as findings like crashes do.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

run_target() {
    local target="$1"
    local work="$BUILD/work/$target" artifacts="$BUILD/artifacts/$target" log="$BUILD/logs/$target.log"
    mkdir -p "$work" "$artifacts" "$(dirname "$log")"
    local args=(-max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                -artifact_prefix="$artifacts/")
    [ -f "$ROOT/fuzz/dict/$target.dict" ] && args+=(-dict="$ROOT/fuzz/dict/$target.dict")
    local rc=0
    "$BUILD/fuzz/$target" "${args[@]}" "$work" "$ROOT/fuzz/corpus/$target" >"$log" 2>&1 || rc=$?
    # A sanitizer report that did not end the process still fails the run.
    if [ "$rc" -eq 0 ] && grep -qE "runtime error:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)" "$log"; then
        rc=1
    fi
    echo "$rc" >"$BUILD/logs/$target.rc"
}

pids=()
for target in "${TARGETS[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
    echo "--- $target (${SECONDS_EACH}s)"
    run_target "$target" &
    pids+=($!)
done
wait "${pids[@]}" 2>/dev/null || true

failed=()
for target in "${TARGETS[@]}"; do
    log="$BUILD/logs/$target.log"
    rc="$(cat "$BUILD/logs/$target.rc" 2>/dev/null || echo 1)"
    runs="$(grep -oE '^stat::number_of_executed_units: *[0-9]+' "$log" | grep -oE '[0-9]+$' || echo '?')"
    if [ "$rc" -eq 0 ]; then
        echo "--- $target: clean, $runs inputs"
    else
        echo "--- $target: FAILED (exit $rc); log $log; the last lines:"
        tail -n 40 "$log"
        ls "$BUILD/artifacts/$target" 2>/dev/null | sed "s|^|    input: $BUILD/artifacts/$target/|"
        failed+=("$target")
    fi
done
if [ "${#failed[@]}" -gt 0 ]; then
    echo "--- fuzzing found faults in: ${failed[*]}"
    exit 1
fi
