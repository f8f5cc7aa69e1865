"""The softphone failing in the middle of a call, against the real
quorvel-console and the stand-in softphone in its fault modes: it closes after
"HookOn", resets after "SetNumber", accepts but never reads (quietly, or while
asking for the terminal type over and over, so the client's answers fill the
socket buffers), or answers slowly. Each time the call ends with at most one
failure line, the HTTP client gets an answer that says so, the process is back
to its idle thread count, and the next call reaches the softphone."""

import os
import signal
import threading
import time
import unittest

from harness import (START_LINES, BridgeTestCase, Console, Softphone, free_port, not_confirmed, not_placed, options,
                     raw_http, wait_until, write_ini, BUSY, LOST, NOT_CONFIRMED, DEADLINE, CALL_ANSWER)

# The bridge's bounds on a stuck session (milliseconds, as its log lines say).
SEND_LIMIT, END_LIMIT = 5000, 2000
CUT_SHORT = "Softphone took no command line for %d ms: session closed" % SEND_LIMIT
NOT_ENDED = "Softphone did not end the session within %d ms of exit: session closed" % END_LIMIT
# Generous: the bound plus time for a sanitizer build to get there.
SLACK = END_LIMIT / 1000 + DEADLINE


def get(path):
    return b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def send_queue_to(port):
    """Bytes queued for sending on this machine's connections to 127.0.0.1:port (the
    system's TCP table), or None when there is no such connection."""
    total = None
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[2] == "0100007F:%04X" % port and fields[3] == "01":
                total = (total or 0) + int(fields[4].split(":")[0], 16)
    return total


def send_queue_full(port, settle=1.0):
    """Whether the queue towards port is large and has not moved for settle seconds: the
    writer is blocked, since the reader on the other side takes nothing."""
    first = send_queue_to(port)
    if not first or first < 64 * 1024:
        return False
    time.sleep(settle)
    return send_queue_to(port) == first


class FaultCase(BridgeTestCase):
    WITH_PHONE = False

    def start(self, phone_args, delay):
        self.phone = Softphone(self.tmp.path, *phone_args)
        self.http_port = free_port()
        write_ini(self.tmp.path, options(self.http_port, self.phone.port, delay))
        self.console = Console(self.tmp.path)
        self.console.wait_started()
        self.idle_threads = thread_count(self.console.proc.pid)

    def calls_log(self):
        return self.console.log()[START_LINES:]

    def wait_idle(self, timeout=SLACK):
        wait_until(lambda: thread_count(self.console.proc.pid) <= self.idle_threads, timeout,
                   "the threads to come back to %d" % self.idle_threads)

    def session_lines(self, session):
        return [r["text"] for r in self.phone.records("line") if r["session"] == session]


class SoftphoneFaults(FaultCase):
    def check_call(self, args, delay, failures, seen):
        """The first call meets the fault (stand-in options args, Telnet delay), ends with
        one of the failure lines (none: it goes through) after the stand-in saw the lines
        seen; failures maps each line to the status of the answer that quotes it (None: a
        line after "exit" that does not change the answer); the process is back to idle; the
        next call, to a healthy session, goes through; nothing else is logged."""
        self.start(args + ["--faulty", "1"], delay)
        answer = raw_http(self.http_port, get(b"/make_call=1"), timeout=SLACK)[0]
        wait_until(lambda: self.phone.records("close"), SLACK, "the first session to end")
        self.wait_idle()
        self.assertEqual(seen, self.session_lines(1))

        self.assertEqual(CALL_ANSWER, raw_http(self.http_port, get(b"/make_call=2"), timeout=SLACK + delay * 3 / 1000)[0])
        wait_until(lambda: len(self.phone.records("close")) >= 2, what="the second session to end")
        self.assertEqual(["HookOn", "SetNumber 2", "HookOff", "exit"], self.session_lines(2))
        self.wait_idle()

        log = self.calls_log()
        self.assertEqual("Request for a set of numbers 1 was received", log[0])
        second = log.index("Request for a set of numbers 2 was received")
        self.assertEqual(1 if failures else 0, second - 1, log)
        status = None
        if failures:
            self.assertIn(log[1], failures)
            status = failures[log[1]]
        if status == NOT_CONFIRMED:
            self.assertEqual(not_confirmed(log[1]), answer)
        else:
            self.assertEqual(not_placed(status, log[1]) if status else CALL_ANSWER, answer)
        self.assertEqual([], log[second + 1:])

    def test_close_after_hook_on(self):
        self.check_call(["--close-after", "HookOn"], 200, {"Connection Closed Gracefully.": LOST}, ["HookOn"])

    def test_close_after_hook_off_is_not_confirmed(self):
        # The session was gone before "exit" was written: the softphone may be dialling,
        # or not; asking again could dial twice.
        self.check_call(["--close-after", "HookOff"], 200, {"Softphone ended the session before exit": NOT_CONFIRMED},
                        ["HookOn", "SetNumber 1", "HookOff"])

    def test_reset_after_set_number(self):
        self.check_call(["--reset-after", "SetNumber"], 200, {"Connection Closed Gracefully.": LOST},
                        ["HookOn", "SetNumber 1"])

    def test_accepts_but_never_reads(self):
        # Every line fits in the buffers; the session would then stay open for good.
        self.check_call(["--no-read"], 0, {NOT_ENDED: NOT_CONFIRMED}, [])

    def test_never_reads_and_keeps_negotiating(self):
        # The client's answers fill the buffers: its reader blocks in a write, holding the
        # write lock, and the call's next line cannot leave. Filling takes the client a few
        # seconds (more under a sanitizer); the long pauses keep lines coming long after.
        self.check_call(["--no-read", "--flood"], 6000, {CUT_SHORT: LOST}, [])

    def test_answers_slowly(self):
        # The bridge does not wait for the softphone's answers, only for its end of the
        # session, which comes within the bound.
        self.check_call(["--slow", "0.1"], 200, {}, ["HookOn", "SetNumber 1", "HookOff", "exit"])

    def test_softphone_that_never_ends_sessions_blocks_calls_only_until_the_bound(self):
        # While the stuck session lasts, calls are refused; the bound frees it, and the
        # call that met it is answered then.
        self.start(["--no-read", "--faulty", "1"], 0)
        first = []
        caller = threading.Thread(target=lambda: first.append(raw_http(self.http_port, get(b"/make_call=1"))))
        started = time.monotonic()
        caller.start()
        wait_until(lambda: self.phone.records("stall"), what="the stand-in to stall")
        self.assertEqual(not_placed(BUSY, "Already connected."), raw_http(self.http_port, get(b"/make_call=2"))[0])
        caller.join(DEADLINE)
        self.assertEqual(not_confirmed(NOT_ENDED), first[0][0])
        self.assertGreater(first[0][1] - started, END_LIMIT / 1000)
        self.assertLess(first[0][1] - started, END_LIMIT / 1000 + DEADLINE / 3)
        self.assertEqual(CALL_ANSWER, raw_http(self.http_port, get(b"/make_call=3"))[0])
        wait_until(lambda: len(self.phone.records("close")) >= 2, what="the third call's session to end")
        self.assertEqual(["HookOn", "SetNumber 3", "HookOff", "exit"], self.session_lines(2))
        self.assertEqual({"Request for a set of numbers %d was received" % n for n in (1, 2, 3)} |
                         {"Already connected.", NOT_ENDED}, set(self.calls_log()))
        self.wait_idle()

    def test_held_session_is_not_cut_before_the_bound(self):
        # A softphone slow to end its session (well within the bound) keeps its session.
        self.start(["--hold", "0.5"], 0)
        self.assertEqual(CALL_ANSWER, raw_http(self.http_port, get(b"/make_call=1"))[0])
        wait_until(lambda: self.phone.records("close"), what="the held session to end")
        self.wait_idle()
        self.assertEqual(["Request for a set of numbers 1 was received"], self.calls_log())
        self.assertEqual([], [r for r in self.phone.records("error")])


class CallWhileBlocked(FaultCase):
    def test_second_call_is_refused_at_once_while_a_line_cannot_leave(self):
        # The client's reader is stuck in a write, holding the write lock, until the send
        # limit closes the session; a call meanwhile must not wait for that lock.
        self.start(["--no-read", "--flood"], 4000)
        answers = []
        first = threading.Thread(target=lambda: answers.append(
            raw_http(self.http_port, get(b"/make_call=1"), timeout=SLACK)[0]))
        first.start()
        wait_until(lambda: send_queue_full(self.phone.port, settle=0.3), 12, "the client's writes to block")
        if not first.is_alive():
            self.skipTest("the call ended before its writes blocked")
        self.assertEqual(not_placed(BUSY, "Already connected."), raw_http(self.http_port, get(b"/make_call=2"))[0])
        first.join(SLACK)
        self.assertEqual([not_placed(LOST, CUT_SHORT)], answers)


class ShutdownWhileBlocked(FaultCase):
    def test_sigterm_while_a_line_cannot_leave(self):
        # The call's thread is blocked on the softphone; closing must not wait for it.
        delay = 4.0
        self.start(["--no-read", "--flood"], int(delay * 1000))
        caller = threading.Thread(target=lambda: self.quiet_call(), daemon=True)
        started = time.monotonic()
        caller.start()
        # Once the client's queue towards the stand-in is full and still, its reader is
        # stuck in a write, and so is the call from its next line on: the first line due
        # after the fill. A moment after the next line time from now, the call is held in
        # that line (or in an earlier one, less than one pause before), well within the
        # guard's send limit, which is longer than a pause.
        wait_until(lambda: send_queue_full(self.phone.port, settle=0.3), 3 * delay, "the client's writes to block")
        now = time.monotonic() - started
        next_line = next((k * delay for k in (0, 1, 2, 3) if k * delay + 0.2 >= now), None)
        if next_line is None:
            self.skipTest("this machine took too long to fill the buffers")
        time.sleep(max(0.0, started + next_line + 0.2 - time.monotonic()))
        if not caller.is_alive():
            self.skipTest("the call ended before the moment was reached")
        self.assertEqual(["Request for a set of numbers 1 was received"], self.calls_log())
        rc, took = self.console.terminate(timeout=30)
        self.console_lines = self.console.out.snapshot()
        self.console = None
        caller.join(DEADLINE)
        self.assertEqual(0, rc)
        self.assertLess(took, 6.0)

    def quiet_call(self):
        try:
            raw_http(self.http_port, get(b"/make_call=1"), timeout=30)
        except OSError:
            pass


if __name__ == "__main__":
    unittest.main()
