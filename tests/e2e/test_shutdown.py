"""Closing quorvel-console with SIGTERM or SIGINT: while a call is in its pauses
and while the softphone holds a session open, the program ends within 6 s with
exit code 0, every time; a call it cuts short is answered that it was not
placed."""

import os
import signal
import threading
import unittest

from harness import (Console, Softphone, TempDir, free_port, not_placed, options, raw_http, wait_until, write_ini, START_LINES,
                     UNREACHABLE)

RUNS = int(os.environ.get("QV_SHUTDOWN_RUNS", "20"))
LIMIT = 6.0


class Shutdown(unittest.TestCase):
    def run_once(self, delay, hold, wait_for, sig=signal.SIGTERM):
        tmp = TempDir()
        phone = Softphone(tmp.path, "--hold", str(hold))
        console = None
        try:
            port = free_port()
            write_ini(tmp.path, options(port, phone.port, delay))
            console = Console(tmp.path)
            console.wait_log(lambda l: l.startswith("Telnet delay: "), "the start-up lines")
            # The caller may see its connection dropped when the server goes away.
            caller = threading.Thread(target=lambda: self.call(port), daemon=True)
            caller.start()
            wait_until(lambda: wait_for(phone), what="the call to reach its stage")
            rc, took = console.terminate(sig, timeout=LIMIT + 10)
            caller.join(10)
            self.assertEqual(0, rc)
            self.assertLess(took, LIMIT)
            self.assertEqual([], console.err.snapshot())
            return took
        finally:
            if console and console.proc.poll() is None:
                console.terminate(signal.SIGKILL)
            phone.stop()
            tmp.cleanup()

    @staticmethod
    def call(port):
        try:
            raw_http(port, b"GET /make_call=+79998877666 HTTP/1.1\r\n\r\n", timeout=30)
        except OSError:
            pass

    def test_during_the_pauses(self):
        for run in range(RUNS):
            with self.subTest(run=run):
                self.run_once(delay=2000, hold=0, wait_for=lambda p: "HookOn" in p.lines())

    def test_during_a_pause_of_the_largest_delay(self):
        # Delay -1 is held as 4294967295 ms: only the shutdown ends that pause.
        for run in range(max(1, RUNS // 4)):
            with self.subTest(run=run):
                self.run_once(delay=-1, hold=0, wait_for=lambda p: "HookOn" in p.lines())

    def test_while_a_session_is_held_open(self):
        for run in range(RUNS):
            with self.subTest(run=run):
                self.run_once(delay=0, hold=60, wait_for=lambda p: p.records("hold"))

    def test_call_cut_short_is_answered_as_not_placed(self):
        for run in range(3):
            with self.subTest(run=run):
                tmp = TempDir()
                phone = Softphone(tmp.path)
                try:
                    port = free_port()
                    write_ini(tmp.path, options(port, phone.port, 2000))
                    console = Console(tmp.path)
                    console.wait_log(lambda l: l.startswith("Telnet delay: "), "the start-up lines")
                    answers = []
                    caller = threading.Thread(target=lambda: answers.append(raw_http(
                        port, b"GET /make_call=5 HTTP/1.1\r\n\r\n", timeout=30)[0]))
                    caller.start()
                    wait_until(lambda: "HookOn" in phone.lines(), what="the call's first line")
                    rc, _ = console.terminate()
                    caller.join(10)
                    self.assertEqual(0, rc)
                    self.assertEqual([not_placed(UNREACHABLE, "Quorvel is closing")], answers)
                    self.assertEqual(["HookOn"], phone.lines())
                    # Nothing is logged for it beyond the request.
                    self.assertEqual(["Request for a set of numbers 5 was received"], console.log()[START_LINES:])
                finally:
                    phone.stop()
                    tmp.cleanup()

    def test_sigint_closes_like_sigterm(self):
        self.run_once(delay=2000, hold=60, wait_for=lambda p: "HookOn" in p.lines(), sig=signal.SIGINT)


if __name__ == "__main__":
    unittest.main()
