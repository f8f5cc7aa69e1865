#!/usr/bin/env python3
"""Quorvel side by side with nginx (fixed answer) and the Python bridge.

Started by bench/run.sh, which builds the release program first:

    python3 bench/bench.py --console PATH [--smoke] [--runs N] [--duration S] [--json FILE]

Every server runs on 127.0.0.1, is measured with the same wrk settings
(Connection: close, --latency), and is stopped by its PID. With --runs N the
whole measurement is repeated N times (servers started afresh each time, the
order rotated) and the table shows the median of each figure.

The exit code says only whether the benchmark itself worked (servers started
and answered the expected texts, every call's four lines reached the
softphone stand-in); speed never fails it.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SOFTPHONE = os.path.join(ROOT, "tools", "softphone", "softphone.py")
PYBRIDGE = os.path.join(HERE, "pybridge.py")

USAGE = b"How to use: GET /make_call=9876543210"
CALLED = b"Request for a set of numbers was received"
# What Quorvel and the Python bridge write for "GET /", byte for byte.
USAGE_ANSWER = (b"HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\n"
                b"Content-Length: 37\r\n\r\n" + USAGE)
CALL_ANSWER = (b"HTTP/1.1 200 OK\r\nServer: Quorvel/1.0\r\nContent-Type: text/html\r\n"
               b"Content-Length: 41\r\n\r\n" + CALLED)
# Quorvel's answer to a call that found the previous session not yet let go.
BUSY = b"Call not placed: Already connected."
BUSY_ANSWER = (b"HTTP/1.1 409 Conflict\r\nServer: Quorvel/1.0\r\nContent-Type: text/plain\r\n"
               b"Content-Length: %d\r\n\r\n" % len(BUSY) + BUSY)

# Quorvel's parked peer threads: at most this many, each ending after this idle time.
QUORVEL_POOL = 64
QUORVEL_IDLE_MS = 2000

NGINX_CONF = (
    "daemon off; pid {T}/nginx.pid; worker_processes auto; error_log stderr; "
    "events {{ worker_connections 8192; }} "
    "http {{ access_log off; keepalive_timeout 0; client_body_temp_path {T}/body; "
    "proxy_temp_path {T}/proxy; fastcgi_temp_path {T}/fcgi; uwsgi_temp_path {T}/uwsgi; "
    "scgi_temp_path {T}/scgi; server {{ listen 127.0.0.1:{PORT}; location / {{ "
    "default_type text/html; return 200 \"" + USAGE.decode() + "\"; }} }} }}\n")


class BenchError(Exception):
    """The benchmark itself broke (a server did not start or answered wrongly)."""


def log(msg):
    sys.stderr.write("bench: %s\n" % msg)
    sys.stderr.flush()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(pred, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.01)
    raise BenchError("timed out waiting for " + what)


def listening(port):
    out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout
    # Quorvel listens on every local address (it has no setting for one); the others on
    # 127.0.0.1. Traffic goes to 127.0.0.1 either way.
    return (" 127.0.0.1:%d " % port) in out or (" 0.0.0.0:%d " % port) in out


def accept_queue(port):
    """Connections waiting in the listen queue of the server on port."""
    out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True).stdout
    return sum(int(line.split()[1]) for line in out.splitlines() if line.strip())


# ---- processes and their resources ------------------------------------------------------

def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def proc_cpu_seconds(pid):
    """User plus system time of a process (all its threads), in seconds."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS
    except (OSError, ValueError, IndexError):
        return 0.0


def proc_status(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return 0


def wakeups(pids):
    """Times the threads of the processes were put to sleep and woken again, so far."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tasks:
            try:
                with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            total += int(line.split()[1])
            except (OSError, ValueError):
                pass
    return total


def idle_wakeups(server, seconds):
    """Wake-ups a second of the whole idle server (every process and thread of it)."""
    before = wakeups(server.pids())
    time.sleep(seconds)
    return (wakeups(server.pids()) - before) / seconds


class Server:
    """One server under test: a child process (and, for nginx, its workers)."""

    def __init__(self, name, argv, port, cwd=None, calls=False, exact=True, ready=None, stop_signal=signal.SIGTERM):
        self.name, self.port, self.calls, self.exact = name, port, calls, exact
        self.stop_signal = stop_signal
        self.out_path = os.path.join(cwd or tempfile.gettempdir(), "%s-%d.out" % (name, port))
        self.out = open(self.out_path, "wb")
        self.proc = subprocess.Popen(argv, cwd=cwd, stdout=self.out, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL)
        try:
            wait_until(lambda: self.proc.poll() is not None or listening(port), 15, name + " to listen")
            if self.proc.poll() is not None:
                raise BenchError("%s exited at start: %s" % (name, self.output()[-2000:]))
            if ready:
                wait_until(lambda: ready(self.output()), 15, name + " to finish starting")
        except BaseException:
            self.stop()
            raise

    def output(self):
        if not self.out.closed:
            self.out.flush()
        with open(self.out_path, "rb") as f:
            return f.read().decode("latin-1")

    def pids(self):
        return [self.proc.pid] + children_of(self.proc.pid)

    def rss_kib(self):
        return sum(proc_status(p, "VmRSS") for p in self.pids())

    def threads(self):
        return sum(proc_status(p, "Threads") for p in self.pids())

    def cpu_seconds(self):
        return sum(proc_cpu_seconds(p) for p in self.pids())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(self.stop_signal)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()
        return self.proc.returncode


class PeakSampler:
    """Samples a server's resident memory while the load runs."""

    def __init__(self, server, every=0.02):
        self.server, self.every, self.peak = server, every, server.rss_kib()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, self.server.rss_kib())
            self._stop.wait(self.every)

    def finish(self):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self.server.rss_kib())
        return self.peak


# ---- clients ----------------------------------------------------------------------------

def http_get(port, path, timeout=10):
    """One request on its own connection; the answer's bytes and the seconds until it was
    complete (its Content-Length reached, or the server's close)."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            head, sep, body = data.partition(b"\r\n\r\n")
            m = re.search(rb"\r\nContent-Length: *(\d+)", head, re.I)
            if sep and m and len(body) >= int(m.group(1)):
                break
        return data, time.perf_counter() - start


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def to_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")


def run_wrk(port, conns, duration, threads=4, server=None):
    """One wrk run; with server, also the server's CPU time per request (from /proc)."""
    threads = min(conns, threads)
    argv = ["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % duration, "--latency", "--timeout", "5s",
            "-H", "Connection: close", "http://127.0.0.1:%d/" % port]
    cpu_before = server.cpu_seconds() if server else None
    out = subprocess.run(argv, capture_output=True, text=True, timeout=duration + 60).stdout
    cpu = server.cpu_seconds() - cpu_before if server else None
    rps = re.search(r"Requests/sec:\s*([\d.]+)", out)
    total = re.search(r"(\d+) requests in", out)
    p50 = re.search(r"^\s*50%\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s*99%\s+(\S+)", out, re.M)
    if not (rps and p50 and p99):
        raise BenchError("wrk gave no figures: " + out)
    # Only failed connects, time-outs and wrong statuses count. wrk's read and write errors
    # are left out: Quorvel (and the Python bridge, which answers the same bytes) closes
    # after an HTTP/1.1 answer without a "Connection: close" line, so wrk first tries its
    # next request on the closed connection and counts that as an error before it
    # reconnects.
    errors = sum(int(x) for x in re.findall(r"(?:connect|timeout) (\d+)", out))
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors += int(non2xx.group(1)) if non2xx else 0
    r = {"rps": float(rps.group(1)), "p50": to_ms(p50.group(1)), "p99": to_ms(p99.group(1)),
         "errors": errors}
    if cpu is not None and total and int(total.group(1)) > 0:
        r["cpu_us"] = cpu * 1e6 / int(total.group(1))
    return r


class PhoneLog:
    """Reads the softphone stand-in's JSON records as they are appended."""

    def __init__(self, path):
        self.path, self.offset, self.records = path, 0, []

    def refresh(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return self.records
        end = data.rfind(b"\n") + 1
        for line in data[:end].splitlines():
            if line.strip():
                self.records.append(json.loads(line))
        self.offset += end
        return self.records

    def sessions(self, event):
        return [r["session"] for r in self.refresh() if r["event"] == event]

    def lines_of(self, session):
        return [r["text"] for r in self.refresh() if r["event"] == "line" and r["session"] == session]


def run_calls(server, phone, count):
    """Call requests one after another. Each is timed to its full answer; then the softphone
    must have ended the session with the four lines. A call that finds the previous session
    not yet let go (answered and logged "Already connected.", no session opened) is repeated.

    The next call starts once the softphone's log shows the session's end, looked for every
    10 ms: each call meets an idle machine, as calls placed by people do, and both bridges
    are measured so. A call right behind another request (threads and processors still
    awake) takes about two fifths less on Quorvel and a fifth less on the Python bridge."""
    times, repeats = [], 0
    for i in range(count):
        number = "+7999%07d" % i
        for attempt in range(50):
            sessions = len(phone.sessions("connect"))
            busy = server.output().count("Already connected.") if server.name == "quorvel" else 0
            answer, took = http_get(server.port, b"/make_call=" + number.encode())
            if answer != CALL_ANSWER and not (server.name == "quorvel" and answer == BUSY_ANSWER):
                raise BenchError("%s answered a call with %r" % (server.name, answer))
            wait_until(lambda: len(phone.sessions("connect")) > sessions or
                       (server.name == "quorvel" and server.output().count("Already connected.") > busy),
                       10, "the outcome of call %d on %s" % (i, server.name))
            opened = phone.sessions("connect")
            if len(opened) > sessions:
                session = opened[sessions]
                wait_until(lambda: session in phone.sessions("close"), 10, "softphone session %d to end" % session)
                lines = phone.lines_of(session)
                want = ["HookOn", "SetNumber " + number, "HookOff", "exit"]
                if lines != want:
                    raise BenchError("%s call %d: the softphone got %r, not %r" % (server.name, i, lines, want))
                times.append(took * 1000.0)
                break
            repeats += 1
            time.sleep(0.002)
        else:
            raise BenchError("%s never let go of its Telnet session" % server.name)
    return times, repeats


def percentile(values, q):
    s = sorted(values)
    if not s:
        return float("nan")
    k = max(0, min(len(s) - 1, int(round(q / 100.0 * len(s) + 0.5)) - 1))
    return s[k]


def hold_idle(port, count, timeout=120):
    """Opens count connections that never send anything, in small waves of non-blocking
    connects, each wave only once the server has taken the last one off its listen
    queue. A server with a short queue (5) drops what does not fit, and a connection
    whose handshake it dropped looks open to the client but is never served, so the
    waves stay within the shortest queue."""
    import selectors
    socks, deadline, wave = [], time.monotonic() + timeout, 5
    sel = selectors.DefaultSelector()
    try:
        while len(socks) < count:
            pending = {}
            for _ in range(min(wave, count - len(socks) - len(pending))):
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", port))
                sel.register(s, selectors.EVENT_WRITE)
                pending[s.fileno()] = s
            while pending:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise BenchError("could not open %d idle connections in %ds" % (count, timeout))
                for key, _ in sel.select(min(left, 1.0)):
                    s = pending.pop(key.fd)
                    sel.unregister(s)
                    err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if err:
                        s.close()
                        raise BenchError("idle connection failed: %s" % os.strerror(err))
                    socks.append(s)
            wait_until(lambda: accept_queue(port) == 0, max(deadline - time.monotonic(), 0.1),
                       "the server to accept the idle connections")
    except BaseException:
        for s in socks:
            s.close()
        raise
    finally:
        sel.close()
    return socks


# ---- one run ----------------------------------------------------------------------------

def start_server(name, args, tmp, phone_port):
    port = free_port()
    if name == "quorvel":
        wd = os.path.join(tmp, "quorvel")
        os.makedirs(wd, exist_ok=True)
        with open(os.path.join(wd, "Options.ini"), "w") as f:
            # Parked peer threads end after ThreadIdleTime; the benchmark waits for that
            # rather than the default 30 s. The idle connections measure what held
            # connections cost: the bounds that would close them (silent for 10 s, more than
            # 128 from one address) are off.
            f.write("[Telnet]\nHost=127.0.0.1\nPort=%d\nDelay=0\n[HTTP]\nPort=%d\nBind=127.0.0.1\n"
                    "ThreadIdleTime=%d\nRequestTimeout=0\nMaxPendingPerAddress=0\n"
                    % (phone_port, port, QUORVEL_IDLE_MS))
        command = [args.emulator, args.console] if args.emulator else [args.console]
        # Under Wine SIGTERM ends the program at once; SIGINT is its console's Ctrl-C, on
        # which it ends in order.
        return Server(name, command, port, cwd=wd, calls=True, ready=lambda out: "Telnet delay: 0" in out,
                      stop_signal=signal.SIGINT if args.emulator else signal.SIGTERM)
    if name == "nginx":
        wd = os.path.join(tmp, "nginx")
        os.makedirs(wd, exist_ok=True)
        conf = os.path.join(wd, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_CONF.format(T=wd, PORT=port))
        return Server(name, ["nginx", "-p", wd, "-c", conf], port, cwd=wd, exact=False)
    wd = os.path.join(tmp, "python")
    os.makedirs(wd, exist_ok=True)
    return Server(name, [sys.executable, PYBRIDGE, "--port", str(port), "--phone-port", str(phone_port)],
                  port, cwd=wd, calls=True)


def check_usage_answer(server, timeout=60):
    # Right after a load a slow server may still be working through its listen queue, and
    # with a short queue a new connection then waits out the SYN retransmissions.
    deadline = time.monotonic() + timeout
    while True:
        try:
            answer, _ = http_get(server.port, b"/", timeout=min(20, timeout))
            break
        except OSError as e:
            if time.monotonic() > deadline:
                raise BenchError("%s does not answer GET /: %s" % (server.name, e))
    if server.exact and answer != USAGE_ANSWER:
        raise BenchError("%s answered GET / with %r" % (server.name, answer))
    if not server.exact and not (answer.startswith(b"HTTP/1.1 200 ") and answer.endswith(b"\r\n\r\n" + USAGE)):
        raise BenchError("%s answered GET / with %r" % (server.name, answer))


def settle_threads(server, idle, timeout=15):
    """Waits (bounded) for the thread count to fall back to its idle figure."""
    end = time.monotonic() + timeout
    while time.monotonic() < end and server.threads() > idle:
        time.sleep(0.05)
    return server.threads()


def measure(name, args, tmp, phone, phone_port):
    r = {}
    server = start_server(name, args, tmp, phone_port)
    try:
        check_usage_answer(server)
        # The thread that answered that check stays parked for its idle time.
        time.sleep(0.5 + (QUORVEL_IDLE_MS / 1000.0 if name == "quorvel" else 0))
        r["rss_idle"] = server.rss_kib()
        r["threads_idle"] = idle_threads = server.threads()
        sampler = PeakSampler(server)
        for c in args.connections:
            w = run_wrk(server.port, c, args.duration, server=server)
            for k, v in w.items():
                r["%s_%d" % (k, c)] = v
        # The stronger client: twice the wrk threads at the most connections.
        w = run_wrk(server.port, max(args.connections), args.duration, threads=8, server=server)
        for k, v in w.items():
            r["%s_%d_t8" % (k, max(args.connections))] = v
        if server.calls:
            times, repeats = run_calls(server, phone, args.calls)
            r["call_p50"], r["call_p99"] = percentile(times, 50), percentile(times, 99)
            r["call_repeats"] = repeats
        # Right after the load Quorvel may keep up to its pool of threads parked; they end
        # after their idle time.
        r["threads_after"] = server.threads()
        settled = time.monotonic()
        r["threads_settled"] = settle_threads(server, idle_threads, QUORVEL_IDLE_MS / 1000.0 + 15)
        r["settle_s"] = time.monotonic() - settled
        time.sleep(1.0)
        r["wakeups_idle"] = idle_wakeups(server, args.idle_seconds)
        r["rss_after"] = server.rss_kib()

        socks = hold_idle(server.port, args.idle)
        try:
            if name == "python":
                # Every held connection has its own thread once it has been accepted.
                wait_until(lambda: server.threads() >= idle_threads + args.idle, 60,
                           "%s to accept the idle connections" % name)
            else:
                # Accepted already (the listen queue is empty); Quorvel holds a connection
                # that has sent nothing without a thread.
                time.sleep(0.5)
            r["threads_held"] = server.threads()
            w = run_wrk(server.port, max(args.connections), args.duration, server=server)
            r["rps_idle"], r["p99_idle"], r["errors_idle"] = w["rps"], w["p99"], w["errors"]
        finally:
            for s in socks:
                s.close()
        r["rss_peak"] = sampler.finish()
        r["threads_end"] = settle_threads(server, idle_threads, QUORVEL_IDLE_MS / 1000.0 + 15)
        time.sleep(1.0)
        r["rss_end"] = server.rss_kib()
        check_usage_answer(server)
    finally:
        rc = server.stop()
    if name == "quorvel" and rc != 0:
        raise BenchError("quorvel-console exited with %s: %s" % (rc, server.output()[-2000:]))
    return r


# ---- the table --------------------------------------------------------------------------

NAMES = ["quorvel", "nginx", "python"]
TITLES = {"quorvel": "Quorvel", "nginx": "nginx", "python": "Python"}


def rows(conns):
    out = []
    for c in conns:
        out.append(("usage req/s, %d conn" % c, "rps_%d" % c, "%.0f"))
        out.append(("usage p50 ms, %d conn" % c, "p50_%d" % c, "%.3f"))
        out.append(("usage p99 ms, %d conn" % c, "p99_%d" % c, "%.3f"))
        out.append(("usage errors, %d conn" % c, "errors_%d" % c, "%.0f"))
        out.append(("server CPU us/req, %d conn" % c, "cpu_us_%d" % c, "%.1f"))
    c = max(conns)
    out += [
        ("usage req/s, %d conn, wrk -t8" % c, "rps_%d_t8" % c, "%.0f"),
        ("usage p50 ms, %d conn, wrk -t8" % c, "p50_%d_t8" % c, "%.3f"),
        ("usage p99 ms, %d conn, wrk -t8" % c, "p99_%d_t8" % c, "%.3f"),
        ("server CPU us/req, %d, wrk -t8" % c, "cpu_us_%d_t8" % c, "%.1f"),
    ]
    out += [
        ("call p50 ms", "call_p50", "%.3f"),
        ("call p99 ms", "call_p99", "%.3f"),
        ("call repeats (busy)", "call_repeats", "%.0f"),
        ("RSS idle MiB", "rss_idle", "mib"),
        ("RSS peak MiB", "rss_peak", "mib"),
        ("RSS after load MiB", "rss_after", "mib"),
        ("RSS after idle conns MiB", "rss_end", "mib"),
        ("threads idle", "threads_idle", "%.0f"),
        ("threads right after load", "threads_after", "%.0f"),
        ("threads after idle time", "threads_settled", "%.0f"),
        ("s until threads at idle", "settle_s", "%.1f"),
        ("idle wake-ups/s, whole process", "wakeups_idle", "%.1f"),
        ("threads with idle conns", "threads_held", "%.0f"),
        ("threads after idle conns", "threads_end", "%.0f"),
        ("usage req/s, %d conn + idle" % max(conns), "rps_idle", "%.0f"),
        ("usage p99 ms, %d conn + idle" % max(conns), "p99_idle", "%.3f"),
        ("usage errors, %d conn + idle" % max(conns), "errors_idle", "%.0f"),
    ]
    return out


def fmt(v, how):
    if v is None or (isinstance(v, float) and v != v):
        return "-"
    if how == "mib":
        return "%.1f" % (v / 1024.0)
    return how % v


def median_results(runs):
    med = {}
    for name in NAMES:
        keys = set()
        for run in runs:
            keys |= set(run.get(name, {}))
        med[name] = {k: statistics.median([run[name][k] for run in runs if k in run.get(name, {})])
                     for k in keys}
    return med


def print_table(med, args):
    out = sys.stdout
    out.write("\nQuorvel side by side (%s of %d run%s, wrk -H 'Connection: close' --latency, %ds each;"
              " ratio = Quorvel / peer)\n" % ("median" if args.runs > 1 else "one", args.runs,
                                              "s" if args.runs > 1 else "", args.duration))
    head = "%-30s %11s %11s %9s %11s %9s\n" % ("", "Quorvel", "nginx", "Q/nginx", "Python", "Q/Python")
    out.write(head)
    out.write("-" * (len(head) - 1) + "\n")
    q = med["quorvel"]
    for title, key, how in rows(args.connections):
        cells = [fmt(q.get(key), how)]
        for peer in ("nginx", "python"):
            v = med[peer].get(key)
            cells.append(fmt(v, how))
            qv = q.get(key)
            ratio = (qv / v) if (v not in (None, 0) and qv is not None and key[:6] not in ("errors", "thread")
                                 and not key.startswith(("call_repeats", "settle"))) else None
            cells.append("%.2f" % ratio if ratio is not None else "")
        out.write("%-30s %11s %11s %9s %11s %9s\n" % (title, *cells))

    c = max(args.connections)
    n, p = med["nginx"], med["python"]

    def ratio(a, b):
        return a / b if a is not None and b else float("nan")

    targets = [
        ("usage req/s at %d >= 1.2 x nginx" % c, ratio(q["rps_%d" % c], n["rps_%d" % c]), lambda x: x >= 1.2),
        ("usage req/s at %d, wrk -t8 >= 1.0 x nginx" % c, ratio(q["rps_%d_t8" % c], n["rps_%d_t8" % c]),
         lambda x: x >= 1.0),
        ("usage req/s at %d >= 10 x Python" % c, ratio(q["rps_%d" % c], p["rps_%d" % c]), lambda x: x >= 10),
        ("usage p50 at %d <= 1.0 x nginx" % c, ratio(q["p50_%d" % c], n["p50_%d" % c]), lambda x: x <= 1.0),
        ("usage p99 at %d <= 1.0 x nginx" % c, ratio(q["p99_%d" % c], n["p99_%d" % c]), lambda x: x <= 1.0),
        ("server CPU/req at %d <= 1.5 x nginx" % c, ratio(q.get("cpu_us_%d" % c), n.get("cpu_us_%d" % c)),
         lambda x: x <= 1.5),
        ("call p50 <= 0.5 x Python", ratio(q["call_p50"], p["call_p50"]), lambda x: x <= 0.5),
        ("call p99 <= 0.7 x Python", ratio(q["call_p99"], p["call_p99"]), lambda x: x <= 0.7),
        ("RSS after load - idle <= 5 MiB", (q["rss_after"] - q["rss_idle"]) / 1024.0, lambda x: x <= 5),
        ("RSS after idle conns - idle <= 5 MiB", (q["rss_end"] - q["rss_idle"]) / 1024.0, lambda x: x <= 5),
        ("threads after load - idle <= pool (%d)" % QUORVEL_POOL, q["threads_after"] - q["threads_idle"],
         lambda x: x <= QUORVEL_POOL),
        ("threads after idle time = idle", q["threads_settled"] - q["threads_idle"], lambda x: x == 0),
        ("s until threads at idle <= idle time + 1", q["settle_s"], lambda x: x <= QUORVEL_IDLE_MS / 1000.0 + 1),
        ("threads after idle conns = idle", q["threads_end"] - q["threads_idle"], lambda x: x == 0),
        ("req/s with idle conns >= 0.8 x without", ratio(q["rps_idle"], q["rps_%d" % c]), lambda x: x >= 0.8),
    ]
    out.write("\nTargets (figures above)\n")
    for title, value, ok in targets:
        out.write("  %-42s %8.2f  %s\n" % (title, value, "met" if ok(value) else "MISSED"))
    out.flush()


def print_figures(med, args):
    """The figures of the servers measured, without ratios (some peers were left out)."""
    names = [n for n in NAMES if n in args.only]
    out = sys.stdout
    out.write("\n%s (%s of %d run%s, %ds each)\n" % (
        ", ".join(TITLES[n] for n in names) + (" through " + args.emulator if args.emulator else ""),
        "median" if args.runs > 1 else "one", args.runs, "s" if args.runs > 1 else "", args.duration))
    for title, key, how in rows(args.connections):
        out.write("%-30s" % title + "".join(" %11s" % fmt(med[n].get(key), how) for n in names) + "\n")
    out.flush()


# ---- main -------------------------------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(description="Quorvel against nginx and the Python bridge.")
    p.add_argument("--console", required=True, help="the quorvel-console program")
    p.add_argument("--smoke", action="store_true", help="a short run that only checks the benchmark works")
    p.add_argument("--runs", type=int, help="repeat the whole measurement (median table); default 3, smoke 1")
    p.add_argument("--duration", type=int, help="seconds per wrk run (default 5, smoke 1)")
    p.add_argument("--calls", type=int, help="call requests per bridge (default 200, smoke 3)")
    p.add_argument("--idle", type=int, help="idle connections held open (default 2000, smoke 100)")
    p.add_argument("--connections", default="1,16,64", help="wrk connection counts")
    p.add_argument("--idle-seconds", type=float, help="seconds over which the idle wake-ups are counted (default 10, smoke 2)")
    p.add_argument("--only", default=",".join(NAMES), help="servers to measure (comma list)")
    p.add_argument("--json", help="write every run's figures to this file")
    p.add_argument("--emulator", help="runs the console program through this one (wine for the Windows build)")
    a = p.parse_args(argv)
    smoke = a.smoke
    a.runs = a.runs or (1 if smoke else 3)
    a.duration = a.duration or (1 if smoke else 5)
    a.calls = a.calls if a.calls is not None else (3 if smoke else 200)
    a.idle = a.idle if a.idle is not None else (100 if smoke else 2000)
    a.idle_seconds = a.idle_seconds or (2 if smoke else 10)
    a.connections = [int(x) for x in a.connections.split(",")]
    a.only = [x for x in a.only.split(",") if x]
    return a


def main(argv):
    args = parse_args(argv)
    for tool in ("wrk", "nginx", "ss"):
        if not shutil.which(tool):
            log("missing program: " + tool)
            return 2
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, 65536) if hard != resource.RLIM_INFINITY else 65536
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < args.idle + 256:
        log("open-file limit %d is too small for %d idle connections" % (want, args.idle))
        return 2

    tmp = tempfile.mkdtemp(prefix="quorvel-bench-")
    phone_log = os.path.join(tmp, "softphone.jsonl")
    phone_proc = subprocess.Popen([sys.executable, SOFTPHONE, "--port", "0", "--log", phone_log, "--quiet"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    runs = []
    try:
        first = re.search(rb"127\.0\.0\.1:(\d+)", phone_proc.stdout.readline())
        if not first:
            raise BenchError("the softphone stand-in did not start")
        phone_port = int(first.group(1))
        phone = PhoneLog(phone_log)
        for i in range(args.runs):
            order = [n for n in NAMES[i % 3:] + NAMES[:i % 3] if n in args.only]
            run = {}
            for name in order:
                log("run %d/%d: %s" % (i + 1, args.runs, name))
                run[name] = measure(name, args, tmp, phone, phone_port)
            runs.append(run)
            if args.json:
                with open(args.json, "w") as f:
                    json.dump({"runs": runs, "settings": vars(args)}, f, indent=1)
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"runs": runs, "settings": vars(args)}, f, indent=1)
        if all(n in args.only for n in NAMES):
            print_table(median_results(runs), args)
        else:
            print_figures(median_results(runs), args)
    except (BenchError, OSError, subprocess.SubprocessError) as e:
        log("FAILED: %s: %s" % (type(e).__name__, e))
        return 1
    finally:
        phone_proc.send_signal(signal.SIGTERM)
        try:
            phone_proc.wait(10)
        except subprocess.TimeoutExpired:
            phone_proc.kill()
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
