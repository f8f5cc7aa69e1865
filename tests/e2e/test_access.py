"""Optional access control of the real quorvel-console: [HTTP] Bind, User and
Password in Options.ini. Clients are curl and raw sockets on 127.0.0.1; the
stand-in softphone shows whether a call was placed."""

import base64
import socket
import subprocess
import time
import unittest

from harness import (anyone_can_dial, START_LINES, BridgeTestCase, Console, free_port, has_ipv6_loopback, raw_http, read_to_close, wait_until,
                     write_ini, DEADLINE)

USER, PASSWORD = "crm", "s3cr:et pass"
CALL_ANSWER_BODY = b"Request for a set of numbers was received"
USAGE_ANSWER_BODY = b"How to use: GET /make_call=9876543210"


def ini(http_port, telnet_port, extra=""):
    return "[HTTP]\r\nPort=%d\r\n%s[Telnet]\r\nPort=%d\r\nDelay=0\r\n" % (http_port, extra, telnet_port)


def get(path, credentials=None):
    head = b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if credentials is not None:
        head += b"Authorization: Basic " + base64.b64encode(credentials.encode("latin-1")) + b"\r\n"
    return head + b"\r\n"


def split(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return lines[0], lines[1:], body


class AccessCase(BridgeTestCase):
    def console_ended(self):
        # The password is never shown, whatever happened.
        for line in self.console.out.snapshot() + self.console.err.snapshot():
            self.assertNotIn(PASSWORD, line)
            self.assertNotIn(PASSWORD.split(":")[0], line)

    def start(self, extra, started=True):
        self.http_port = free_port()
        write_ini(self.tmp.path, ini(self.http_port, self.phone.port, extra))
        self.console = Console(self.tmp.path)
        if started:
            self.console.wait_started()
        return self.console

    def log_after_startup(self, count):
        wait_until(lambda: len(self.console.log()) >= count, what="%d log lines" % count)
        return [l for l in self.console.log() if not l.startswith(("WEB server", "Telnet ", "Call requests"))]


class Credentials(AccessCase):
    def test_call_requests_need_the_configured_credentials(self):
        self.start("User=%s\r\nPassword=%s\r\n" % (USER, PASSWORD))
        self.console.wait_log(lambda l: l == "Call requests need the configured user name and password")
        # credentials sent (None: no header), reason logged for the refusal. Each comes from
        # an address of its own: five failures from one address lock it out.
        refusals = [
            (None, "no credentials"),
            (USER + ":wrong", "wrong user name or password"),
            ("other:" + PASSWORD, "wrong user name or password"),
            (USER + ":" + PASSWORD[:-1], "wrong user name or password"),
            (USER + ":" + PASSWORD + "x", "wrong user name or password"),
            (USER, "wrong user name or password"),
            (":", "wrong user name or password"),
        ]
        for n, (credentials, reason) in enumerate(refusals, 1):
            with self.subTest(credentials=credentials):
                address = "127.0.0.%d" % n
                with socket.create_connection(("127.0.0.1", self.http_port), timeout=DEADLINE,
                                              source_address=(address, 0)) as s:
                    s.sendall(get(b"/make_call=5", credentials))
                    status, headers, body = split(read_to_close(s))
                self.assertEqual("HTTP/1.1 401 Unauthorized", status)
                self.assertEqual('WWW-Authenticate: Basic realm="Quorvel"', headers[-1])
                self.assertEqual(b"Unauthorized", body)
                self.assertEqual("Refused a call request from %s: %s" % (address, reason),
                                 self.log_after_startup(5 + n)[-1])
        self.assertEqual(len(refusals), len(self.log_after_startup(0)))
        # The usage answer needs nothing.
        status, _, body = split(raw_http(self.http_port, get(b"/"))[0])
        self.assertEqual(("HTTP/1.1 200 OK", USAGE_ANSWER_BODY), (status, body))
        self.assertEqual([], self.phone.records("connect"))

    def test_curl_with_the_right_credentials_places_the_call(self):
        self.start("User=%s\r\nPassword=%s\r\n" % (USER, PASSWORD))
        url = "http://127.0.0.1:%d/make_call=+79998877666" % self.http_port
        out = subprocess.run(["curl", "-s", "-i", "-u", USER + ":" + PASSWORD, url],
                             capture_output=True, timeout=DEADLINE, check=True).stdout
        status, _, body = split(out)
        self.assertEqual(("HTTP/1.1 200 OK", CALL_ANSWER_BODY), (status, body))
        wait_until(lambda: self.phone.records("close"), what="the session to end")
        self.assertEqual(["HookOn", "SetNumber +79998877666", "HookOff", "exit"], self.phone.lines())
        self.assertEqual(["Request for a set of numbers +79998877666 was received"], self.log_after_startup(6))
        # curl without -u gets the challenge; with the wrong password it is refused.
        for args in ([], ["-u", USER + ":nope"]):
            with self.subTest(args=args):
                code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}"] + args + [url],
                                      capture_output=True, timeout=DEADLINE, check=True).stdout
                self.assertEqual(b"401", code)
        self.assertEqual(1, len(self.phone.records("connect")))

    def test_user_without_password_setting_needs_an_empty_password(self):
        self.start("User=%s\r\n" % USER)
        self.assertEqual("HTTP/1.1 401 Unauthorized", split(raw_http(self.http_port, get(b"/make_call=1", USER + ":x"))[0])[0])
        self.assertEqual("HTTP/1.1 200 OK", split(raw_http(self.http_port, get(b"/make_call=1", USER + ":"))[0])[0])
        wait_until(lambda: self.phone.records("close"), what="the session to end")

    def test_without_user_setting_every_call_is_admitted(self):
        # The default keeps the open behaviour; credentials sent anyway change nothing.
        self.start("Password=%s\r\n" % PASSWORD)
        for n, credentials in enumerate((None, "any:thing"), 1):
            with self.subTest(credentials=credentials):
                status, _, body = split(raw_http(self.http_port, get(b"/make_call=%d" % n, credentials))[0])
                self.assertEqual(("HTTP/1.1 200 OK", CALL_ANSWER_BODY), (status, body))
                wait_until(lambda: len(self.phone.records("close")) >= n, what="the session to end")
        # Start-up lines come before the calls' lines: no extra one was written.
        wait_until(lambda: len(self.console.log()) >= START_LINES + 2, what="the calls' lines")
        self.assertEqual(["Request for a set of numbers 1 was received", "Request for a set of numbers 2 was received"],
                         self.console.log()[START_LINES:])


class Bind(AccessCase):
    def connect(self, address):
        with socket.create_connection((address, self.http_port), timeout=DEADLINE) as s:
            s.sendall(get(b"/"))
            return s.recv(65536)

    def test_bind_to_loopback_refuses_other_addresses(self):
        self.start("Bind=127.0.0.1\r\n")
        # The IPv6 loopback as well, where the machine has one.
        self.console.wait_log(lambda l: l == "WEB server listens on 127.0.0.1%s only"
                              % (" and ::1" if has_ipv6_loopback() else ""))
        self.assertTrue(self.connect("127.0.0.1").startswith(b"HTTP/1.1 200 OK"))
        with self.assertRaises(ConnectionRefusedError):
            self.connect("127.0.0.2")

    def test_bind_to_another_loopback_address(self):
        self.start("Bind=127.0.0.2\r\n")
        self.assertTrue(self.connect("127.0.0.2").startswith(b"HTTP/1.1 200 OK"))
        with self.assertRaises(ConnectionRefusedError):
            self.connect("127.0.0.1")

    def test_unusable_bind_address_starts_no_server(self):
        # Read as a number, each of these would have become 0.0.0.0: every address.
        for value in ("localhost", "127.0.0.l", "1.2.3", "256.0.0.1", "0.0.0.0.1"):
            with self.subTest(value=value):
                self.start("Bind=%s\r\n" % value, started=False)
                self.assertEqual(1, self.console.wait_exit())
                self.assertEqual(["[HTTP] Bind=%s is not an IP address or a list of them: the WEB server is not started" % value],
                                 self.console.log())
                for address in ("127.0.0.1", "127.0.0.2"):
                    with self.assertRaises(ConnectionRefusedError):
                        self.connect(address)
                self.console = None

    def test_empty_bind_listens_on_every_address(self):
        self.start("Bind=\r\n")
        for address in ("127.0.0.1", "127.0.0.2"):
            with self.subTest(address=address):
                self.assertTrue(self.connect(address).startswith(b"HTTP/1.1 200 OK"))
        self.console.wait_started()
        self.assertEqual(anyone_can_dial(self.http_port), self.console.log()[-1])
        self.assertEqual(START_LINES, len(self.console.log()))


if __name__ == "__main__":
    unittest.main()
