#!/bin/sh
# The real Windows window program under Wine on a virtual X display: found by its caption,
# it shows the start-up lines and the usage line, dials a call made with curl (the
# stand-in softphone answers), closes on WM_CLOSE with exit code 0, and leaves a
# screenshot for the README.
#
#   tools/window-screenshot-win32.sh QUORVEL_EXE PROBE_EXE [OUTPUT.png]
#
# Needs WINEPREFIX (a prefix of the caller's own: its X11 settings are changed so that the
# window is drawn without a window manager). Every program it starts is its own child and
# is stopped by PID.
set -eu

QUORVEL=${1:?path to quorvel.exe}
PROBE=${2:?path to qv-window-probe.exe}
OUT=${3:-docs/quorvel-window-win32.png}
WINE=${QV_EMULATOR:-wine}
HERE=$(cd "$(dirname "$0")" && pwd)
CAPTION="HTTP -> Telnet -> PhonerLite"
: "${WINEPREFIX:?a Wine prefix of your own}"
export WINEDEBUG=${WINEDEBUG:--all}
NAME=window-screenshot-win32
. "$HERE/window-screenshot-lib.sh"

probe() { "$WINE" "$PROBE" "$@" "$CAPTION" | tr -d '\r'; }
log_has() { probe log | grep -qxF "$1"; }

start_display 1024x768x24
# Without a window manager Wine draws the frame itself only when it manages none.
"$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
start_softphone --log "$T/phone.jsonl"

(cd "$T" && exec "$WINE" "$QUORVEL") > "$T/quorvel.log" 2>&1 & QV_PID=$!
wait_for 60 probe find || { cat "$T/quorvel.log" >&2; fail "no window with the caption '$CAPTION'"; }
wait_for 20 xdotool search --name "^$CAPTION\$" || fail "the X display shows no window '$CAPTION'"

ANYONE="Every machine that can reach port $HTTP_PORT can make calls: set [HTTP] Bind=127.0.0.1 to take calls from this PC only, or [HTTP] User and Password"
wait_for 20 log_has "$ANYONE" || fail "start-up lines missing: $(probe log)"
probe log > "$T/startup"
printf 'Settings read from Z:%s\\Options.ini\nWEB server start on %s port\nTelnet host: 127.0.0.1\nTelnet port: %s\nTelnet delay: 100\n' \
    "$(printf '%s' "$T" | tr / '\\')" "$HTTP_PORT" "$PHONE_PORT" > "$T/startup.want"
printf '%s\n' "$ANYONE" >> "$T/startup.want"
cmp -s "$T/startup" "$T/startup.want" || fail "start-up lines differ: $(cat "$T/startup")"
STATUS=$(probe status)
[ "$STATUS" = "How to use: GET http://ip_or_domain:$HTTP_PORT/make_call=+79998877666" ] ||
    fail "status line is '$STATUS'"

curl -s --max-time 20 "http://127.0.0.1:$HTTP_PORT/make_call=+79998877666" > "$T/answer" || fail "call request failed"
grep -q "Request for a set of numbers was received" "$T/answer" || fail "unexpected answer: $(cat "$T/answer")"
wait_for 20 log_has "Request for a set of numbers +79998877666 was received" || fail "call not logged: $(probe log)"
wait_for 20 grep -q '"SetNumber +79998877666"' "$T/phone.jsonl" || fail "the softphone got no SetNumber"
wait_for 20 grep -q '"event": "close"' "$T/phone.jsonl" || fail "the session did not end"

# A second start on the same port brings the first window to the front and ends, rather
# than opening a second window that serves nothing.
(cd "$T" && exec "$WINE" "$QUORVEL") > "$T/second.log" 2>&1 & SECOND_PID=$!
SECOND_RC=0
wait_for 60 sh -c "! kill -0 $SECOND_PID 2>/dev/null" || fail "the second start did not end"
wait "$SECOND_PID" || SECOND_RC=$?
[ "$SECOND_RC" -eq 0 ] || fail "the second start ended with exit code $SECOND_RC"
[ "$(probe count)" = 1 ] || fail "$(probe count) windows '$CAPTION' after the second start"
wait_for 20 probe front || fail "the first window was not brought to the front"
log_has "Request for a set of numbers +79998877666 was received" || fail "the first window lost its log: $(probe log)"

mkdir -p "$(dirname "$OUT")"
WID=$(xdotool search --name "^$CAPTION\$" | head -n 1)
import -window "$WID" "$OUT" || fail "screenshot failed"
test -s "$OUT" || fail "empty screenshot"

probe close || fail "cannot post WM_CLOSE"
RC=0
wait "$QV_PID" || RC=$?
QV_PID=
[ "$RC" -eq 0 ] || { cat "$T/quorvel.log" >&2; fail "quorvel.exe ended with exit code $RC"; }
echo "window-screenshot-win32: wrote $OUT"
