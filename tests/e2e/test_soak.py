"""Soak: about a minute of mixed traffic against the real quorvel-console and
the stand-in softphone - call requests with and without the right
credentials, usage requests, and hostile clients (gone before the answer,
reset mid-request, byte by byte, bursts of silent connections, malformed and
oversized requests, unsafe numbers). Afterwards resident memory and thread
count are back near their idle values, every call request either reached the
softphone or was logged with its reason, and SIGTERM ends the process with
exit code 0 and nothing on standard error (where a leak report would go).

QV_SOAK_SECONDS sets the length (60 by default)."""

import base64
import itertools
import os
import random
import socket
import struct
import threading
import time
import unittest

from harness import (Console, Softphone, TempDir, free_port, raw_http, read_to_close, trickle_http, wait_until,
                     write_ini, DEADLINE)

SECONDS = float(os.environ.get("QV_SOAK_SECONDS", "60"))
USER, PASSWORD = "soak", "pw:soak"
GOOD = b"Authorization: Basic " + base64.b64encode((USER + ":" + PASSWORD).encode()) + b"\r\n"
WRONG = b"Authorization: Basic " + base64.b64encode(b"soak:nope") + b"\r\n"
CALL_ANSWER = (b"HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\nContent-Length: 41\r\n\r\n"
               b"Request for a set of numbers was received")
USAGE_ANSWER = (b"HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\nContent-Length: 37\r\n\r\n"
                b"How to use: GET /make_call=9876543210")
# Lines that end a call that did not reach the softphone.
REASONS = ("Already connected.", "server not responding", "No connect to ", "Connection Closed Gracefully.",
           "Socket Error # ", "Softphone ", "Refused a ")
# How the answer to a call not placed begins: it quotes one of them.
NOT_PLACED = tuple(b"Call not placed: " + r.encode() for r in REASONS if r != "Refused a ")


def request(path, auth=b""):
    return b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + b"\r\n"


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class Soak(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.phone = Softphone(self.tmp.path)
        self.http_port = free_port()
        # Finished request threads end 250 ms after their last request, so that the thread
        # count settles at its idle figure.
        write_ini(self.tmp.path, "[HTTP]\r\nPort=%d\r\nUser=%s\r\nPassword=%s\r\nThreadIdleTime=250\r\n"
                  "[Telnet]\r\nPort=%d\r\nDelay=5\r\n" % (self.http_port, USER, PASSWORD, self.phone.port))
        # A small quarantine, so that memory freed under the address checker is reused
        # soon enough for the resident size to mean something.
        saved = os.environ.get("ASAN_OPTIONS")
        os.environ["ASAN_OPTIONS"] = (saved + ":" if saved else "") + "quarantine_size_mb=4"
        try:
            self.console = Console(self.tmp.path)
        finally:
            if saved is None:
                del os.environ["ASAN_OPTIONS"]
            else:
                os.environ["ASAN_OPTIONS"] = saved
        self.console.wait_log(lambda l: l == "Call requests need the configured user name and password")
        self.pid = self.console.proc.pid
        self.numbers = itertools.count(1000)
        self.lock = threading.Lock()  # guards the lists below
        self.calls = []       # numbers of call requests the server took in
        self.placed = []      # numbers whose answer said the call was placed
        self.not_placed = []  # numbers whose answer said it was not, and why
        self.refused = 0      # requests refused with a log line (credentials, unsafe numbers)
        self.failures = []    # what a well-behaved client did not get as expected

    def tearDown(self):
        if self.console.proc.poll() is None:
            self.console.terminate()
        self.phone.stop()
        self.tmp.cleanup()

    # ---- traffic ---------------------------------------------------------------------
    def expect(self, what, answer, wanted):
        if answer != wanted:
            with self.lock:
                self.failures.append((what, answer[:200]))

    def expect_call(self, n, answer):
        """A call's answer says it was placed, or why not: with the line that was logged."""
        head, _, body = answer.partition(b"\r\n\r\n")
        with self.lock:
            if answer == CALL_ANSWER:
                self.placed.append(str(n))
            elif head.startswith((b"HTTP/1.1 409 ", b"HTTP/1.1 502 ", b"HTTP/1.1 503 ")) and \
                    body.startswith(NOT_PLACED):
                self.not_placed.append(str(n))
            else:
                self.failures.append(("call %s" % n, answer[:200]))

    def call(self):
        # A little room between calls, so that a fair share finds the session free.
        time.sleep(random.random() * 0.03)
        n = next(self.numbers)
        with self.lock:
            self.calls.append(n)
        self.expect_call(n, raw_http(self.http_port, request(b"/make_call=%d" % n, GOOD))[0])

    def usage(self):
        self.expect("usage", raw_http(self.http_port, request(b"/index.html"))[0], USAGE_ANSWER)

    def refused_call(self):
        auth, path = random.choice([(b"", b"/make_call=1"), (WRONG, b"/make_call=2"),
                                    (GOOD, b"/make_call=3&HookOn"), (GOOD, b"/make_call=4\x7f")])
        if auth == GOOD:
            answer = raw_http(self.http_port, request(path, auth))[0]
        else:
            # Guessing from an address of its own: its lock-outs must not touch the calls.
            with socket.create_connection(("127.0.0.1", self.http_port), timeout=DEADLINE,
                                          source_address=("127.0.0.2", 0)) as s:
                s.sendall(request(path, auth))
                answer = read_to_close(s)
        # Turned away while locked out: answered without a log line of its own.
        if answer.startswith(b"HTTP/1.1 429 "):
            return
        with self.lock:
            self.refused += 1
        if not answer.startswith((b"HTTP/1.1 401 ", b"HTTP/1.1 400 ")):
            self.expect("refusal", answer, b"a 401 or 400 answer")

    def escaped_call(self):
        # Not decoded: "%0d" is three ordinary characters, and the call goes out.
        n = b"%d%%0d" % next(self.numbers)
        with self.lock:
            self.calls.append(n)
        self.expect_call(n.decode(), raw_http(self.http_port, request(b"/make_call=" + n, GOOD))[0])

    def gone_before_answer(self):
        n = next(self.numbers)
        with self.lock:
            self.calls.append(n)
        with socket.create_connection(("127.0.0.1", self.http_port), timeout=DEADLINE) as s:
            s.sendall(request(b"/make_call=%d" % n, GOOD))

    def reset_mid_request(self):
        s = socket.create_connection(("127.0.0.1", self.http_port), timeout=DEADLINE)
        s.sendall(random.choice([b"GET /make_ca", b"GET / HTTP/1.1\r\nHost: x", b"POST / HTTP/1.1\r\n\r\nab"]))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()

    def byte_by_byte(self):
        self.expect("byte by byte", trickle_http(self.http_port, request(b"/slow"), 0.005), USAGE_ANSWER)

    def silent_burst(self):
        held = []
        try:
            for _ in range(40):
                held.append(socket.create_connection(("127.0.0.1", self.http_port), timeout=DEADLINE))
            time.sleep(0.5)
        finally:
            for s in held:
                s.close()

    def malformed(self):
        data = random.choice([b"\x00\x01\x02\r\n\r\n", b"GET\r\n\r\n", b"\r\n",
                              b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n",
                              b"GET / HTTP/1.1\r\n" + b"X: y\r\n" * 200 + b"\r\n",
                              b"GET /make_call=5 HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n",
                              b"GET /make_call=5 HTTP/1.1\r\nAuthorization: Basic ***\r\n\r\n",
                              b"POST /make_call=5 HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n",
                              b"DELETE /make_call=5 HTTP/1.1\r\n\r\n"])
        try:
            raw_http(self.http_port, data)
        except OSError:
            pass  # a dropped connection is an answer too

    def run_for(self, seconds, actions):
        end = time.monotonic() + seconds
        errors = []

        def worker(choices):
            try:
                while time.monotonic() < end:
                    random.choice(choices)()
            except Exception as e:  # a well-behaved client's failure is the test's failure
                errors.append(repr(e))

        workers = [threading.Thread(target=worker, args=(a,)) for a in actions]
        for w in workers:
            w.start()
        for w in workers:
            w.join(seconds + 120)
        self.assertEqual([], errors, "exit %r, stderr %r, log tail %r" % (self.console.proc.poll(), self.console.err.snapshot()[:60], self.console.log()[-5:]))

    def settle(self):
        """Waits until nothing is in flight: every session ended, the thread count steady."""
        wait_until(lambda: len(self.phone.records("connect")) == len(self.phone.records("close")),
                   what="the softphone sessions to end")
        last = [None, time.monotonic()]

        def steady():
            n = thread_count(self.pid)
            if n != last[0]:
                last[:] = [n, time.monotonic()]
            return time.monotonic() - last[1] > 1.0

        wait_until(steady, 60, "the thread count to settle")

    # ---- the test --------------------------------------------------------------------
    def test_mixed_traffic(self):
        # Warm-up, so that the idle values include what the first requests allocate for good.
        self.run_for(3, [[self.call], [self.usage], [self.call, self.usage, self.refused_call]])
        self.settle()
        idle_threads, idle_rss = thread_count(self.pid), rss_kib(self.pid)

        hostile = [self.gone_before_answer, self.reset_mid_request, self.byte_by_byte, self.malformed,
                   self.refused_call]
        self.run_for(SECONDS, [[self.call], [self.call], [self.call, self.usage], [self.usage],
                               hostile, hostile, [self.silent_burst, self.byte_by_byte, self.escaped_call]])
        self.settle()
        self.assertEqual([], self.failures)

        # Near idle: every thread of the load has ended; memory within a generous margin.
        self.assertLessEqual(thread_count(self.pid), idle_threads)
        rss = rss_kib(self.pid)
        self.assertLess(rss, idle_rss * 1.5 + 64 * 1024, "resident KiB: idle %d, after %d" % (idle_rss, rss))

        # Every call request the server took in reached the softphone or was logged with
        # its reason: one line for each that did not get through.
        wait_until(lambda: sum(l.startswith("Request for a set of numbers ") for l in self.console.log())
                   >= len(self.calls), what="the calls' log lines")
        log = self.console.log()
        received = [l for l in log if l.startswith("Request for a set of numbers ")]
        reasons = [l for l in log if l.startswith(REASONS)]
        refusals = [l for l in reasons if l.startswith("Refused a ")]
        sessions = {}
        for r in self.phone.records("line"):
            sessions.setdefault(r["session"], []).append(r["text"])
        reached = [lines[1][len("SetNumber "):] for lines in sessions.values()]
        for lines in sessions.values():
            self.assertEqual(["HookOn", "SetNumber", "HookOff", "exit"], [l.split(" ")[0] for l in lines])
        self.assertEqual(len(self.calls), len(received))
        self.assertEqual(self.refused, len(refusals))
        # A session that got all four lines may still be logged once more, when a busy
        # softphone is slow to end it and the bound after "exit" closes it: no call may be
        # lost, but one may be both dialled and logged.
        self.assertLessEqual(len(received), len(reached) + len(reasons) - len(refusals))
        numbers = {str(n) if isinstance(n, int) else n.decode() for n in self.calls}
        self.assertTrue(set(reached) <= numbers, set(reached) - numbers)
        # The answers tell the truth: a call said to be placed was dialled, one said not to
        # be never was.
        self.assertEqual(set(), set(self.placed) - set(reached))
        self.assertEqual(set(), set(self.not_placed) & set(reached))
        self.assertEqual(len(reached), len(set(reached)), "a number was dialled twice")
        self.assertGreater(len(reached), 50, "hardly any call went through")
        self.assertEqual([], [l for l in log[4:] if l not in received and l not in reasons
                              and l != "Call requests need the configured user name and password"
                              and not l.startswith("Call requests from 127.0.0.2 refused for ")
                              # Over-long requests are said once per burst.
                              and not l.startswith(("Request line longer than ", "Request headers past "))])

        rc, took = self.console.terminate()
        self.assertEqual(0, rc)
        self.assertEqual([], self.console.err.snapshot())
        print("soak: %d calls (%d reached the softphone, %d with a reason), %d refused; threads %d; "
              "resident KiB idle %d, after %d" % (len(self.calls), len(reached), len(reasons) - len(refusals),
                                                  self.refused, idle_threads, idle_rss, rss))


if __name__ == "__main__":
    unittest.main()
