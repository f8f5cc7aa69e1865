"""A call's lines go only into the session it opened: two calls 50 ms apart
against the real quorvel-console, with the stand-in softphone in each of its
fault modes on the first session. A softphone that ends call A's session in
one of A's pauses lets call B open the next session; A's remaining lines must
then go nowhere, and A's answer must say that its call was not placed (or, once
"HookOff" had gone out, that it was sent but not confirmed)."""

import os
import threading
import time
import unittest

from harness import Console, Softphone, free_port, options, raw_http, wait_until, write_ini, DEADLINE
from test_faults import FaultCase, thread_count

CALLS = ("111", "222")
# The stand-in's fault modes, each with how often the pair of calls is repeated: the
# modes that end a session early race with the second call, the others do not.
RACE = int(os.environ.get("QV_ISOLATION_RUNS", "2"))
FAULTS = [
    (["--close-after", "HookOn"], RACE),
    (["--close-after", "SetNumber"], RACE),
    (["--close-after", "HookOff"], RACE),
    (["--reset-after", "HookOn"], RACE),
    (["--reset-after", "SetNumber"], RACE),
    (["--reset-after", "HookOff"], RACE),
    (["--close-at-once"], RACE),
    (["--reset-on-exit"], 1),
    (["--hold", "1"], 1),
    (["--slow", "0.1"], 1),
    (["--no-read"], 1),
    (["--no-read", "--flood"], 1),
]
# Fault modes that end the first session before call A is done with it.
CUT = {"--close-after", "--reset-after"}


def sequence(number):
    return ["HookOn", "SetNumber " + number, "HookOff", "exit"]


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


def reason_of(answer):
    """The logged line that the answer to a call not placed, or not confirmed, quotes."""
    body = answer.partition(b"\r\n\r\n")[2]
    for prefix in (b"Call not placed: ", b"Call sent, not confirmed: "):
        if body.startswith(prefix):
            return body[len(prefix):].decode("latin-1")
    return None


def is_prefix(lines, whole):
    return lines == whole[:len(lines)]


class CallsNeverShareASession(FaultCase):
    def pair(self):
        """Call A, then call B 50 ms later; returns their answers."""
        answers = {}

        def call(number):
            answers[number] = raw_http(self.http_port, b"GET /make_call=" + number.encode() +
                                       b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")[0]
        first = threading.Thread(target=call, args=(CALLS[0],))
        second = threading.Thread(target=call, args=(CALLS[1],))
        first.start()
        time.sleep(0.05)
        second.start()
        first.join(DEADLINE)
        second.join(DEADLINE)
        return answers

    def sessions(self):
        by_session = {}
        for r in self.phone.records("line"):
            by_session.setdefault(r["session"], []).append(r["text"])
        return by_session

    def test_every_fault_mode(self):
        port = None
        for args, runs in FAULTS:
            for run in range(runs):
                with self.subTest(fault=" ".join(args), run=run):
                    # A fresh stand-in each time, so that its first session is the faulty one.
                    self.phone = Softphone(self.tmp.path, *args, "--faulty", "1", port=port or 0)
                    if self.console is None:
                        port = self.phone.port
                        self.http_port = free_port()
                        write_ini(self.tmp.path, options(self.http_port, port))
                        self.console = Console(self.tmp.path)
                        self.console.wait_log(lambda l: l.startswith("Telnet delay: "), "the start-up lines")
                        self.idle_threads = thread_count(self.console.proc.pid)
                    try:
                        self.check_pair(args)
                    finally:
                        self.phone.stop()
                        # The next stand-in may get the same record file name.
                        os.remove(self.phone.log)
                        self.phone = None
                        # Both calls have answered; the sessions end with the stand-in.
                        self.wait_idle()

    def mixed(self):
        """The sessions whose lines are not the start of one call's lines."""
        return [(session, lines) for session, lines in sorted(self.sessions().items())
                if not any(is_prefix(lines, sequence(n)) for n in CALLS)]

    def check_pair(self, args):
        answers = self.pair()
        self.assertEqual(set(CALLS), set(answers), "a call got no answer")
        # A call that says it was placed reached one session with all its lines (unless the
        # stand-in reads nothing). Once those are in, or the lines are mixed already, the
        # stand-in has recorded what the calls wrote.
        placed = [n for n in CALLS if status_of(answers[n]) == 200 and "--no-read" not in args]
        wait_until(lambda: self.mixed() or all(sequence(n) in self.sessions().values() for n in placed),
                   what="the four lines of calls %s" % placed)
        self.assertEqual([], self.mixed())
        if args[0] in CUT:
            self.assertEqual(202 if args[1] == "HookOff" else 502, status_of(answers[CALLS[0]]), answers[CALLS[0]])
        for number in CALLS:
            if status_of(answers[number]) != 200:
                # Its one failure line is in the log, and the answer quotes it.
                self.assertIsNotNone(reason_of(answers[number]), answers[number])
                self.console.wait_log(lambda l: l == reason_of(answers[number]), "the line of call " + number)


if __name__ == "__main__":
    unittest.main()
