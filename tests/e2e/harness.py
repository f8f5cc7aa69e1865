"""Helpers shared by the end-to-end tests: start the stand-in softphone and
quorvel-console as child processes, talk raw HTTP, read the records.

Every peer is started as a direct child on 127.0.0.1 and stopped by its PID.
Waits are on conditions (a line appearing, a port listening) with generous
deadlines, never fixed sleeps.
"""

import atexit
import itertools
import json
import os
import random
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SOFTPHONE = os.path.join(ROOT, "tools", "softphone", "softphone.py")
CONSOLE = os.environ.get("QV_CONSOLE", "")
# The Windows build runs its programs through Wine. There the system's one close request
# is the console's Ctrl-C event, which Wine raises for SIGINT (SIGTERM ends it at once).
EMULATOR = os.environ.get("QV_EMULATOR", "")

# Under sanitizers everything is slower; the deadlines only bound a hang.
DEADLINE = float(os.environ.get("QV_E2E_DEADLINE", "15"))


# The start-up lines of a bridge open to every address without credentials: the four
# settings lines, then the warning that every machine reaching the port can make calls.
START_LINES = 5


def anyone_can_dial(http_port):
    return ("Every machine that can reach port %d can make calls: set [HTTP] Bind=127.0.0.1 to take calls "
            "from this PC only, or [HTTP] User and Password" % http_port)


def free_port():
    """A port that was free on every address a moment ago, drawn from below the
    ephemeral range: the source port of another test's outgoing connection can then
    not take it before the program under test binds it."""
    for _ in range(200):
        port = random.randint(20000, 32767)
        with socket.socket() as s:
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port
    raise AssertionError("no free port")


def has_ipv6_loopback():
    """Whether this machine has an IPv6 loopback address to listen on."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def wait_until(pred, timeout=DEADLINE, what="condition"):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.01)
    raise AssertionError("timed out waiting for " + what)


class LineReader:
    """Collects a child's standard output line by line on a thread of its own,
    so a test can wait for a line without blocking on the pipe."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()  # guards lines
        self._thread = threading.Thread(target=self._pump, args=(stream,), daemon=True)
        self._thread.start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("latin-1").rstrip("\r\n"))
                self._cond.notify_all()

    def wait_for(self, pred, timeout=DEADLINE, what="line"):
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                for i, line in enumerate(self.lines):
                    if pred(line):
                        return i
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("timed out waiting for %s; output so far: %r" % (what, self.lines))
                self._cond.wait(left)

    def wait_count(self, n, timeout=DEADLINE):
        end = time.monotonic() + timeout
        with self._cond:
            while len(self.lines) < n:
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("expected %d lines, have %r" % (n, self.lines))
                self._cond.wait(left)
            return list(self.lines)

    def snapshot(self):
        with self._cond:
            return list(self.lines)

    def join(self, timeout=DEADLINE):
        self._thread.join(timeout)


class Softphone:
    """The stand-in softphone on a free port, recording to a JSON-lines file."""

    numbers = itertools.count(1)

    def __init__(self, directory, *extra, port=0):
        # A number of its own: an id() is reused once the object before it is gone, and
        # this one would read that one's records as its own.
        self.log = os.path.join(directory, "softphone-%d.jsonl" % next(Softphone.numbers))
        self.proc = subprocess.Popen(
            [sys.executable, SOFTPHONE, "--port", str(port), "--log", self.log, "--quiet", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        first = re.search(r"(?:127\.0\.0\.1|\[[0-9a-f:]+\]):(\d+)", self.proc.stdout.readline().decode())
        if not first:
            self.stop()
            raise AssertionError("softphone did not start")
        self.port = int(first.group(1))

    def records(self, event=None):
        try:
            with open(self.log, encoding="utf-8") as f:
                # A line without its newline is still being written.
                recs = [json.loads(line) for line in f if line.endswith("\n") and line.strip()]
        except FileNotFoundError:
            return []
        return [r for r in recs if event is None or r["event"] == event]

    def lines(self):
        return [r["text"] for r in self.records("line")]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(DEADLINE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


def shown_path(path):
    """A path as the program under test names it: under Wine the Linux root is drive Z:."""
    return "Z:" + path.replace("/", "\\") if EMULATOR else path


def write_ini(directory, text):
    with open(os.path.join(directory, "Options.ini"), "w", encoding="latin-1", newline="") as f:
        f.write(text)


def options(http_port, telnet_port, delay=None, host=None, thread_idle_ms=250):
    # Finished peer threads wait this long for the next connection before they end; the
    # tests look for the thread count to come back to its idle figure soon after a load.
    text = "[HTTP]\r\nPort=%d\r\nThreadIdleTime=%d\r\n[Telnet]\r\nPort=%d\r\n" % (
        http_port, thread_idle_ms, telnet_port)
    if delay is not None:
        text += "Delay=%s\r\n" % delay
    if host is not None:
        text += "Host=%s\r\n" % host
    return text


class Console:
    """A real quorvel-console started in its own working directory."""

    # Every program started, so that none outlives the test that failed before ending it.
    started = []

    def __init__(self, directory, wait_started=True, open_files=None, env=None):
        """open_files: the descriptor limit (soft and hard) the program starts with; env:
        variables added to the program's environment."""
        if not CONSOLE:
            raise AssertionError("QV_CONSOLE names no program")
        self.dir = directory
        command = [EMULATOR, CONSOLE] if EMULATOR else [CONSOLE]

        def limit_files():
            import resource
            resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

        self.proc = subprocess.Popen(command, cwd=directory, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, **env) if env else None,
                                     preexec_fn=limit_files if open_files else None)
        Console.started.append(self)
        self.out = LineReader(self.proc.stdout)
        self.err = LineReader(self.proc.stderr)
        if wait_started:
            # The status line comes first, then the line naming the settings file.
            self.out.wait_count(2)

    def kill(self):
        """Ends the program at once, if it still runs."""
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    @classmethod
    def kill_left(cls):
        """Ends every program started and still running: those a failed test left."""
        while cls.started:
            cls.started.pop().kill()

    def log(self):
        """The log lines so far: everything after the status line and the line that names
        the settings file."""
        return self.out.snapshot()[2:]

    def settings_line(self):
        """The first log line, which names the settings file read (or not found)."""
        return self.out.wait_count(2)[1]

    def wait_started(self, lines=START_LINES):
        """Waits for the start-up lines, lines of them (the status line not counted)."""
        self.out.wait_count(2 + lines)

    def wait_log(self, pred, what="log line"):
        return self.out.wait_for(pred, what=what) - 2

    def wait_exit(self, timeout=DEADLINE):
        """The exit code of a program that ends by itself; its output is complete then."""
        return self._reap(timeout, "quorvel-console did not end by itself within %.0f s")

    def _reap(self, timeout, late):
        """Waits for the program's end (killing it past timeout: AssertionError late % timeout),
        then for its output; returns the exit code."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(late % timeout)
        self.out.join()
        self.err.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc

    def end_cleanly(self, test):
        """Terminates the program; test checks exit code 0 and nothing on standard error."""
        rc, _ = self.terminate()
        test.assertEqual(0, rc)
        test.assertEqual([], self.err.snapshot())

    def terminate(self, sig=signal.SIGTERM, timeout=DEADLINE):
        """Sends the signal and returns (exit code, seconds until the exit)."""
        start = time.monotonic()
        if EMULATOR and sig == signal.SIGTERM:
            sig = signal.SIGINT
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rc = self._reap(timeout, "quorvel-console did not end within %.0f s")
        return rc, time.monotonic() - start


# And those left by tests of other kinds.
atexit.register(Console.kill_left)


def read_to_close(sock):
    """Everything the server sends on sock until it closes."""
    chunks = []
    while True:
        data = sock.recv(65536)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


class ClosedUnanswered:
    """Which of the sockets given (connected, silent) the server has closed without a byte."""

    def __init__(self, sockets):
        self.sockets = sockets
        self.closed = set()

    def count(self):
        ready, _, _ = select.select([s for s in self.sockets if s not in self.closed], [], [], 0)
        for s in ready:
            data = s.recv(100)
            if data:
                raise AssertionError("answered %r where it was to be closed" % data)
            self.closed.add(s)
        return len(self.closed)

    def kept(self):
        return [s for s in self.sockets if s not in self.closed]


def raw_http(port, request, timeout=DEADLINE):
    """Sends request bytes, reads until the server closes; returns (bytes, monotonic time of close)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        return read_to_close(s), time.monotonic()


def trickle_http(port, request, pause, timeout=DEADLINE):
    """Sends request bytes one at a time, pause seconds apart; returns the whole answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        for i in range(len(request)):
            s.send(request[i:i + 1])
            time.sleep(pause)
        return read_to_close(s)


SERVER = b"Server: Quorvel/1.0\r\n"


def bridge_answer(status, body, content_type=b"text/plain", headers=b""):
    """A whole answer of the bridge: the status line, the line saying that the connection
    closes after it, the headers the bridge added, then the server's own ones."""
    return (b"HTTP/1.1 " + status.encode() + b"\r\nConnection: close\r\n" + headers + SERVER +
            b"Content-Type: " + content_type + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)


CALL_ANSWER = bridge_answer("200 OK", b"Request for a set of numbers was received", b"text/html")
USAGE_ANSWER = bridge_answer("200 OK", b"How to use: GET /make_call=9876543210", b"text/html")

# The statuses of a call that was not placed: another session open, the session lost
# half-way, the softphone out of reach (or the program closing).
BUSY, LOST, UNREACHABLE = "409 Conflict", "502 Bad Gateway", "503 Service Unavailable"
# A call whose lines went out, up to "HookOff" at least, without the softphone showing
# that it took them.
NOT_CONFIRMED = "202 Accepted"


def not_placed(status, line):
    """The whole answer to a call that was not placed: the status and the logged line; a
    busy answer says when to ask again."""
    return bridge_answer(status, b"Call not placed: " + line.encode("latin-1"),
                         headers=b"Retry-After: 1\r\n" if status == BUSY else b"")


def not_confirmed(line):
    """The whole answer to a call whose lines went out (up to "HookOff" at least) without
    the softphone showing that it took them: the logged line says why."""
    return bridge_answer(NOT_CONFIRMED, b"Call sent, not confirmed: " + line.encode("latin-1"))


def wait_listening(port, timeout=DEADLINE):
    def ok():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False
    wait_until(ok, timeout, "port %d to listen" % port)


class TempDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="qv-e2e-")

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class BridgeTestCase(unittest.TestCase):
    """A test of the bridge: a temporary directory, a softphone stand-in (unless
    WITH_PHONE is false; a test may then start one itself as self.phone) and the console
    program the test starts as self.console. After the test the program ends cleanly
    (exit code 0, nothing on standard error), then the phone stops."""

    WITH_PHONE = True

    def setUp(self):
        # Runs after tearDown, and also when a set-up fails after starting a program.
        self.addCleanup(Console.kill_left)
        self.tmp = TempDir()
        self.phone = Softphone(self.tmp.path) if self.WITH_PHONE else None
        self.console = None

    def tearDown(self):
        try:
            if self.console:
                self.console.end_cleanly(self)
                self.console_ended()
        finally:
            if self.phone:
                self.phone.stop()
            self.tmp.cleanup()

    def console_ended(self):
        """Checks of the program's whole output, once it has ended cleanly."""
