#!/usr/bin/env bash
# Checks that the C++ sources are formatted as .clang-format says:
#   tools/check-format.sh           lists the files formatting would change; fails if any
#   tools/check-format.sh --stat    how many lines formatting would change, per folder
#   tools/check-format.sh --fix     formats every file in place
# The formatter is clang-format 14 (tools/packages.txt): another version lays out some
# constructs differently, so the check would disagree with what a developer's tool did.
# QV_CLANG_FORMAT names another binary; QV_JOBS sets the parallelism (default: all cores).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
FORMAT="${QV_CLANG_FORMAT:-clang-format-14}"
JOBS="${QV_JOBS:-$(nproc)}"
MODE="${1:-check}"

command -v "$FORMAT" >/dev/null || { echo "$FORMAT is not installed (tools/packages.txt)" >&2; exit 2; }

# The tracked sources; outside a git checkout, the source folders as they are.
list_sources() {
    if git -C "$ROOT" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        git -C "$ROOT" ls-files -z -- '*.cpp' '*.h'
    else
        find src tests fuzz bench tools \( -name '*.cpp' -o -name '*.h' \) -print0 2>/dev/null
    fi
}

case "$MODE" in
check)
    # One line per file that would change; the formatter's own verdict decides.
    unformatted="$(list_sources | xargs -0 -r -P "$JOBS" -n 8 sh -c '
        for f; do "$0" --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' "$FORMAT" |
        sort)"
    if [ -n "$unformatted" ]; then
        echo "not formatted as .clang-format says (tools/check-format.sh --fix formats them):"
        echo "$unformatted" | sed 's/^/    /'
        exit 1
    fi
    echo "all $(list_sources | tr -cd '\0' | wc -c) sources formatted"
    ;;
--stat)
    # Changed lines (removed plus added, as diff counts them) per folder of two levels.
    list_sources | xargs -0 -r -P "$JOBS" -n 8 sh -c '
        for f; do
            n=$("$0" --style=file "$f" | diff "$f" - | grep -c "^[<>]" || true)
            echo "$f $n"
        done' "$FORMAT" |
        awk '{ n = split($1, p, "/"); d = (n > 2) ? p[1] "/" p[2] : p[1]; c[d] += $2; t += $2 }
             END { for (k in c) printf "%7d  %s\n", c[k], k; printf "%7d  all\n", t }' | sort -k2
    ;;
--fix)
    list_sources | xargs -0 -r -P "$JOBS" -n 8 "$FORMAT" --style=file -i
    ;;
*)
    echo "usage: $0 [--stat | --fix]" >&2
    exit 2
    ;;
esac
