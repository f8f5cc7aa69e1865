"""The real window program, quorvel, under Qt's offscreen platform: it serves
calls, the Telnet reader's hand-overs to the main thread run from Qt's loop
(otherwise the first session would never be released), and SIGTERM closes the
window with exit code 0."""

import os
import signal
import subprocess
import time
import unittest

from harness import Softphone, TempDir, free_port, options, raw_http, wait_until, write_ini, DEADLINE

WINDOW = os.environ.get("QV_WINDOW", "")
CALL_BODY = b"Request for a set of numbers was received"


@unittest.skipUnless(WINDOW, "QV_WINDOW names no program")
class WindowProgram(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.phone = Softphone(self.tmp.path)
        self.port = free_port()
        write_ini(self.tmp.path, options(self.port, self.phone.port, 50))
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.proc = subprocess.Popen([WINDOW], cwd=self.tmp.path, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def tearDown(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()
        self.phone.stop()
        self.tmp.cleanup()

    def answer(self, path):
        """The call answer, once the server listens (the window starts it while it opens)."""
        def attempt():
            try:
                return raw_http(self.port, b"GET " + path + b" HTTP/1.1\r\n\r\n")[0]
            except ConnectionRefusedError:
                return None
        return wait_until(attempt, what="the server to answer")

    def test_calls_go_through_one_after_the_other_and_sigterm_closes(self):
        for n in (1, 2, 3):
            with self.subTest(call=n):
                # A call racing the release of the previous session gets "Already
                # connected."; ask again until the softphone sees the new session.
                def placed():
                    self.assertTrue(self.answer(b"/make_call=%d" % n).endswith(CALL_BODY))
                    end = time.monotonic() + 2
                    while time.monotonic() < end:
                        if len(self.phone.records("connect")) >= n:
                            return True
                        time.sleep(0.02)
                    return False
                wait_until(placed, what="call %d to reach the softphone" % n)
                wait_until(lambda: len(self.phone.records("close")) >= n, what="session %d to end" % n)
        self.assertEqual(["SetNumber 1", "SetNumber 2", "SetNumber 3"],
                         [l for l in self.phone.lines() if l.startswith("SetNumber")])
        self.assertEqual(["dumb"] * 3, [r["text"] for r in self.phone.records("terminal")])

        start = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, self.proc.wait(DEADLINE))
        self.assertLess(time.monotonic() - start, 6.0)


if __name__ == "__main__":
    unittest.main()
