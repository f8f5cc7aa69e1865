"""The bridge end to end: the real quorvel-console in a temporary working
directory with its own Options.ini, the stand-in softphone, raw HTTP, curl
and http.client as clients."""

import http.client
import os
import shutil
import socket
import subprocess
import threading
import time
import unittest

from harness import (Console, Softphone, TempDir, options, raw_http, wait_until, write_ini, START_LINES, anyone_can_dial,
                     free_port, not_placed, BUSY, LOST, UNREACHABLE, DEADLINE)

SERVER = b"Server: Quorvel/1.0\r\n"
CALL_ANSWER = (b"HTTP/1.1 200 OK\r\n" + SERVER + b"Content-Type: text/html\r\nContent-Length: 41\r\n\r\n"
               b"Request for a set of numbers was received")
USAGE_ANSWER = (b"HTTP/1.1 200 OK\r\n" + SERVER + b"Content-Type: text/html\r\nContent-Length: 37\r\n\r\n"
                b"How to use: GET /make_call=9876543210")
# What the server writes when the handler leaves the response alone.
DEFAULT_ANSWER = b"HTTP/1.1 200 OK\r\n" + SERVER + b"Content-Type: text/html\r\n\r\n"
INVALID_ANSWER = (b"HTTP/1.1 400 Bad Request\r\n" + SERVER + b"Content-Type: text/plain\r\n"
                  b"Content-Length: 24\r\n\r\nInvalid telephone number")


def get(path):
    return b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def startup_lines(http_port, host="127.0.0.1", telnet_port=50600, delay=200):
    return ["WEB server start on %d port" % http_port, "Telnet host: " + host,
            "Telnet port: %d" % telnet_port, "Telnet delay: %d" % delay, anyone_can_dial(http_port)]


class BridgeCase(unittest.TestCase):
    """A temp dir, optionally a softphone, and a console started on demand."""

    def setUp(self):
        self.tmp = TempDir()
        self.phone = None
        self.console = None

    def tearDown(self):
        if self.console:
            self.console.end_cleanly(self)
        if self.phone:
            self.phone.stop()
        self.tmp.cleanup()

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
            (b"/make_call=1%262", "1%262"),        # no decoding: the "&" stays escaped
            (b"/make_call=\xe9\xa0", "\xe9\xa0"),  # 8-bit text goes out unchanged
            (b"/", None),
            (b"/index.html", None),
            (b"/make_call", None),
        ]
        for path, number in rows:
            with self.subTest(path=path):
                if number is None:
                    self.assertEqual(USAGE_ANSWER, raw_http(self.http_port, get(path))[0])
                    continue
                answer, session = self.call(path)
                self.assertEqual(CALL_ANSWER, answer)
                self.assertEqual(["HookOn", "SetNumber " + number, "HookOff", "exit"], session)
                self.assertIn("Request for a set of numbers %s was received" % number, self.console.log())
        self.assertFalse([l for l in self.log_after_startup()
                          if not l.startswith("Request for a set of numbers ") and l != "Already connected."])

    def call(self, path):
        """Places a call once the client has let go of the previous session.

        The softphone ends a session after "exit"; the bridge notices that a moment later,
        and a call in between is logged as "Already connected." (which is right, but not
        what these rows are about), so such a call is repeated."""
        for _ in range(100):
            sessions = len(self.phone.records("connect"))
            busy = self.console.log().count("Already connected.")
            answer, _ = raw_http(self.http_port, get(path))
            wait_until(lambda: len(self.phone.records("connect")) > sessions
                       or self.console.log().count("Already connected.") > busy, what="the call's outcome")
            if len(self.phone.records("connect")) > sessions:
                self.sessions_closed(sessions + 1)
                return answer, [r["text"] for r in self.phone.records("line") if r["session"] == sessions + 1]
            time.sleep(0.05)
        raise AssertionError("the client never let go of its session")

    def test_empty_number_sends_set_number_with_its_blank(self):
        self.start_phone()
        self.start_console(delay=0)
        self.assertEqual(CALL_ANSWER, raw_http(self.http_port, get(b"/make_call="))[0])
        self.sessions_closed(1)
        self.assertEqual(b"SetNumber \r\n", bytes.fromhex(self.phone.records("line")[1]["raw"]))
        self.assertEqual(["Request for a set of numbers  was received"], self.log_after_startup(1))

    def test_post_and_head_get_the_default_answer_and_place_no_call(self):
        self.start_phone()
        self.start_console(delay=0)
        post = b"POST /make_call=5 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
        head = b"HEAD /make_call=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
        for request in (post, head):
            with self.subTest(request=request[:4]):
                self.assertEqual(DEFAULT_ANSWER, raw_http(self.http_port, request)[0])
        # The bridge takes no bodies: one announced is answered before any of it is read.
        body = b"<HTML><BODY><B>413 Request Entity To Long</B></BODY></HTML>\r\n"
        self.assertEqual(b"HTTP/1.1 413 Request Entity To Long\r\nConnection: close\r\n" + SERVER +
                         b"Content-Type: text/html\r\nContent-Length: %d\r\n\r\n" % len(body) + body,
                         raw_http(self.http_port, post.replace(b"Length: 0\r\n\r\n", b"Length: 3\r\n\r\na=1"))[0])
        # A usage request afterwards proves the server is idle, not still busy with a call.
        self.assertEqual(USAGE_ANSWER, raw_http(self.http_port, get(b"/"))[0])
        self.assertEqual([], self.phone.records("connect"))
        self.assertEqual([], self.log_after_startup(0))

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
        self.assertEqual(b"Request for a set of numbers was received", resp.read())
        conn.close()
        self.sessions_closed(1)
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

    def test_second_call_while_the_session_is_held_open(self):
        self.start_phone("--hold", "5")
        self.start_console(delay=0)
        self.assertEqual(CALL_ANSWER, raw_http(self.http_port, get(b"/make_call=1"))[0])
        self.assertEqual(not_placed(BUSY, "Already connected."), raw_http(self.http_port, get(b"/make_call=2"))[0])
        self.console.wait_log(lambda l: l == "Already connected.")
        self.assertEqual(["Request for a set of numbers 1 was received",
                          "Request for a set of numbers 2 was received", "Already connected."], self.log_after_startup(3))
        self.assertEqual(1, len(self.phone.records("connect")))
        wait_until(lambda: len(self.phone.lines()) >= 4, what="the first call's lines")
        self.assertEqual(["HookOn", "SetNumber 1", "HookOff", "exit"], self.phone.lines())

    def test_call_after_a_held_session_ended_goes_through(self):
        self.start_phone("--hold", "0.5")
        self.start_console(delay=0)
        raw_http(self.http_port, get(b"/make_call=1"))
        self.sessions_closed(1)
        self.assertEqual(CALL_ANSWER, raw_http(self.http_port, get(b"/make_call=2"))[0])
        self.sessions_closed(2)
        self.assertEqual(["SetNumber 1", "SetNumber 2"], [l for l in self.phone.lines() if l.startswith("Set")])

    def test_call_after_a_session_ended_by_a_reset_goes_through(self):
        # A softphone that aborts the session after "exit" must not leave the client
        # "connected" for good: the next calls would all be refused as "Already connected.".
        self.start_phone("--reset-on-exit")
        self.start_console(delay=0)
        for n in (1, 2, 3):
            with self.subTest(call=n):
                answer, session = CallRequests.call(self, b"/make_call=%d" % n)
                self.assertEqual(CALL_ANSWER, answer)
                self.assertEqual(["HookOn", "SetNumber %d" % n, "HookOff", "exit"], session)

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
        for ini, expected in rows:
            with self.subTest(ini=ini):
                self.start_console(ini=ini, http_port=port)
                status, log = self.status_and_log()
                self.assertEqual("How to use: GET http://ip_or_domain:%d/make_call=+79998877666" % port, status)
                self.assertEqual(["WEB server start on %d port" % port] + expected, log)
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
                first = self.console.log()[0]
                self.assertIn(first, ("WEB server start on 8080 port",
                                      "Could not bind socket. Address and port are already in use."))
                rc, _ = self.console.terminate()
                self.assertEqual(0, rc)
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
            self.console.out.wait_count(2)
            self.assertEqual("How to use: GET http://ip_or_domain:8080/make_call=+79998877666",
                             self.console.out.snapshot()[0])
            if self.console.log()[0].startswith("WEB server start"):
                self.console.out.wait_count(1 + START_LINES)
                self.assertEqual(startup_lines(8080), self.console.log())
        finally:
            other.cleanup()

    def test_http_port_taken(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", 0))
            holder.listen(1)
            port = holder.getsockname()[1]
            self.start_console(ini=options(port, free_port()), http_port=port, started=False)
            self.console.wait_log(lambda l: True, "the start-up line")
            # The program keeps running without a server, and logs nothing more.
            time.sleep(0.5)
            self.assertIsNone(self.console.proc.poll())
            rc, _ = self.console.terminate()
            self.console_lines = self.console.out.snapshot()
            self.console = None
        self.assertEqual(0, rc)
        self.assertEqual(["How to use: GET http://ip_or_domain:%d/make_call=+79998877666" % port,
                          "Could not bind socket. Address and port are already in use."], self.console_lines)

    def test_http_port_out_of_range_starts_no_server(self):
        port = free_port()
        self.start_console(ini=options(65536 + port, free_port()), http_port=port, started=False)
        self.console.wait_log(lambda l: True, "the start-up line")
        time.sleep(0.3)
        self.assertEqual(["HTTP port %d is invalid: the WEB server is not started" % (65536 + port)],
                         self.console.log())
        self.assertTrue(port_free(port), "something listens on the port cut to 16 bits")


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("0.0.0.0", port))
            return True
        except OSError:
            return False


if __name__ == "__main__":
    unittest.main()
