"""Hostile and broken HTTP clients against the real quorvel-console: clients
that disconnect before the answer, reset in the middle of a request, send byte
by byte with pauses, or open hundreds of connections and send nothing. Other
clients keep being answered, calls keep reaching the softphone, and the
process is back to its idle thread count once the hostile clients are gone."""

import os
import socket
import struct
import subprocess
import threading
import time
import unittest

from harness import (START_LINES, BridgeTestCase, ClosedUnanswered, Console, free_port, options, raw_http,
                     read_to_close, trickle_http, wait_until, write_ini, DEADLINE, EMULATOR, CALL_ANSWER, USAGE_ANSWER)



def get(path):
    return b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def reset(sock):
    """Closes with a reset instead of an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class HostileClients(BridgeTestCase):
    def setUp(self):
        super().setUp()
        self.http_port = free_port()
        write_ini(self.tmp.path, options(self.http_port, self.phone.port, 0))
        self.console = Console(self.tmp.path)
        self.console.wait_started()
        self.idle_threads = thread_count(self.console.proc.pid)

    def wait_idle(self):
        wait_until(lambda: thread_count(self.console.proc.pid) <= self.idle_threads,
                   what="the threads to come back to %d" % self.idle_threads)

    def call_goes_through(self, number):
        """A call by a well-behaved client reaches the softphone."""
        sessions = len(self.phone.records("close"))
        self.assertEqual(CALL_ANSWER, raw_http(self.http_port, get(b"/make_call=%d" % number))[0])
        wait_until(lambda: len(self.phone.records("close")) > sessions, what="call %d's session to end" % number)
        self.assertIn("SetNumber %d" % number, self.phone.lines())

    def test_client_gone_before_the_answer_still_places_the_call(self):
        self.console.terminate()
        # A pause long enough that the client is gone well before the answer is written.
        write_ini(self.tmp.path, options(self.http_port, self.phone.port, 300))
        self.console = Console(self.tmp.path)
        self.console.wait_started()
        for close in (lambda s: s.close(), reset):
            with self.subTest(close=close):
                sessions = len(self.phone.records("close"))
                s = socket.create_connection(("127.0.0.1", self.http_port))
                s.sendall(get(b"/make_call=7"))
                wait_until(lambda: "HookOn" in [r["text"] for r in self.phone.records("line")
                                                if r["session"] == sessions + 1], what="the call to start")
                close(s)
                # Others are answered meanwhile; the call itself runs to its end.
                self.assertEqual(USAGE_ANSWER, raw_http(self.http_port, get(b"/"))[0])
                wait_until(lambda: len(self.phone.records("close")) > sessions, what="the call's session to end")
                self.assertEqual(["HookOn", "SetNumber 7", "HookOff", "exit"],
                                 [r["text"] for r in self.phone.records("line") if r["session"] == sessions + 1])
        self.assertEqual(["Request for a set of numbers 7 was received"] * 2, self.console.log()[START_LINES:])
        self.call_goes_through(8)

    @unittest.skipIf(EMULATOR, "Wine reports a peer's reset as an orderly close")
    def test_reset_in_the_middle_of_a_request(self):
        pieces = [b"GE", b"GET /make_call=5 HT", b"GET /make_call=5 HTTP/1.1\r\nHost: 127",
                  b"POST /x HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc"]
        for piece in pieces:
            with self.subTest(piece=piece):
                s = socket.create_connection(("127.0.0.1", self.http_port))
                s.sendall(piece)
                time.sleep(0.05)
                reset(s)
                self.assertEqual(USAGE_ANSWER, raw_http(self.http_port, get(b"/"))[0])
        self.wait_idle()
        # Nothing was dialled or logged for the broken requests, but for the body refused
        # unread.
        self.assertEqual([], self.phone.records("connect"))
        self.assertEqual(["Request body (none is taken) from 127.0.0.1 answered 413"],
                         self.console.log()[START_LINES:])
        self.call_goes_through(9)

    def test_clients_that_reset_before_they_are_accepted(self):
        # A connection reset while it waits in the listen queue makes its accept fail;
        # that must cost the one client only, never the listener.
        for _ in range(300):
            s = socket.create_connection(("127.0.0.1", self.http_port))
            reset(s)
        for n in range(3):
            self.assertEqual(USAGE_ANSWER, raw_http(self.http_port, get(b"/"))[0], self.console.log())
        self.wait_idle()
        self.call_goes_through(14)

    def test_byte_by_byte_with_pauses(self):
        answers = {}

        def trickle(name, request):
            answers[name] = trickle_http(self.http_port, request, 0.02, timeout=DEADLINE * 2)

        slow = [threading.Thread(target=trickle, args=("call", get(b"/make_call=11"))),
                threading.Thread(target=trickle, args=("usage", get(b"/index.html")))]
        for t in slow:
            t.start()
        # While they trickle, a quick client is answered at once, and a quick call goes through.
        self.assertEqual(USAGE_ANSWER, raw_http(self.http_port, get(b"/"))[0])
        self.call_goes_through(10)
        for t in slow:
            t.join(DEADLINE * 3)
        self.assertEqual({"call": CALL_ANSWER, "usage": USAGE_ANSWER}, answers)
        wait_until(lambda: "SetNumber 11" in self.phone.lines(), what="the trickled call")
        self.wait_idle()

    def test_hundreds_of_silent_connections(self):
        # Long enough a deadline that none of them is dropped for its silence meanwhile.
        self.console.terminate()
        write_ini(self.tmp.path, options(self.http_port, self.phone.port, 0).replace(
            "[Telnet]", "RequestTimeout=120000\r\n[Telnet]"))
        self.console = Console(self.tmp.path)
        self.console.wait_started()
        silent = []
        try:
            while len(silent) < 228:
                silent.append(socket.create_connection(("127.0.0.1", self.http_port), timeout=DEADLINE))
            # Past the bound for one address, further silent ones are closed at once, without
            # an answer, and none of those kept costs a thread while it says nothing. Two
            # listeners accept at once, so which 128 are kept need not follow the connects.
            closed = ClosedUnanswered(silent)

            wait_until(lambda: closed.count() >= 100, what="the connections past the bound to be closed")
            time.sleep(0.5)
            self.assertEqual(100, closed.count())
            self.assertLessEqual(thread_count(self.console.proc.pid), self.idle_threads + 2)
            # Clients from another address are still served.
            for n in range(3):
                with socket.create_connection(("127.0.0.1", self.http_port), timeout=DEADLINE,
                                              source_address=("127.0.0.2", 0)) as s:
                    s.sendall(get(b"/"))
                    self.assertEqual(USAGE_ANSWER, read_to_close(s))
        finally:
            for s in silent:
                s.close()
        self.wait_idle()
        # Once they are gone, that address is served again.
        self.call_goes_through(12)
        self.assertEqual(["128 unfinished requests from 127.0.0.1: further connections from there are closed",
                          "Request for a set of numbers 12 was received"], self.console.log()[START_LINES:])
        self.call_goes_through(13)


    def test_an_overlong_request_line_or_header_block_is_answered_and_logged_once(self):
        number = b"7" * 9000
        for _ in range(3):
            answer, _ = raw_http(self.http_port, b"GET /make_call=" + number + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            self.assertEqual(b"HTTP/1.1 414 URI Too Long\r\nServer: Quorvel/1.0\r\nContent-Type: text/plain\r\n"
                             b"Content-Length: 21\r\n\r\nRequest line too long", answer)
        curl = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "X-Big: " + "h" * 70000,
                               "http://127.0.0.1:%d/" % self.http_port], capture_output=True, text=True,
                              timeout=DEADLINE)
        self.assertEqual("431", curl.stdout)
        wait_until(lambda: len(self.console.log()) >= START_LINES + 2, what="the refusals' log lines")
        self.assertEqual(["Request line longer than 8192 bytes from 127.0.0.1 answered 414",
                          "Request headers past their limits (8192 bytes a line, 65536 bytes, 100 lines) "
                          "from 127.0.0.1 answered 431"], self.console.log()[START_LINES:])
        self.assertEqual([], self.phone.records("connect"))


if __name__ == "__main__":
    unittest.main()
