"""IPv6 with the real quorvel-console: where it listens by default and with Bind (as
`ss` sees it), calls over ::1 from clients for which "localhost" is ::1 (curl, and a
client that tries ::1 alone, as some runtimes do), a softphone reached at an IPv6
address, and the per-address bound and the lock-out counting an IPv6 client by its /64
(addresses of two /64s are put on the loopback interface for that, where the machine
lets this test do so)."""

import base64
import socket
import subprocess
import unittest

from harness import (ClosedUnanswered, Console, Softphone, TempDir, free_port, has_ipv6_loopback, read_to_close,
                     wait_until, write_ini, DEADLINE, anyone_can_dial, START_LINES)

CALL_ANSWER_BODY = b"Request for a set of numbers was received"
USAGE_ANSWER_BODY = b"How to use: GET /make_call=9876543210"
# One host's /64, and its neighbour's.
ONE_HOST = ["fd51:9e:1:1::%x" % n for n in range(1, 8)] + ["fd51:9e:1:1:ffff:ffff:ffff:fffe"]
NEIGHBOUR = "fd51:9e:1:2::1"


def ini(http_port, telnet_port, extra="", telnet_host=None):
    text = "[HTTP]\r\nPort=%d\r\n%s[Telnet]\r\nPort=%d\r\nDelay=0\r\n" % (http_port, extra, telnet_port)
    return text + ("Host=%s\r\n" % telnet_host if telnet_host else "")


def request(path, host, credentials=None):
    head = b"GET " + path + b" HTTP/1.1\r\nHost: " + host.encode() + b"\r\n"
    if credentials:
        head += b"Authorization: Basic " + base64.b64encode(credentials.encode()) + b"\r\n"
    return head + b"\r\n"


def ask(address, port, req, source=None):
    """The whole answer to req from the server at address (either family)."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(DEADLINE)
        if source:
            s.bind((source, 0))
        s.connect((address, port))
        s.sendall(req)
        return read_to_close(s)


def status_and_body(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body


def listening_on(port):
    """The local addresses of the TCP sockets listening on port, as ss shows them."""
    out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True,
                         timeout=DEADLINE, check=True).stdout
    return sorted(line.split()[3] for line in out.splitlines() if line.strip())


@unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback on this machine")
class IPv6Case(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.phone = None
        self.console = None

    def tearDown(self):
        try:
            if self.console:
                self.console.end_cleanly(self)
        finally:
            if self.phone:
                self.phone.stop()
            self.tmp.cleanup()

    def start(self, extra="", telnet_host=None, phone_host=None):
        self.phone = Softphone(self.tmp.path, *(["--host", phone_host] if phone_host else []))
        self.http_port = free_port()
        write_ini(self.tmp.path, ini(self.http_port, self.phone.port, extra, telnet_host))
        self.console = Console(self.tmp.path)
        self.console.wait_started()

    def placed(self, number, answer):
        """The answer is the call's, and the softphone got the number."""
        self.assertEqual(("HTTP/1.1 200 OK", CALL_ANSWER_BODY), status_and_body(answer))
        wait_until(lambda: "SetNumber %d" % number in self.phone.lines(), what="call %d" % number)
        # The next call must not find this session still open.
        wait_until(lambda: len(self.phone.records("close")) == len(self.phone.records("connect")),
                   what="call %d's session to end" % number)

    def curl(self, *args):
        return subprocess.run(["curl", "-s", "-i", "--max-time", str(DEADLINE), *args], capture_output=True,
                              timeout=DEADLINE * 2, check=True).stdout


class Listening(IPv6Case):
    def test_by_default_every_address_of_both_families_and_localhost_reaches_it(self):
        self.start()
        # The start-up lines are the usual ones: nothing about where it listens.
        self.assertEqual(["WEB server start on %d port" % self.http_port, "Telnet host: 127.0.0.1",
                          "Telnet port: %d" % self.phone.port, "Telnet delay: 0", anyone_can_dial(self.http_port)],
                         self.console.log())
        self.assertEqual(["0.0.0.0:%d" % self.http_port, "[::]:%d" % self.http_port], listening_on(self.http_port))
        port = self.http_port
        self.placed(1, self.curl("-g", "http://[::1]:%d/make_call=1" % port))
        # curl tries both of localhost's addresses; -6 makes it take ::1 alone.
        self.placed(2, self.curl("http://localhost:%d/make_call=2" % port))
        self.placed(3, self.curl("-6", "http://localhost:%d/make_call=3" % port))
        # A client that resolved localhost to ::1 and tries nothing else.
        self.placed(4, ask("::1", port, request(b"/make_call=4", "localhost:%d" % port)))
        # A browser typing the address in: the bracketed Host passes the rules.
        self.placed(5, ask("::1", port, request(b"/make_call=5", "[::1]:%d" % port).replace(
            b"\r\n\r\n", b"\r\nSec-Fetch-Site: none\r\n\r\n")))
        self.placed(6, ask("127.0.0.1", port, request(b"/make_call=6", "127.0.0.1:%d" % port)))
        self.assertEqual(["Request for a set of numbers %d was received" % n for n in range(1, 7)],
                         self.console.log()[START_LINES:])

    def test_bind_to_127_0_0_1_means_the_loopback_of_both_families(self):
        self.start("Bind=127.0.0.1\r\n")
        self.console.wait_log(lambda l: l == "WEB server listens on 127.0.0.1 and ::1 only")
        self.assertEqual(["127.0.0.1:%d" % self.http_port, "[::1]:%d" % self.http_port],
                         listening_on(self.http_port))
        self.placed(7, self.curl("-g", "http://[::1]:%d/make_call=7" % self.http_port))
        self.placed(8, self.curl("-4", "http://localhost:%d/make_call=8" % self.http_port))
        with self.assertRaises(ConnectionRefusedError):
            ask("127.0.0.2", self.http_port, request(b"/", "x"))

    def test_bind_takes_ipv6_addresses_in_a_list(self):
        self.start("Bind= [0:0::1] ,127.0.0.2\r\n")
        self.console.wait_log(lambda l: l == "WEB server listens on ::1 and 127.0.0.2 only")
        self.assertEqual(["127.0.0.2:%d" % self.http_port, "[::1]:%d" % self.http_port],
                         listening_on(self.http_port))
        self.assertEqual(("HTTP/1.1 200 OK", USAGE_ANSWER_BODY),
                         status_and_body(ask("::1", self.http_port, request(b"/", "[::1]"))))
        with self.assertRaises(ConnectionRefusedError):
            ask("127.0.0.1", self.http_port, request(b"/", "x"))

    def test_a_softphone_at_an_ipv6_address(self):
        self.start(telnet_host="::1", phone_host="::1")
        self.assertEqual("Telnet host: ::1", self.console.log()[1])
        self.placed(9, ask("127.0.0.1", self.http_port, request(b"/make_call=9", "127.0.0.1")))
        self.assertEqual(["HookOn", "SetNumber 9", "HookOff", "exit"], self.phone.lines())


@unittest.skipUnless(has_ipv6_loopback(), "no IPv6 loopback on this machine")
class PerClient(IPv6Case):
    """Clients sending from many addresses of one /64."""

    added = []

    @classmethod
    def setUpClass(cls):
        for address in ONE_HOST + [NEIGHBOUR]:
            done = subprocess.run(["ip", "-6", "addr", "add", address + "/128", "dev", "lo", "nodad"],
                                  capture_output=True, timeout=DEADLINE)
            if done.returncode != 0:
                cls.tearDownClass()
                raise unittest.SkipTest("cannot add addresses to the loopback interface: %s" % done.stderr)
            cls.added.append(address)

    @classmethod
    def tearDownClass(cls):
        while cls.added:
            subprocess.run(["ip", "-6", "addr", "del", cls.added.pop() + "/128", "dev", "lo"],
                           capture_output=True, timeout=DEADLINE)

    def test_unfinished_requests_are_bounded_per_64(self):
        self.start("MaxPendingPerAddress=3\r\nRequestTimeout=120000\r\n")
        silent = []
        try:
            # Five silent connections, each from an address of its own, all of one host's
            # /64: three are kept, two closed without an answer (two listeners accept at
            # once, so which ones need not follow the connects).
            for source in ONE_HOST[:5]:
                s = socket.socket(socket.AF_INET6)
                s.settimeout(DEADLINE)
                s.bind((source, 0))
                s.connect(("::1", self.http_port))
                silent.append(s)
            closed = ClosedUnanswered(silent)

            wait_until(lambda: closed.count() >= 2, what="the connections past the bound to be closed")
            self.console.wait_log(lambda l: l == "3 unfinished requests from fd51:9e:1:1::/64: "
                                               "further connections from there are closed")
            # The neighbouring /64 and the loopback are served meanwhile.
            for source in (NEIGHBOUR, "::1"):
                self.assertEqual(("HTTP/1.1 200 OK", USAGE_ANSWER_BODY),
                                 status_and_body(ask("::1", self.http_port, request(b"/", "[::1]"), source)))
            # The three kept were kept indeed: each is answered once it asks.
            kept = closed.kept()
            self.assertEqual(3, len(kept))
            for s in kept:
                s.sendall(request(b"/", "[::1]"))
                self.assertEqual(("HTTP/1.1 200 OK", USAGE_ANSWER_BODY), status_and_body(read_to_close(s)))
        finally:
            for s in silent:
                s.close()
        # Done with, they no longer count: that /64 is served again.
        self.assertEqual(("HTTP/1.1 200 OK", USAGE_ANSWER_BODY),
                         status_and_body(ask("::1", self.http_port, request(b"/", "[::1]"), ONE_HOST[5])))

    def test_the_lock_out_holds_for_every_address_of_the_64(self):
        self.start("User=crm\r\nPassword=pw\r\n")
        # Five failures, each from another address of the one host.
        for source in ONE_HOST[:5]:
            answer = ask("::1", self.http_port, request(b"/make_call=5", "[::1]", "crm:wrong"), source)
            self.assertEqual("HTTP/1.1 401 Unauthorized", status_and_body(answer)[0], source)
        # A sixth address of it is locked out, the right credentials not even looked at...
        answer = ask("::1", self.http_port, request(b"/make_call=5", "[::1]", "crm:pw"), ONE_HOST[-1])
        self.assertEqual("HTTP/1.1 429 Too Many Requests", status_and_body(answer)[0])
        self.console.wait_log(lambda l: l == "Call requests from fd51:9e:1:1::/64 refused for 1 s after repeated "
                                             "failed attempts")
        # ... while the neighbour's failure is only its first, and the loopback calls.
        answer = ask("::1", self.http_port, request(b"/make_call=5", "[::1]", "crm:wrong"), NEIGHBOUR)
        self.assertEqual("HTTP/1.1 401 Unauthorized", status_and_body(answer)[0])
        self.placed(5, ask("::1", self.http_port, request(b"/make_call=5", "[::1]", "crm:pw"), "::1"))
        refused = [l for l in self.console.log() if l.startswith("Refused a call request from ")]
        self.assertEqual(["Refused a call request from %s: wrong user name or password" % a
                          for a in ONE_HOST[:5] + [NEIGHBOUR]], refused)


if __name__ == "__main__":
    unittest.main()
