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
NAME=window-screenshot
. "$HERE/window-screenshot-lib.sh"

start_display 800x600x24
start_softphone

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
