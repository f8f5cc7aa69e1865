"""The stand-in softphone speaks enough Telnet for the bridge and records
exactly what it was sent; the bridge tests rely on both."""

import socket
import time
import unittest

from harness import Softphone, TempDir, wait_until, DEADLINE

IAC, DONT, DO, WONT, WILL, SB, NOP, SE = 255, 254, 253, 252, 251, 250, 241, 240


def recv_until(sock, needle, timeout=DEADLINE):
    sock.settimeout(timeout)
    data = b""
    while needle not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    return data


def recv_all(sock, timeout=DEADLINE):
    sock.settimeout(timeout)
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


class SoftphoneTest(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.phones = []

    def tearDown(self):
        for p in self.phones:
            p.stop()
        self.tmp.cleanup()

    def start(self, *extra):
        p = Softphone(self.tmp.path, *extra)
        self.phones.append(p)
        return p

    def test_negotiates_records_lines_and_ends_on_exit(self):
        p = self.start()
        with socket.create_connection(("127.0.0.1", p.port)) as s:
            greeting = recv_until(s, b"softphone> ")
            self.assertTrue(greeting.startswith(bytes([IAC, WILL, 1, IAC, DO, 24])), greeting)
            s.sendall(bytes([IAC, DO, 1, IAC, WILL, 24]))
            self.assertIn(bytes([IAC, SB, 24, 1, IAC, SE]), recv_until(s, bytes([IAC, SE])))
            s.sendall(bytes([IAC, SB, 24, 0]) + b"dumb" + bytes([IAC, SE]))
            # A command split over two sends and an escaped 255 in the data.
            s.sendall(b"Hook")
            s.sendall(b"On\r\nSetNumber +7\xff\xff1\r\nHookOff\r\n")
            s.sendall(b"exit\r\n")
            tail = recv_all(s)
            self.assertTrue(tail.endswith(b"Bye\r\n"), tail)
        wait_until(lambda: p.records("close"), what="close record")
        self.assertEqual(["HookOn", "SetNumber +7\xff1", "HookOff", "exit"], p.lines())
        self.assertTrue(all(r["raw"].endswith("0d0a") for r in p.records("line")))
        self.assertEqual(["dumb"], [r["text"] for r in p.records("terminal")])
        stamps = [r["mono"] for r in p.records("line")]
        self.assertEqual(sorted(stamps), stamps)

    def test_line_ended_by_lf_alone_is_recorded_with_its_bytes(self):
        p = self.start()
        with socket.create_connection(("127.0.0.1", p.port)) as s:
            s.sendall(b"HookOn\nexit\n")
            recv_all(s)
        wait_until(lambda: p.records("close"), what="close record")
        self.assertEqual(["486f6f6b4f6e0a", "657869740a"], [r["raw"] for r in p.records("line")])

    def test_hold_keeps_session_open_after_exit(self):
        p = self.start("--hold", "1.0")
        with socket.create_connection(("127.0.0.1", p.port)) as s:
            s.sendall(b"exit\r\n")
            start = time.monotonic()
            recv_all(s)
            held = time.monotonic() - start
        self.assertGreaterEqual(held, 0.9)
        self.assertLess(held, DEADLINE)

    def test_close_at_once_sends_nothing(self):
        p = self.start("--close-at-once")
        with socket.create_connection(("127.0.0.1", p.port)) as s:
            self.assertEqual(b"", recv_all(s))
        wait_until(lambda: p.records("close"), what="close record")
        self.assertEqual([], p.lines())

    def test_modes_of_a_hung_softphone_and_of_one_that_ends_the_session_as_it_dials(self):
        # --no-read: the greeting, then nothing is read, and the session stays open;
        # --close-after HookOff: the lines up to HookOff, then an orderly end.
        for mode, lines, ends in ((["--no-read"], [], False),
                                  (["--close-after", "HookOff"], ["HookOn", "SetNumber 1", "HookOff"], True)):
            with self.subTest(mode=mode):
                p = self.start(*mode)
                with socket.create_connection(("127.0.0.1", p.port)) as s:
                    recv_until(s, b"softphone> ")
                    s.sendall(b"HookOn\r\nSetNumber 1\r\nHookOff\r\n")
                    if ends:
                        tail = recv_all(s)
                        self.assertFalse(tail.endswith(b"Bye\r\n"), tail)
                    else:
                        wait_until(lambda: p.records("stall"), what="the stall record")
                        s.sendall(b"exit\r\n")
                        # Only the NOPs it sends now and then arrive; the session stays.
                        s.settimeout(DEADLINE)
                        self.assertEqual(bytes([IAC, NOP]), s.recv(2))
                        self.assertEqual([], p.records("close"))
                self.assertEqual(lines, p.lines())

    def test_no_listen_refuses_connections(self):
        p = self.start("--no-listen")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", p.port), timeout=DEADLINE).close()

    def test_sessions_are_numbered_and_served_side_by_side(self):
        p = self.start()
        a = socket.create_connection(("127.0.0.1", p.port))
        b = socket.create_connection(("127.0.0.1", p.port))
        try:
            b.sendall(b"HookOn\r\nexit\r\n")
            recv_all(b)
            a.sendall(b"exit\r\n")
            recv_all(a)
        finally:
            a.close()
            b.close()
        wait_until(lambda: len(p.records("close")) == 2, what="two close records")
        by_session = {}
        for r in p.records("line"):
            by_session.setdefault(r["session"], []).append(r["text"])
        self.assertEqual(sorted(by_session.values()), [["HookOn", "exit"], ["exit"]])


if __name__ == "__main__":
    unittest.main()
