"""Floods of connections that never finish their request, against the real
quorvel-console (on Linux started with the common desktop limit of 1,024
descriptors): 2,000 connections from 127.0.0.2 that send half a request line and
then nothing, that send nothing at all, that send one byte every 2 s for ever, or
that send a whole request and never read the answer; every connection the server
closes is opened again.
Meanwhile a call from 127.0.0.1 every half second is answered 200 within 5 s;
afterwards calls still go through and the process is back near its idle threads
and memory."""

import errno
import os
import resource
import selectors
import socket
import threading
import time
import unittest

from harness import (Console, Softphone, TempDir, free_port, options, read_to_close, wait_until, write_ini,
                     DEADLINE, EMULATOR)

FLOOD_SIZE = 2000
FLOOD_SECONDS = 20
CALL_EVERY = 0.5
# A user's bound. The thread checker slows every lock and wake of the program many times
# over (5.2-5.8 s seen with the other suites running beside it): twice the time.
# Under the emulator every socket call is a trip to the emulator's server, and a call's
# connect waits in the listen queue behind the flood's until the listener has turned those
# away. Alone on 15 cores the slowest calls took 1.5-1.9 s (half a request line), 0.8-0.9 s
# (nothing), 1.4-1.7 s (a byte every 2 s) and 2.5-2.8 s (never reading); with two cores
# for all of it 2.0 s and 3.8 s for the first and the last: below four cores twice the
# time. With the other Windows tests beside it, whose calls go through the same emulator
# server, up to 7 s were seen: the test command runs this one alone.
CORES = len(os.sched_getaffinity(0))
if EMULATOR:
    ANSWER_WITHIN = 5.0 if CORES >= 4 else 10.0
else:
    ANSWER_WITHIN = 10.0 if os.environ.get("QV_SANITIZE") == "thread" else 5.0
# A flood of whole requests is served, not turned away: a call waits its turn behind the
# flood's connections that arrived before it, as long as the server takes to answer those.
# Natively that is well inside the user's bound. Under the emulator the server answers
# 250-330 such connections a second (every socket call a trip to the emulator's server, and
# one heap lock for all threads, on which they spin), and about 2,000 are ahead of each
# call: 6.0-8.5 s seen alone on 15 cores, 0.9-1.0 s when held to two (fewer threads spin).
# That is the emulator's rate, not the program's, so there it gets twice the worst seen.
QUEUED_ANSWER_WITHIN = 2 * 8.5 if EMULATOR else ANSWER_WITHIN
TRICKLE_EVERY = 2.0
# Connections from one address that each finished their head (or at least the request
# line) and then hold the rest back; and how long calls are made meanwhile.
HELD_SIZE = 600
HELD_SECONDS = 8
# What the program holds is its own, natively: the address checker keeps freed blocks aside
# (256 MiB by default, so that is switched off for these floods), the thread checker
# shadows every byte several times over, and the emulator adds about 1 MiB of resident
# memory per thread (90-160 MB seen for the 60-130 threads of these floods, against
# 9-13 MB natively without checkers). The program's code is the same on both systems.
MEMORY_BOUND_HOLDS = not EMULATOR and os.environ.get("QV_SANITIZE") != "thread"
MEMORY_MEANINGFUL_ENV = {"ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
                         ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"}
# The preflight flood's RequestTimeout: well below the default, so the test is quick.
OPTIONS_TIMEOUT_MS = 2000
# Connections the server closed are opened again at most this many at a time per tick:
# the flood keeps its size without spinning the machine.
REOPEN_PER_TICK = 10
TICK = 0.05
# Descriptors of the program under test, as on many desktops.
OPEN_FILES = 1024
SANITIZED = bool(os.environ.get("QV_SANITIZE"))
# The undefined-behaviour checker tests memory through a pipe of its own before it reads an
# object's type; with no descriptor left that fails, and it reports every exception then.
CHECKER_NEEDS_DESCRIPTORS = os.environ.get("QV_SANITIZE") == "address" and not EMULATOR


def process_figures(pid):
    """(threads, resident KiB) of a process."""
    threads = len(os.listdir("/proc/%d/task" % pid))
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))
    return threads, rss


class Flood:
    """FLOOD_SIZE connections from 127.0.0.2 kept open on one thread; what each sends
    depends on the mode."""

    FIRST = {
        "silent": b"GET /make_call=1 HT",
        "mute": b"",
        "trickle": b"G",
        "no-read": b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        # A whole head that announces a body of 1 MiB, which never comes.
        "held-body": b"POST /make_call=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n",
        # A POST whose body goes on for ever (a piece every tick).
        "endless-body": b"POST /make_call=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "options": b"OPTIONS /make_call=1 HTTP/1.1\r\n",
    }
    # A piece of the endless bodies per connection and tick: 16 KiB, so that a server
    # reading them would hold a megabyte per connection within seconds.
    ENDLESS_PIECE = b"a=" + b"b" * 16382

    def __init__(self, port, mode, sources=("127.0.0.2",), size=FLOOD_SIZE):
        self.port = port
        self.mode = mode
        self.sources = sources
        self.size = size
        self.opened = 0
        self.closed_by_server = 0
        # Seconds from connect to the server's close, of the connections it closed.
        self.lifetimes = []
        self.failure = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(DEADLINE)

    def _open(self, sel):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.bind((self.sources[self.opened % len(self.sources)], 0))
        s.setblocking(False)
        rc = s.connect_ex(("127.0.0.1", self.port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            return None
        sel.register(s, selectors.EVENT_WRITE, "connecting")
        self.opened += 1
        return s

    def _run(self):
        sel = selectors.DefaultSelector()
        missing = self.size
        opened_at = {}
        next_trickle = time.monotonic() + TRICKLE_EVERY
        try:
            while not self._stop.is_set():
                for _ in range(min(missing, REOPEN_PER_TICK * (10 if self.opened < self.size else 1))):
                    opened_at[self._open(sel)] = time.monotonic()
                    missing -= 1
                for key, _ in sel.select(TICK):
                    s = key.fileobj
                    if key.data == "connecting":
                        if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) != 0:
                            sel.unregister(s)
                            opened_at.pop(s, None)
                            s.close()
                            missing += 1
                            continue
                        s.send(self.FIRST[self.mode])
                        sel.modify(s, selectors.EVENT_READ, "open")
                        continue
                    # Readable: the server closed (or, for a client that never reads, answered
                    # and closed). Nothing is read; the connection is replaced.
                    sel.unregister(s)
                    if s in opened_at:
                        self.lifetimes.append(time.monotonic() - opened_at.pop(s))
                    s.close()
                    self.closed_by_server += 1
                    missing += 1
                if self.mode == "endless-body":
                    for key in list(sel.get_map().values()):
                        if key.data == "open":
                            try:
                                key.fileobj.send(self.ENDLESS_PIECE)
                            except OSError:
                                pass
                if self.mode == "trickle" and time.monotonic() >= next_trickle:
                    next_trickle += TRICKLE_EVERY
                    for key in list(sel.get_map().values()):
                        if key.data == "open":
                            try:
                                key.fileobj.send(b"E")
                            except OSError:
                                pass
        except Exception as e:  # reported by the test
            self.failure = e
        finally:
            for key in list(sel.get_map().values()):
                key.fileobj.close()
            sel.close()


class FloodOfUnfinishedRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The flood needs a descriptor per connection in this process.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = FLOOD_SIZE + 1000
        if hard != resource.RLIM_INFINITY and hard < wanted:
            raise unittest.SkipTest("the descriptor hard limit is below %d" % wanted)
        if soft != resource.RLIM_INFINITY and soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))

    def setUp(self):
        self.tmp = TempDir()
        self.phone = Softphone(self.tmp.path)
        self.http_port = free_port()
        self.start_console()
        self.number = 100
        self.answer_within = ANSWER_WITHIN

    def start_console(self, http_keys="", env=None):
        """The program with http_keys (lines of its [HTTP] section) in its settings."""
        write_ini(self.tmp.path, options(self.http_port, self.phone.port, 0).replace("[Telnet]",
                                                                                     http_keys + "[Telnet]"))
        # The Windows program keeps its sockets in the emulator's own server process.
        self.console = Console(self.tmp.path, open_files=None if EMULATOR else OPEN_FILES, env=env)
        self.console.wait_started()

    def tearDown(self):
        try:
            self.console.end_cleanly(self)
        finally:
            self.phone.stop()
            self.tmp.cleanup()

    def call(self):
        """(status line, seconds) of one call request from 127.0.0.1. A busy answer (the
        softphone session of the call before has not ended yet: a loaded machine may take
        a while to notice the softphone's close) is asked again, as a caller would, within
        the time the answer is due."""
        self.number += 1
        start = time.monotonic()
        while True:
            with socket.socket() as s:
                s.settimeout(2 * self.answer_within)
                s.bind(("127.0.0.1", 0))
                try:
                    s.connect(("127.0.0.1", self.http_port))
                    s.sendall(b"GET /make_call=%d HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % self.number)
                    answer = read_to_close(s)
                except OSError as e:
                    return "failed: %s" % e, time.monotonic() - start
            status = answer.split(b"\r\n", 1)[0].decode("latin-1")
            took = time.monotonic() - start
            if status != "HTTP/1.1 409 Conflict" or took > self.answer_within:
                return status, took
            time.sleep(0.1)

    def calls_during(self, seconds, each=None):
        """Starts a call every CALL_EVERY seconds for the time given (calling each, when
        given, between them); returns the results."""
        results = []
        callers = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if each:
                each()
            t = threading.Thread(target=lambda: results.append(self.call()))
            t.start()
            callers.append(t)
            time.sleep(CALL_EVERY)
        for t in callers:
            t.join(3 * self.answer_within)
        return results

    def calls_answered_during(self, flood, seconds, each):
        """Runs the flood, once it is open, while calls are made for the time given; each
        call must be answered 200 in time."""
        flood.start()
        try:
            wait_until(lambda: flood.opened >= flood.size, timeout=DEADLINE * 2, what="the flood to open")
            results = self.calls_during(seconds, each)
        finally:
            flood.stop()
        self.assertIsNone(flood.failure)
        slow = [(status, round(took, 2)) for status, took in results
                if status != "HTTP/1.1 200 OK" or took > self.answer_within]
        self.assertEqual([], slow, "calls during the flood (%d in all)" % len(results))

    def check_flood(self, mode, threads_held=128):
        idle_threads, idle_rss = process_figures(self.console.proc.pid)
        flood = Flood(self.http_port, mode)
        peak_threads = [0]

        def sample():
            peak_threads[0] = max(peak_threads[0], process_figures(self.console.proc.pid)[0])
        self.calls_answered_during(flood, FLOOD_SECONDS, sample)
        # The flood was real: the server turned most of it away.
        self.assertGreater(flood.closed_by_server, FLOOD_SIZE // 2)
        # Connections that never finish cost a thread each only up to the per-address bound.
        self.assertLess(peak_threads[0], idle_threads + threads_held + 16)

        for _ in range(3):
            status, took = self.call()
            self.assertEqual("HTTP/1.1 200 OK", status)
            self.assertLess(took, self.answer_within)
        wait_until(lambda: process_figures(self.console.proc.pid)[0] <= idle_threads + 2,
                   what="the threads to come back near %d" % idle_threads)
        if not SANITIZED:
            # The checkers keep freed memory aside on purpose; without them it goes back.
            wait_until(lambda: process_figures(self.console.proc.pid)[1] <= idle_rss + 32 * 1024,
                       what="the memory to come back near %d KiB" % idle_rss)
        return [line for line in self.console.log() if "unfinished requests from 127.0.0.2" in line]

    def test_half_a_request_line_and_then_nothing(self):
        refusals = self.check_flood("silent")
        # One line for the whole burst, not one per connection turned away.
        self.assertEqual(["128 unfinished requests from 127.0.0.2: further connections from there are closed"],
                         refusals)

    def test_connections_that_send_nothing_cost_no_thread(self):
        refusals = self.check_flood("mute", threads_held=0)
        self.assertEqual(["128 unfinished requests from 127.0.0.2: further connections from there are closed"],
                         refusals)

    def test_one_byte_every_two_seconds(self):
        self.assertEqual(1, len(self.check_flood("trickle")))

    def test_clients_that_never_read_the_answer(self):
        self.answer_within = QUEUED_ANSWER_WITHIN
        self.check_flood("no-read")

    def check_one_address(self, mode, http_keys=""):
        """HELD_SIZE connections from 127.0.0.2 in mode while 127.0.0.1 calls; returns the
        flood. The program holds below 64 MiB meanwhile (more than it held idle, where a
        checker's or the emulator's own memory comes with the process)."""
        self.console.terminate()
        self.start_console(http_keys, MEMORY_MEANINGFUL_ENV)
        _, idle_rss = process_figures(self.console.proc.pid)
        flood = Flood(self.http_port, mode, size=HELD_SIZE)
        peak = [0]

        def sample():
            peak[0] = max(peak[0], process_figures(self.console.proc.pid)[1])
        self.calls_answered_during(flood, HELD_SECONDS, sample)
        # Announcing bodies of 1 MiB each once took 534 MB.
        if MEMORY_BOUND_HOLDS:
            self.assertLess(peak[0] - (idle_rss if SANITIZED else 0), 64 * 1024,
                            "KiB held during the flood, %d idle" % idle_rss)
        return flood

    def test_one_address_announcing_bodies_it_holds_back(self):
        flood = self.check_one_address("held-body")
        # Answered at once, not held until the body comes.
        self.assertGreater(flood.closed_by_server, HELD_SIZE)

    def test_one_address_sending_bodies_without_end(self):
        flood = self.check_one_address("endless-body")
        self.assertGreater(flood.closed_by_server, HELD_SIZE)

    def test_one_address_with_unfinished_preflights(self):
        flood = self.check_one_address(
            "options", "AllowOrigin=http://127.0.0.3:3000\r\nRequestTimeout=%d\r\n" % OPTIONS_TIMEOUT_MS)
        # Those let in are closed once their time is up, the others at once.
        self.assertGreater(flood.closed_by_server, HELD_SIZE)
        self.assertLess(max(flood.lifetimes), OPTIONS_TIMEOUT_MS / 1000 + self.answer_within)
        self.assertGreater(max(flood.lifetimes), OPTIONS_TIMEOUT_MS / 1000 * 0.9)

    def test_two_thousand_held_at_once_with_the_default_bounds(self):
        # Spread over enough addresses that the per-address bound leaves them all in: what
        # is tested is what the whole process holds by default, the Windows one included.
        self.console.terminate()
        self.console = Console(self.tmp.path, open_files=None if EMULATOR else 2 * FLOOD_SIZE + 1000)
        self.console.wait_log(lambda l: l.startswith("Telnet delay: "), "the start-up lines")
        idle_threads, _ = process_figures(self.console.proc.pid)
        sources = tuple("127.0.0.%d" % (10 + i) for i in range(FLOOD_SIZE // 100))
        flood = Flood(self.http_port, "mute", sources)
        flood.start()
        try:
            wait_until(lambda: flood.opened >= FLOOD_SIZE, timeout=DEADLINE * 2, what="the flood to open")
            results = self.calls_during(5)
            peak_threads, _ = process_figures(self.console.proc.pid)
            closed = flood.closed_by_server
        finally:
            flood.stop()
        self.assertIsNone(flood.failure)
        self.assertEqual(0, closed, "connections the server turned away")
        slow = [(status, round(took, 2)) for status, took in results
                if status != "HTTP/1.1 200 OK" or took > self.answer_within]
        self.assertEqual([], slow, "calls during the flood (%d in all)" % len(results))
        self.assertLess(peak_threads, idle_threads + 16)
        self.assertEqual([], [line for line in self.console.log() if "reached" in line])

    @unittest.skipIf(CHECKER_NEEDS_DESCRIPTORS, "the address checker's build cannot run out of descriptors")
    def test_past_what_the_process_can_hold_it_recovers(self):
        # Without the bounds, silent connections take descriptors (Linux) or threads
        # (Windows) until none are left; the listener must outlive that.
        self.console.terminate()
        self.start_console("RequestTimeout=0\r\nMaxPendingPerAddress=0\r\nMaxConnections=0\r\nMaxPeerThreads=0\r\n")
        idle_threads, _ = process_figures(self.console.proc.pid)
        flood = Flood(self.http_port, "silent")
        flood.start()
        try:
            wait_until(lambda: flood.opened >= FLOOD_SIZE, timeout=DEADLINE * 2, what="the flood to open")
            # Until the server holds no more: its thread count stops growing.
            last = [0, time.monotonic()]

            def settled():
                threads = process_figures(self.console.proc.pid)[0]
                if threads != last[0]:
                    last[:] = [threads, time.monotonic()]
                return time.monotonic() - last[1] > 3
            wait_until(settled, timeout=120, what="the server to hold all it can")
        finally:
            flood.stop()
        self.assertIsNone(flood.failure)
        # Once they have gone, everything works as before.
        wait_until(lambda: self.call()[0] == "HTTP/1.1 200 OK", timeout=120, what="calls to be answered again")
        for _ in range(3):
            status, took = self.call()
            self.assertEqual("HTTP/1.1 200 OK", status)
            self.assertLess(took, self.answer_within)
        wait_until(lambda: process_figures(self.console.proc.pid)[0] <= idle_threads + 2, timeout=120,
                   what="the threads to come back near %d" % idle_threads)


if __name__ == "__main__":
    unittest.main()
