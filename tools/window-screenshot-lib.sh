# Sourced by the window screenshot scripts (tools/window-screenshot*.sh): the part they
# share. A temporary directory T, clean-up of every started program by PID on exit, waiting
# on conditions, a virtual X display, and the stand-in softphone with an Options.ini in T
# that points Quorvel at it. The caller sets NAME (shown in messages) and HERE (the tools
# directory) before sourcing it.

T=$(mktemp -d)
XVFB_PID= PHONE_PID= QV_PID=

cleanup() {
    for pid in $QV_PID $PHONE_PID $XVFB_PID; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$T"
}
trap cleanup EXIT INT TERM

fail() { echo "$NAME: $*" >&2; exit 1; }

wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds
    limit=$(( $1 * 10 )); shift
    n=0
    until "$@" >/dev/null 2>&1; do
        n=$((n + 1)); [ "$n" -lt "$limit" ] || return 1
        sleep 0.1
    done
}

free_port() {  # the end-to-end tests' choice: below the ephemeral range, where another
               # program's outgoing connection cannot take the port before Quorvel binds it
    PYTHONDONTWRITEBYTECODE=1 python3 -c 'import sys; sys.path.insert(0, sys.argv[1])
from harness import free_port; print(free_port())' "$HERE/../tests/e2e"
}

start_display() {  # start_display WIDTHxHEIGHTxDEPTH: Xvfb, exported as DISPLAY
    # The display number comes back through a file descriptor: no guessing of free displays.
    Xvfb -displayfd 3 -screen 0 "$1" -nolisten tcp 3>"$T/display" 2>"$T/xvfb.log" & XVFB_PID=$!
    wait_for 20 test -s "$T/display" || fail "Xvfb did not start"
    DISPLAY=:$(cat "$T/display"); export DISPLAY
}

start_softphone() {  # start_softphone [OPTION...]: sets PHONE_PORT, HTTP_PORT, writes $T/Options.ini
    python3 "$HERE/softphone/softphone.py" --port 0 --quiet "$@" > "$T/phone.out" 2>&1 & PHONE_PID=$!
    wait_for 20 grep -q listening "$T/phone.out" || fail "softphone did not start"
    PHONE_PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$T/phone.out")
    HTTP_PORT=$(free_port)
    printf '[HTTP]\r\nPort=%s\r\n[Telnet]\r\nHost=127.0.0.1\r\nPort=%s\r\nDelay=100\r\n' "$HTTP_PORT" "$PHONE_PORT" > "$T/Options.ini"
}
