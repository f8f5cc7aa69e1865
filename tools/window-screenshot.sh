#!/bin/sh
# Takes a screenshot of the real Quorvel window on a virtual X display (for the README),
# with the stand-in softphone answering one call so that the log shows a little traffic.
#
#   tools/window-screenshot.sh QUORVEL_PROGRAM [OUTPUT.png]
#
# Also checks what a user sees: the caption and the application's class name. Every
# program it starts is its own child and is stopped by PID.
set -eu

QUORVEL=${1:?path to the quorvel program}
OUT=${2:-docs/quorvel-window.png}
HERE=$(cd "$(dirname "$0")" && pwd)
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

fail() { echo "window-screenshot: $*" >&2; exit 1; }

wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds
    limit=$(( $1 * 10 )); shift
    n=0
    until "$@" >/dev/null 2>&1; do
        n=$((n + 1)); [ "$n" -lt "$limit" ] || return 1
        sleep 0.1
    done
}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# The display number comes back through a file descriptor: no guessing of free displays.
Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$T/display" 2>"$T/xvfb.log" & XVFB_PID=$!
wait_for 20 test -s "$T/display" || fail "Xvfb did not start"
DISPLAY=:$(cat "$T/display"); export DISPLAY

python3 "$HERE/softphone/softphone.py" --port 0 --quiet > "$T/phone.out" 2>&1 & PHONE_PID=$!
wait_for 20 grep -q listening "$T/phone.out" || fail "softphone did not start"
PHONE_PORT=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\).*/\1/p' "$T/phone.out")
HTTP_PORT=$(free_port)
printf '[HTTP]\r\nPort=%s\r\n[Telnet]\r\nHost=127.0.0.1\r\nPort=%s\r\nDelay=100\r\n' "$HTTP_PORT" "$PHONE_PORT" > "$T/Options.ini"

(cd "$T" && exec "$QUORVEL") > "$T/quorvel.log" 2>&1 & QV_PID=$!
CAPTION="HTTP -> Telnet -> PhonerLite"
wait_for 30 xdotool search --name "^$CAPTION\$" || { cat "$T/quorvel.log" >&2; fail "no window with the caption '$CAPTION'"; }
WID=$(xdotool search --name "^$CAPTION\$" | head -n 1)
xprop -id "$WID" WM_NAME | grep -qF "\"$CAPTION\"" || fail "caption is not exactly '$CAPTION'"
xprop -id "$WID" WM_CLASS | grep -q '"Quorvel"' || fail "application class is not Quorvel"

curl -s "http://127.0.0.1:$HTTP_PORT/make_call=+79998877666" > "$T/answer" || fail "call request failed"
grep -q "Request for a set of numbers was received" "$T/answer" || fail "unexpected answer: $(cat "$T/answer")"
# Let the log line reach the window and the session end before the picture is taken.
sleep 0.5

mkdir -p "$(dirname "$OUT")"
import -window "$WID" "$OUT" || fail "screenshot failed"
test -s "$OUT" || fail "empty screenshot"

kill -TERM "$QV_PID"
if ! wait "$QV_PID"; then
    cat "$T/quorvel.log" >&2
    fail "quorvel did not exit with code 0"
fi
QV_PID=
echo "window-screenshot: wrote $OUT"
