"""The bridge end to end: the real quorvel-console in a temporary working
directory with its own Options.ini, the stand-in softphone, raw HTTP, curl
and http.client as clients."""

import http.client
import os
import select
import shutil
import socket
import subprocess
import threading
import time
import unittest

from harness import (START_LINES, anyone_can_dial, BridgeTestCase, Console, Softphone, TempDir, options, raw_http,
                     wait_until, write_ini, bridge_answer, free_port, not_confirmed, not_placed, BUSY, LOST, UNREACHABLE,
                     CONSOLE, DEADLINE, EMULATOR, CALL_ANSWER, USAGE_ANSWER, SERVER, shown_path)

# What the server writes when the handler leaves the response alone.
DEFAULT_ANSWER = b"HTTP/1.1 200 OK\r\n" + SERVER + b"Content-Type: text/html\r\n\r\n"
INVALID_ANSWER = bridge_answer("400 Bad Request", b"Invalid telephone number")
METHOD_ANSWER = bridge_answer("405 Method Not Allowed", b"Call not placed: use GET", headers=b"Allow: GET\r\n")


def get(path):
    return b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def startup_lines(http_port, host="127.0.0.1", telnet_port=50600, delay=200):
    return ["WEB server start on %d port" % http_port, "Telnet host: " + host,
            "Telnet port: %d" % telnet_port, "Telnet delay: %d" % delay, anyone_can_dial(http_port)]


class BridgeCase(BridgeTestCase):
    """A softphone and a console, each started on demand."""

    WITH_PHONE = False

    def start_phone(self, *extra):
        self.phone = Softphone(self.tmp.path, *extra)
        return self.phone

    def start_console(self, ini=None, http_port=None, delay=None, started=True):
        self.http_port = http_port or free_port()
        if ini is None:
            ini = options(self.http_port, self.phone.port if self.phone else free_port(), delay)
        if ini is not False:
            write_ini(self.tmp.path, ini)
        self.console = Console(self.tmp.path)
        if started:
            self.console.wait_started()
        return self.console

    def sessions_closed(self, n):
        wait_until(lambda: len(self.phone.records("close")) >= n, what="%d softphone sessions to end" % n)

    def log_after_startup(self, count=0):
        """The log after the four start-up lines, once it holds at least count lines (the
        main thread writes a line a moment after a worker handed it over)."""
        if count:
            wait_until(lambda: len(self.console.log()) >= START_LINES + count, what="%d log lines" % count)
        return self.console.log()[START_LINES:]


class CallRequests(BridgeCase):
    def test_call_answer_comes_after_the_four_lines_with_their_pauses(self):
        self.start_phone()
        self.start_console(delay=1000)
        answer, answered = raw_http(self.http_port, get(b"/make_call=+79998877666"))
        self.assertEqual(CALL_ANSWER, answer)
        self.sessions_closed(1)

        lines = self.phone.records("line")
        self.assertEqual(["HookOn", "SetNumber +79998877666", "HookOff", "exit"], [r["text"] for r in lines])
        self.assertEqual([b"HookOn\r\n", b"SetNumber +79998877666\r\n", b"HookOff\r\n", b"exit\r\n"],
                         [bytes.fromhex(r["raw"]) for r in lines])
        gaps = [b["mono"] - a["mono"] for a, b in zip(lines, lines[1:])]
        for gap in gaps:
            self.assertGreaterEqual(gap, 0.95, gaps)
            self.assertLess(gap, 3.0, gaps)
        # The answer waits out the last pause and follows "exit" without another one. Both
        # sides stamp what they see a little late, so "at exit" allows a few milliseconds.
        self.assertGreater(answered, lines[2]["mono"] + 0.95)
        after_exit = answered - lines[-1]["mono"]
        self.assertGreater(after_exit, -0.1)
        self.assertLess(after_exit, 0.9)
        self.assertEqual(["dumb"], [r["text"] for r in self.phone.records("terminal")])
        self.assertEqual(["Request for a set of numbers +79998877666 was received"], self.log_after_startup(1))

    def test_request_paths(self):
        self.start_phone()
        self.start_console(delay=0)
        # path, number sent (None: the usage answer and no call)
        rows = [
            (b"/make_call=+79998877666", "+79998877666"),
            (b"/make_call=", ""),
            (b"/make_call=123?x=1", "123"),
            (b"/abc/make_call=5", "all=5"),
            (b"/make_call=\xe9\xa0", "\xe9\xa0"),  # 8-bit text goes out unchanged
            # Escaped as encodeURIComponent, Python's quote and address bars send them.
            (b"/make_call=%2B79998877666", "+79998877666"),
            (b"/make_call=%2b7%20999%20887%2066", "+7 999 887 66"),
            (b"/make_call=+7 999", "+7 999"),      # a "+" stays: no form decoding
            (b"/make_call=%23%2A21%23", "#*21#"),
            (b"/make_call=100%25", "100%"),
            (b"/make_call=5%", "5%"),               # no escape: kept as it stands
            (b"/", None),
            (b"/index.html", None),
            (b"/make_call", None),
        ]
        calls = 0
        for path, number in rows:
            with self.subTest(path=path):
                answer = raw_http(self.http_port, get(path))[0]
                if number is None:
                    self.assertEqual(USAGE_ANSWER, answer)
                    continue
                # Each call sent as soon as the last answer arrived: the session has ended.
                self.assertEqual(CALL_ANSWER, answer)
                calls += 1
                self.sessions_closed(calls)
                self.assertEqual(["HookOn", "SetNumber " + number, "HookOff", "exit"],
                                 [r["text"] for r in self.phone.records("line") if r["session"] == calls])
                self.console.wait_log(lambda l, n=number: l == "Request for a set of numbers %s was received" % n)
        self.assertEqual(calls, len(self.log_after_startup()))

    def test_empty_number_sends_set_number_with_its_blank(self):
        self.start_phone()
        self.start_console(delay=0)
        self.assertEqual(CALL_ANSWER, raw_http(self.http_port, get(b"/make_call="))[0])
        self.sessions_closed(1)
        self.assertEqual(b"SetNumber \r\n", bytes.fromhex(self.phone.records("line")[1]["raw"]))
        self.assertEqual(["Request for a set of numbers  was received"], self.log_after_startup(1))

    def test_other_methods_on_the_call_path_are_refused_and_place_no_call(self):
        self.start_phone()
        self.start_console(delay=0)
        empty = b"Content-Length: 0\r\n\r\n"
        rows = [
            (b"POST /make_call=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + empty, METHOD_ANSWER),
            (b"PUT /make_call=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n" + empty, METHOD_ANSWER),
            (b"DELETE /abc/make_call=5?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", METHOD_ANSWER),
            # The answer to HEAD has no body.
            (b"HEAD /make_call=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
             b"HTTP/1.1 405 Method Not Allowed\r\nConnection: close\r\nAllow: GET\r\n" + SERVER +
             b"Content-Type: text/plain\r\n\r\n"),
            # Other paths keep their answers: the server's default one, none at all.
            (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + empty, DEFAULT_ANSWER),
            (b"PUT /x HTTP/1.1\r\nHost: 127.0.0.1\r\n" + empty, b""),
        ]
        for request, expected in rows:
            with self.subTest(request=request.split(b"\r\n")[0]):
                self.assertEqual(expected, raw_http(self.http_port, request)[0])
        # The bridge takes no bodies: one announced is answered before any of it is kept.
        self.assertEqual(b"HTTP/1.1 413 Content Too Large\r\n" + SERVER + b"Content-Type: text/plain\r\n"
                         b"Content-Length: 22\r\n\r\nRequest body too large",
                         raw_http(self.http_port, b"POST /make_call=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  b"Content-Length: 3\r\n\r\na=1")[0])
        # A usage request afterwards proves the server is idle, not still busy with a call.
        self.assertEqual(USAGE_ANSWER, raw_http(self.http_port, get(b"/"))[0])
        self.assertEqual([], self.phone.records("connect"))
        self.assertEqual(["Refused a call request from 127.0.0.1: method %s (use GET)" % m
                          for m in ("POST", "PUT", "DELETE", "HEAD")] +
                         ["Request body (none is taken) from 127.0.0.1 answered 413"], self.log_after_startup(5))

    def test_lower_case_method_is_a_get(self):
        self.start_phone()
        self.start_console(delay=0)
        answer, _ = raw_http(self.http_port, b"get /make_call=77 HTTP/1.0\r\n\r\n")
        self.assertEqual(CALL_ANSWER, answer)
        self.sessions_closed(1)
        self.assertEqual("SetNumber 77", self.phone.lines()[1])

    def test_standard_clients(self):
        self.start_phone()
        self.start_console(delay=0)
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=DEADLINE)
        conn.request("GET", "/make_call=+79998877666")
        resp = conn.getresponse()
        self.assertEqual((200, "OK"), (resp.status, resp.reason))
        self.assertEqual("text/html", resp.getheader("Content-Type"))
        self.assertEqual("close", resp.getheader("Connection"))
        self.assertEqual(b"Request for a set of numbers was received", resp.read())
        self.sessions_closed(1)
        # The one connection object goes on: told that the server closes, it opens a new
        # connection for each request instead of sending into the closed one.
        for n in range(2, 12):
            conn.request("GET", "/make_call=%d" % n)
            resp = conn.getresponse()
            self.assertEqual((200, b"Request for a set of numbers was received"), (resp.status, resp.read()))
        conn.close()
        self.sessions_closed(11)
        self.assertEqual(["SetNumber %d" % n for n in range(2, 12)],
                         [l for l in self.phone.lines() if l.startswith("SetNumber ")][1:])
        if shutil.which("curl"):
            out = subprocess.run(["curl", "-s", "-i", "http://127.0.0.1:%d/index.html" % self.http_port],
                                 capture_output=True, timeout=DEADLINE, check=True).stdout
            self.assertEqual(USAGE_ANSWER, out)

    def test_delay_zero_sends_the_lines_back_to_back(self):
        self.start_phone()
        self.start_console(delay=0)
        self.assertEqual(CALL_ANSWER, raw_http(self.http_port, get(b"/make_call=42"))[0])
        self.sessions_closed(1)
        lines = self.phone.records("line")
        self.assertEqual(["HookOn", "SetNumber 42", "HookOff", "exit"], [r["text"] for r in lines])
        self.assertIn("Telnet delay: 0", self.console.log())
        self.assertLess(lines[-1]["mono"] - lines[0]["mono"], 0.5)


class CallFailures(BridgeCase):
    def test_softphone_not_running(self):
        # The stand-in holds the port without listening, so nobody else can take it.
        self.start_phone("--no-listen")
        self.start_console(delay=0)
        self.assertEqual(not_placed(UNREACHABLE, "server not responding"), raw_http(self.http_port, get(b"/make_call=5"))[0])
        self.assertEqual(["Request for a set of numbers 5 was received", "server not responding"], self.log_after_startup(2))

    def test_second_call_while_a_call_is_under_way(self):
        self.start_phone()
        self.start_console(delay=1000)
        first = []
        caller = threading.Thread(target=lambda: first.append(raw_http(self.http_port, get(b"/make_call=1"))[0]))
        caller.start()
        wait_until(lambda: "HookOn" in self.phone.lines(), what="the first call to start")
        self.assertEqual(not_placed(BUSY, "Already connected."), raw_http(self.http_port, get(b"/make_call=2"))[0])
        caller.join(DEADLINE)
        self.assertEqual([CALL_ANSWER], first)
        self.assertEqual(["Request for a set of numbers 1 was received",
                          "Request for a set of numbers 2 was received", "Already connected."], self.log_after_startup(3))
        self.assertEqual(1, len(self.phone.records("connect")))
        self.assertEqual(["HookOn", "SetNumber 1", "HookOff", "exit"], self.phone.lines())

    def test_softphone_slow_to_end_its_session(self):
        # Within the wait the call is confirmed; past it, the call is answered as sent but
        # not confirmed and the session closed, so that the next call goes through at once.
        for hold, delay in ((0.5, 0), (5, 0), (5, 50)):
            with self.subTest(hold=hold, delay=delay):
                self.start_phone("--hold", str(hold))
                self.start_console(delay=delay)
                answer, answered = raw_http(self.http_port, get(b"/make_call=1"))
                exited = self.phone.records("line")[-1]["mono"]
                if hold < 2:
                    self.assertEqual(CALL_ANSWER, answer)
                    self.assertEqual(["Request for a set of numbers 1 was received"], self.log_after_startup(1))
                else:
                    line = "Softphone did not end the session within 2000 ms of exit: session closed"
                    self.assertEqual(not_confirmed(line), answer)
                    self.assertGreater(answered - exited, 1.9)
                    self.assertLess(answered - exited, 2.0 + DEADLINE / 3)
                    self.assertEqual(["Request for a set of numbers 1 was received", line], self.log_after_startup(2))
                self.assertEqual(CALL_ANSWER if hold < 2 else not_confirmed(line),
                                 raw_http(self.http_port, get(b"/make_call=2"))[0])
                self.assertEqual(["SetNumber 1", "SetNumber 2"], [l for l in self.phone.lines() if l.startswith("Set")])
                self.console.end_cleanly(self)
                self.console = None
                self.phone.stop()

    @unittest.skipIf(EMULATOR, "Wine reports a peer's reset as an orderly close")
    def test_session_ended_by_a_reset_after_exit_is_not_confirmed(self):
        # A softphone that aborts the session after "exit" shows nothing about what it
        # read, and must not leave the client "connected" for good either: the next calls
        # go out.
        self.start_phone("--reset-on-exit")
        self.start_console(delay=0)
        line = "Softphone did not end the session in order after exit"
        for n in (1, 2, 3):
            with self.subTest(call=n):
                self.assertEqual(not_confirmed(line), raw_http(self.http_port, get(b"/make_call=%d" % n))[0])
                self.sessions_closed(n)
                self.assertEqual(["HookOn", "SetNumber %d" % n, "HookOff", "exit"],
                                 [r["text"] for r in self.phone.records("line") if r["session"] == n])

    def test_softphone_that_closes_at_once(self):
        # The close races the bridge's first line: seen before it, the call logs
        # "No connect to HOST:PORT"; seen after it, the next line fails as written to a
        # closed connection. Either way the call ends with one failure line, the answer
        # quotes it and the next call is free to go.
        self.start_phone("--close-at-once")
        self.start_console(delay=100)
        allowed = {"No connect to 127.0.0.1:%d" % self.phone.port: UNREACHABLE, "Connection Closed Gracefully.": LOST}
        for n in range(1, 6):
            with self.subTest(call=n):
                answer = raw_http(self.http_port, get(b"/make_call=%d" % n))[0]
                wait_until(lambda: len(self.log_after_startup()) >= 2 * n, what="the failure line")
                received, outcome = self.log_after_startup()[2 * n - 2:2 * n]
                self.assertEqual("Request for a set of numbers %d was received" % n, received)
                self.assertIn(outcome, allowed)
                self.assertEqual(not_placed(allowed[outcome], outcome), answer)
                # Nothing beyond the first line goes out once the close is known.
                self.assertEqual([], [l for l in self.phone.lines() if l != "HookOn"])
        self.assertEqual(5, len(self.phone.records("connect")))

    def test_unsafe_numbers_are_refused_and_nothing_is_sent(self):
        self.start_phone()
        self.start_console(delay=0)
        rows = [
            (b"/make_call=1&HookOn", "1&HookOn"),
            (b"/make_call=1\rHookOn", "1\\x0DHookOn"),
            (b"/make_call=1\tx", "1\\x09x"),
            (b"/make_call=\x00", "\\x00"),
            (b"/make_call=1\x7f", "1\\x7F"),
            (b"/make_call=1\xff\xf4", "1\\xFF\xf4"),
            (b"/make_call=a\\b\x01", "a/b\\x01"),   # the server turns "\" into "/"
        ]
        for path, shown in rows:
            with self.subTest(path=path):
                self.assertEqual(INVALID_ANSWER, raw_http(self.http_port, get(path))[0])
                self.console.wait_log(lambda l, s=shown: l == "Refused a request with an invalid number: " + s,
                                      "the refusal of %r" % path)
        self.assertEqual(len(rows), len(self.log_after_startup()))
        self.assertEqual([], self.phone.records("connect"))

    def test_telnet_port_out_of_range_places_no_call(self):
        self.start_phone()
        http_port = free_port()
        self.start_console(ini=options(http_port, 65536 + self.phone.port, 0), http_port=http_port)
        self.assertIn("Telnet port: %d" % (65536 + self.phone.port), self.console.log())
        self.assertEqual(not_placed(UNREACHABLE, "Telnet port %d is invalid: no call placed" % (65536 + self.phone.port)),
                         raw_http(self.http_port, get(b"/make_call=5"))[0])
        self.assertEqual(["Request for a set of numbers 5 was received",
                          "Telnet port %d is invalid: no call placed" % (65536 + self.phone.port)], self.log_after_startup(2))
        self.assertEqual([], self.phone.records("connect"))


class BackToBack(BridgeCase):
    def test_calls_sent_as_soon_as_the_last_answer_arrived_are_all_placed(self):
        for delay in (0, 50):
            with self.subTest(delay=delay):
                self.start_phone()
                self.start_console(delay=delay)
                for n in range(1, 21):
                    self.assertEqual(CALL_ANSWER, raw_http(self.http_port, get(b"/make_call=%d" % n))[0], n)
                self.sessions_closed(20)
                for n in range(1, 21):
                    self.assertEqual(["HookOn", "SetNumber %d" % n, "HookOff", "exit"],
                                     [r["text"] for r in self.phone.records("line") if r["session"] == n])
                self.assertEqual(["Request for a set of numbers %d was received" % n for n in range(1, 21)],
                                 self.log_after_startup(20))
                self.console.end_cleanly(self)
                self.console = None
                self.phone.stop()


def unanswered_listener():
    """A listener whose queue is full, and the connections that fill it: a connect to it
    is never completed, as to a host that drops it."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    while True:
        filler = socket.socket()
        filler.setblocking(False)
        filler.connect_ex(listener.getsockname())
        fillers.append(filler)
        if not select.select([], [filler], [], 0.5)[1]:
            return listener, fillers


class ConnectTimeout(BridgeCase):
    def test_softphone_host_that_never_completes_the_connect(self):
        listener, fillers = unanswered_listener()
        try:
            port = listener.getsockname()[1]
            self.http_port = free_port()
            self.start_console(ini=options(self.http_port, port, 0) + "ConnectTimeout=2000\r\n",
                               http_port=self.http_port)
            first = []
            caller = threading.Thread(target=lambda: first.append(raw_http(self.http_port, get(b"/make_call=1"))))
            started = time.monotonic()
            caller.start()
            self.console.wait_log(lambda l: l == "Request for a set of numbers 1 was received")
            # Meanwhile another caller is answered at once, not held behind the connect.
            asked = time.monotonic()
            self.assertEqual(not_placed(BUSY, "Already connected."), raw_http(self.http_port, get(b"/make_call=2"))[0])
            self.assertLess(time.monotonic() - asked, 1.0)
            caller.join(DEADLINE)
            line = "No connect to 127.0.0.1:%d within 2000 ms" % port
            self.assertEqual(not_placed(UNREACHABLE, line), first[0][0])
            self.assertGreater(first[0][1] - started, 1.9)
            self.assertLess(first[0][1] - started, 2.0 + DEADLINE / 3)
            self.assertEqual({"Request for a set of numbers 1 was received", "Request for a set of numbers 2 was received",
                              "Already connected.", line}, set(self.log_after_startup(4)))
        finally:
            for s in fillers + [listener]:
                s.close()


class StartUp(BridgeCase):
    def status_and_log(self):
        return self.console.out.snapshot()[0], self.console.log()

    def test_settings_read_at_start(self):
        port = free_port()
        # Options.ini text, expected start-up lines (after the server line)
        rows = [
            ("[HTTP]\r\nPort=0x%X\r\n" % port, startup_lines(port)[1:]),
            ("[HTTP]\r\nPort=$%x\r\n" % port, startup_lines(port)[1:]),
            ("[http]\r\nport = %d\r\n[Telnet]\r\nDelay=-1\r\n" % port, startup_lines(port, delay=4294967295)[1:]),
            ("[HTTP]\r\nPort=%d\r\n[Telnet]\r\nHost=\r\nPort=-7\r\nDelay=0x10\r\n" % port,
             startup_lines(port, host="", telnet_port=-7, delay=16)[1:]),
            ("[HTTP]\r\nPort=%d\r\n[Telnet]\r\nHost=localhost\r\nPort=abc\r\nDelay=\r\n" % port,
             startup_lines(port, host="localhost")[1:]),
        ]
        # What does not convert is said before the server starts.
        notes = {4: ["[Telnet] Port=abc is not a number: 50600 is used"]}
        for row, (ini, expected) in enumerate(rows):
            with self.subTest(ini=ini):
                self.start_console(ini=ini, http_port=port)
                self.console.wait_started(len(notes.get(row, [])) + START_LINES)
                status, log = self.status_and_log()
                self.assertEqual("How to use: GET http://ip_or_domain:%d/make_call=+79998877666" % port, status)
                self.assertEqual(notes.get(row, []) + ["WEB server start on %d port" % port] + expected, log)
                rc, _ = self.console.terminate()
                self.assertEqual(0, rc)
                self.console = None

    def test_http_port_defaults_to_8080(self):
        # Whether 8080 is free on this machine or not, the status line names it.
        for ini in (False, "[HTTP]\r\nPort=abc\r\n", "[HTTP]\r\nPort=\r\n", "[HTTP]\r\nPort=0x1F90\r\n"):
            with self.subTest(ini=ini):
                if ini is False and os.path.exists(os.path.join(self.tmp.path, "Options.ini")):
                    os.remove(os.path.join(self.tmp.path, "Options.ini"))
                self.start_console(ini=ini, http_port=8080, started=False)
                self.console.out.wait_count(2)
                status = self.console.out.snapshot()[0]
                self.assertEqual("How to use: GET http://ip_or_domain:8080/make_call=+79998877666", status)
                first = self.console.out.wait_for(lambda l: l.startswith(("WEB server", "[HTTP] Port=8080 is in use")))
                self.assertIn(self.console.out.snapshot()[first],
                              ("WEB server start on 8080 port",
                               "[HTTP] Port=8080 is in use by another program: the WEB server is not started",
                               "[HTTP] Port=8080 is in use: Quorvel is already running there"))
                self.console.terminate()
                self.console = None

    def test_defaults_without_options_ini(self):
        # The full default line set needs 8080 free; the Telnet default is checked by a call.
        if not port_free(8080):
            self.skipTest("port 8080 is in use on this machine")
        self.start_console(ini=False, http_port=8080)
        self.assertEqual(startup_lines(8080), self.console.log())
        if port_free(50600):
            self.assertEqual(not_placed(UNREACHABLE, "server not responding"), raw_http(8080, get(b"/make_call=5"))[0])
            self.console.wait_log(lambda l: l == "server not responding")

    def test_options_ini_elsewhere_than_the_working_directory_is_not_read(self):
        other = TempDir()
        try:
            port = free_port()
            write_ini(other.path, options(port, 1234, 7))
            self.start_console(ini=False, http_port=8080, started=False)
            self.console.out.wait_count(3)
            self.assertEqual("How to use: GET http://ip_or_domain:8080/make_call=+79998877666",
                             self.console.out.snapshot()[0])
            self.assertEqual("No settings file %s: the defaults are used"
                             % shown_path(os.path.join(self.tmp.path, "Options.ini")), self.console.settings_line())
            if self.console.log()[0].startswith("WEB server start"):
                self.console.out.wait_count(2 + START_LINES)
                self.assertEqual(startup_lines(8080), self.console.log())
        finally:
            other.cleanup()

    def test_a_server_that_cannot_listen_ends_the_program_with_its_reason(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            taken = holder.getsockname()[1]
            port = free_port()
            # Options.ini lines, the line that ends the log
            rows = [
                ("[HTTP]\r\nPort=%d\r\n" % taken,
                 "[HTTP] Port=%d is in use by another program: the WEB server is not started" % taken),
                ("[HTTP]\r\nPort=%d\r\n" % (65536 + port),
                 "[HTTP] Port=%d is not a port number (1 to 65535): the WEB server is not started" % (65536 + port)),
                ("[HTTP]\r\nPort=%d\r\nBind=localhost\r\n" % port,
                 "[HTTP] Bind=localhost is not an IP address or a list of them: the WEB server is not started"),
            ]
            for ini, reason in rows:
                with self.subTest(ini=ini):
                    write_ini(self.tmp.path, ini)
                    console = Console(self.tmp.path)
                    self.assertEqual(1, console.wait_exit())
                    lines = console.out.snapshot()
                    self.assertEqual("Settings read from " + shown_path(os.path.join(self.tmp.path, "Options.ini")),
                                     lines[1])
                    # The log's last line is the reason, and the status line says it too.
                    self.assertEqual([reason], lines[2:])
                    self.assertEqual([], console.err.snapshot())
                    self.assertTrue(port_free(port), "something listens on port %d" % port)

    def test_a_second_start_on_the_same_port_says_quorvel_runs_there(self):
        self.start_console()
        second = Console(self.tmp.path)
        self.assertEqual(1, second.wait_exit())
        self.assertEqual(["[HTTP] Port=%d is in use: Quorvel is already running there" % self.http_port],
                         second.log())
        # The first one goes on serving.
        self.assertEqual(USAGE_ANSWER, raw_http(self.http_port, get(b"/"))[0])

    def test_the_settings_file_read_is_named_and_its_mistakes_are_said(self):
        port = free_port()
        name = os.path.join(self.tmp.path, "Options.ini")
        write_ini(self.tmp.path, "[HTPP]\r\nPort=1\r\n[HTTP]\r\nPort=%d\r\nBnid=127.0.0.1\r\n"
                                 "ThreadIdleTime=100 ; ms\r\nRequestTimeout=-5\r\n[Telnet]\r\nDelay=2OO\r\nBind=x\r\n" % port)
        self.start_console(ini=False, http_port=port)
        self.console.wait_started(6 + START_LINES)
        self.assertEqual("Settings read from " + shown_path(name), self.console.settings_line())
        self.assertEqual([
            "[Telnet] Delay=2OO is not a number: 200 is used",
            "[HTTP] ThreadIdleTime=100 ; ms is not a number: 30000 is used (a comment must be on a line of its own)",
            "[HTTP] RequestTimeout=-5 is below 0: 10000 is used",
            "[HTPP] is not a section Quorvel knows: its keys are ignored (Port is a key of [HTTP])",
            "[HTTP] Bnid= is not a key Quorvel knows: it is ignored",
            "[Telnet] Bind= is not a key Quorvel knows: it is ignored (Bind is a key of [HTTP])",
        ], self.console.log()[:6])
        self.assertEqual(startup_lines(port), self.console.log()[6:])

    def test_a_missing_settings_file_is_named_with_the_defaults_used(self):
        with open(os.path.join(self.tmp.path, "Options.ini.txt"), "w") as f:
            f.write("[HTTP]\nPort=1\n")
        self.start_console(ini=False, http_port=8080, started=False)
        name = shown_path(os.path.join(self.tmp.path, "Options.ini"))
        self.assertEqual("No settings file %s: the defaults are used (%s.txt is not read: its name ends in .txt)"
                         % (name, name), self.console.settings_line())
        self.console.terminate()
        self.console = None

    def test_settings_that_cannot_be_read_never_give_an_open_server(self):
        port = free_port()
        safe = "[HTTP]\r\nPort=%d\r\nBind=127.0.0.2\r\nUser=crm\r\nPassword=x\r\n" % port
        utf16 = [("utf-16-le", b"\xff\xfe"), ("utf-16-be", b"\xfe\xff")]
        for codec, bom in utf16:
            with self.subTest(codec=codec):
                with open(os.path.join(self.tmp.path, "Options.ini"), "wb") as f:
                    f.write(bom + safe.encode(codec))
                self.start_console(ini=False, http_port=port)
                self.console.wait_log(lambda l: l == "WEB server listens on 127.0.0.2 only")
                self.console.wait_log(lambda l: l == "Call requests need the configured user name and password")
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=DEADLINE).close()
                self.console.end_cleanly(self)
                self.console = None
        if EMULATOR:
            # The system's own reader takes such a file as far as it goes, settings included.
            return
        # Cut short half-way through a character: no longer UTF-16 at all.
        with open(os.path.join(self.tmp.path, "Options.ini"), "wb") as f:
            f.write(b"\xff\xfe" + safe.encode("utf-16-le") + b"x")
        console = Console(self.tmp.path)
        self.assertEqual(1, console.wait_exit())
        self.assertRegex(console.out.snapshot()[1],
                         r"^Settings file .*Options\.ini cannot be read \(.*UTF-16.*\): the WEB server is not started$")
        self.assertTrue(port_free(port))

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0 and not EMULATOR,
                         "needs root to run the program as another user")
    def test_a_settings_file_the_user_may_not_read_starts_nothing(self):
        import pwd
        nobody = pwd.getpwnam("nobody")
        port = free_port()
        write_ini(self.tmp.path, "[HTTP]\r\nPort=%d\r\nBind=127.0.0.2\r\n" % port)
        os.chmod(self.tmp.path, 0o755)
        os.chmod(os.path.join(self.tmp.path, "Options.ini"), 0o600)

        def as_nobody():
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)

        # A copy the other user can reach: the build tree may sit under a folder only its
        # owner may enter (a clone in a private temporary folder).
        program = os.path.join(self.tmp.path, "bin", os.path.basename(CONSOLE))
        os.makedirs(os.path.dirname(program), mode=0o755)
        shutil.copy2(CONSOLE, program)
        os.chmod(program, 0o755)
        proc = subprocess.run([program], cwd=self.tmp.path, preexec_fn=as_nobody, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=DEADLINE)
        self.assertEqual(1, proc.returncode)
        lines = proc.stdout.decode("latin-1").splitlines()
        self.assertEqual("Settings file %s cannot be read (Permission denied): the WEB server is not started"
                         % os.path.join(self.tmp.path, "Options.ini"), lines[1])
        self.assertEqual(2, len(lines), lines)
        self.assertTrue(port_free(port))


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
