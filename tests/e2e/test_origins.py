"""Web pages and password guessers against the real quorvel-console: requests
shaped as browsers send them (fetch metadata, Origin, Referer, Host) from
Python's http.client and curl, [HTTP] AllowOrigin and AllowHost, preflights,
and the lock-out after repeated wrong credentials. The stand-in softphone
shows whether a call was placed."""

import base64
import http.client
import socket
import subprocess
import time
import unittest

from harness import (START_LINES, BridgeTestCase, Console, free_port, raw_http, wait_until, write_ini, DEADLINE,
                     CALL_ANSWER, USAGE_ANSWER)

CALL_BODY = b"Request for a set of numbers was received"
USAGE_BODY = b"How to use: GET /make_call=9876543210"
REFUSED_BODY = b"Call not placed: cross-site request refused (see AllowOrigin in the README)"
LOCKED_BODY = b"Call not placed: too many failed attempts"
FOREIGN = "http://127.0.0.2:8123"
CRM = "http://127.0.0.3:3000"


def ini(http_port, telnet_port, extra=""):
    return "[HTTP]\r\nPort=%d\r\n%s[Telnet]\r\nPort=%d\r\nDelay=0\r\n" % (http_port, extra, telnet_port)


def cross_site(origin, via="Referer"):
    """What a browser sends for a request from a page of origin: an image or a link
    names it in Referer, a fetch in Origin."""
    return [("Sec-Fetch-Site", "cross-site"), (via, origin + ("/page.html" if via == "Referer" else ""))]


def refusal(why):
    return "Refused a call request from 127.0.0.1: " + why


def from_origin(origin):
    return refusal("cross-site request from %s (allowed only by [HTTP] AllowOrigin)" % origin)


def for_host(host):
    return refusal("browser request for host %s (allowed only by [HTTP] AllowHost)" % host)


class OriginCase(BridgeTestCase):
    def setUp(self):
        super().setUp()
        self.calls = 0

    def start(self, extra=""):
        self.http_port = free_port()
        write_ini(self.tmp.path, ini(self.http_port, self.phone.port, extra))
        self.console = Console(self.tmp.path)
        self.console.wait_started()

    def request(self, path, headers, method="GET", host=None, source="127.0.0.1"):
        """(status, header list, body) from http.client; Host is this server unless given."""
        conn = http.client.HTTPConnection("127.0.0.1", self.http_port, timeout=DEADLINE,
                                          source_address=(source, 0))
        try:
            conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
            conn.putheader("Host", host or "127.0.0.1:%d" % self.http_port)
            for name, value in headers:
                conn.putheader(name, value)
            conn.endheaders()
            response = conn.getresponse()
            return response.status, response.getheaders(), response.read()
        finally:
            conn.close()

    def call_placed(self, number):
        """Waits for the session of the next call to end; checks it dialled number."""
        self.calls += 1
        wait_until(lambda: len(self.phone.records("close")) >= self.calls, what="call %d to end" % self.calls)
        self.assertEqual("SetNumber " + number, self.phone.lines()[-3])
        self.console.wait_log(lambda l: l == "Request for a set of numbers %s was received" % number)

    def last_log(self, count):
        """The log's last line once it holds count lines after the start-up lines."""
        wait_until(lambda: len(self.console.log()) >= START_LINES + count, what="%d log lines" % count)
        return self.console.log()[-1]

    def check(self, cases):
        """cases: (headers, host, log line of the refusal or None for a call). Each case
        dials a number of its own; a refused one must leave the softphone alone."""
        lines = len(self.console.log()) - START_LINES
        for n, (headers, host, refused) in enumerate(cases, 1):
            number = "7%03d" % n
            with self.subTest(headers=headers, host=host):
                status, answer_headers, body = self.request("/make_call=" + number, headers, host=host)
                names = [name.lower() for name, _ in answer_headers]
                self.assertNotIn("access-control-allow-origin", names)
                if refused:
                    self.assertEqual((403, REFUSED_BODY), (status, body))
                    self.assertIn(("Content-Type", "text/plain"), answer_headers)
                    lines += 1
                    self.assertEqual(refused, self.last_log(lines))
                else:
                    self.assertEqual((200, CALL_BODY), (status, body))
                    lines += 1
                    self.assertEqual("Request for a set of numbers %s was received" % number, self.last_log(lines))
                    self.call_placed(number)
        self.assertEqual(self.calls, len(self.phone.records("connect")))
        self.assertEqual(lines, len(self.console.log()) - START_LINES)


class BrowserShapedRequests(OriginCase):
    def test_without_settings_only_the_own_origin_and_no_page_call(self):
        self.start()
        own = "http://127.0.0.1:%d" % self.http_port
        self.check([
            ([], None, None),                                        # curl, a script, a back-end
            ([("Sec-Fetch-Site", "none")], None, None),             # typed into the address bar
            ([("Sec-Fetch-Site", "same-origin"), ("Referer", own + "/")], None, None),
            ([("Origin", own)], None, None),
            ([("Sec-Fetch-Site", "none")], "localhost:%d" % self.http_port, None),
            ([("Sec-Fetch-Site", "none")], "%s:%d" % (socket.gethostname(), self.http_port), None),
            (cross_site(FOREIGN), None, from_origin(FOREIGN)),     # <img>, a link
            (cross_site(FOREIGN, "Origin"), None, from_origin(FOREIGN)),
            ([("Sec-Fetch-Site", "same-site"), ("Origin", "http://127.0.0.1:3000")], None,
             from_origin("http://127.0.0.1:3000")),
            ([("Sec-Fetch-Site", "cross-site")], None, from_origin("an unnamed origin")),
            ([("Referer", FOREIGN + "/")], None, from_origin(FOREIGN)),  # no fetch metadata
            ([("Origin", "null")], None, from_origin("null")),
            ([("Origin", "http://evil\x01\\.example")], None, from_origin("http://evil\\x01\\\\.example")),
            # DNS rebinding: the page's own name now points at 127.0.0.1.
            ([("Sec-Fetch-Site", "same-origin"), ("Origin", "http://attacker.example:%d" % self.http_port)],
             "attacker.example:%d" % self.http_port, for_host("attacker.example")),
            ([("Referer", "http://attacker.example/")], "attacker.example", for_host("attacker.example")),
        ])
        # Without AllowOrigin every page's preflight is refused, in words and in the log.
        status, headers, body = self.request("/make_call=1", [("Origin", CRM), ("Access-Control-Request-Method", "GET")],
                                             "OPTIONS")
        self.assertEqual((403, b"Call not placed: cross-site request refused (see AllowOrigin in the README)"),
                         (status, body))
        self.assertNotIn("Access-Control-Allow-Origin", dict(headers))
        self.console.wait_log(lambda l: l == from_origin(CRM), "the preflight's refusal")

    def test_listed_origins_and_hosts_call_and_may_read_the_answer(self):
        self.start("AllowOrigin=%s, https://crm.example.com\r\nAllowHost=quorvel.test\r\n" % CRM)
        # Requests without browser markers get the very bytes they always got.
        self.assertEqual(USAGE_ANSWER, raw_http(self.http_port, b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")[0])
        self.assertEqual(CALL_ANSWER,
                         raw_http(self.http_port, b"GET /make_call=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")[0])
        self.call_placed("1")

        # A fetch from a listed origin: the page may read the call answer and the usage answer.
        for path, body in (("/make_call=2", CALL_BODY), ("/", USAGE_BODY)):
            with self.subTest(path=path):
                status, headers, answer = self.request(path, cross_site(CRM, "Origin"))
                self.assertEqual((200, body), (status, answer))
                self.assertEqual([("Connection", "close"), ("Access-Control-Allow-Origin", CRM), ("Vary", "Origin"),
                                  ("Access-Control-Expose-Headers", "Retry-After")], headers[:4])
        self.call_placed("2")
        url = "http://127.0.0.1:%d/make_call=3" % self.http_port
        out = subprocess.run(["curl", "-s", "-i", "-H", "Origin: https://crm.example.com", url],
                             capture_output=True, timeout=DEADLINE, check=True).stdout
        self.assertIn(b"\r\nAccess-Control-Allow-Origin: https://crm.example.com\r\nVary: Origin\r\n", out)
        self.assertTrue(out.endswith(b"\r\n\r\n" + CALL_BODY))
        self.call_placed("3")

        # The preflight of a fetch that sends credentials.
        preflight = [("Origin", CRM), ("Access-Control-Request-Method", "GET"),
                     ("Access-Control-Request-Headers", "authorization")]
        status, headers, body = self.request("/make_call=4", preflight, "OPTIONS")
        self.assertEqual((204, b""), (status, body))
        self.assertEqual([("Connection", "close"), ("Access-Control-Allow-Origin", CRM), ("Vary", "Origin"),
                          ("Access-Control-Expose-Headers", "Retry-After"), ("Access-Control-Allow-Methods", "GET"),
                          ("Access-Control-Allow-Headers", "Authorization"),
                          ("Access-Control-Allow-Private-Network", "true"), ("Server", "Quorvel/1.0")], headers)
        # The preflight of a page not listed is refused and logged; any other OPTIONS of
        # the call path is a method that does not dial.
        status, _, _ = self.request("/make_call=4", [("Origin", FOREIGN), ("Access-Control-Request-Method", "GET")],
                                    "OPTIONS")
        self.assertEqual(403, status)
        self.console.wait_log(lambda l: l == from_origin(FOREIGN), "the preflight's refusal")
        for headers in ([("Origin", CRM)], []):
            with self.subTest(options=headers):
                status, answer, _ = self.request("/make_call=4", headers, "OPTIONS")
                self.assertEqual((405, "GET"), (status, dict(answer)["Allow"]))
        # Any other OPTIONS keeps the old answer: none.
        with self.assertRaises(http.client.RemoteDisconnected):
            self.request("/", [], "OPTIONS")

        self.check([
            (cross_site("https://crm.example.com"), None, None),           # a link on the CRM's page
            (cross_site("http://127.0.0.3:3001"), None, from_origin("http://127.0.0.3:3001")),
            ([("Sec-Fetch-Site", "same-origin")], "quorvel.test:%d" % self.http_port, None),
            ([("Sec-Fetch-Site", "same-origin")], "attacker.example:%d" % self.http_port,
             for_host("attacker.example")),
        ])

    def test_star_lets_every_page_call(self):
        self.start("AllowOrigin=*\r\n")
        status, headers, body = self.request("/make_call=5", cross_site(FOREIGN, "Origin"))
        self.assertEqual((200, CALL_BODY), (status, body))
        self.assertIn(("Access-Control-Allow-Origin", FOREIGN), headers)
        self.call_placed("5")
        status, _, body = self.request("/make_call=6", [("Sec-Fetch-Site", "same-origin")],
                                       host="attacker.example")
        self.assertEqual((200, CALL_BODY), (status, body))
        self.call_placed("6")


NAVIGATE = [("Sec-Fetch-Mode", "navigate"), ("Sec-Fetch-Dest", "document"), ("Upgrade-Insecure-Requests", "1"),
            ("Accept", "text/html,application/xhtml+xml,*/*;q=0.8")]


def waits(number):
    return "Call to %s from 127.0.0.1 waits for a click on its confirmation page" % number


class Navigations(OriginCase):
    """A browser loading the call URL as a document gets the confirmation page; its button
    (a POST from the page itself) dials."""

    def page(self, number, headers, host=None):
        status, answer_headers, body = self.request("/make_call=" + number, headers, host=host)
        self.assertEqual(200, status)
        self.assertIn(b'<form method="post">', body)
        self.assertIn(("Content-Type", "text/html; charset=utf-8"), answer_headers)
        self.assertIn(("X-Frame-Options", "DENY"), answer_headers)
        self.assertIn(("Cache-Control", "no-store"), answer_headers)
        self.assertIn("frame-ancestors 'none'", dict(answer_headers)["Content-Security-Policy"])
        self.console.wait_log(lambda l: l == waits(number), "the confirmation page's line")
        return body

    def test_navigations_get_the_page_and_its_button_dials(self):
        self.start("AllowOrigin=%s\r\n" % CRM)
        own = "http://127.0.0.1:%d" % self.http_port
        cases = [
            ("typed, a bookmark, a link in a mail", [("Sec-Fetch-Site", "none")] + NAVIGATE),
            ("another site's link or redirect", cross_site(FOREIGN) + NAVIGATE),
            ("a frame on another site's page", cross_site(FOREIGN) + [("Sec-Fetch-Mode", "navigate"),
                                                                       ("Sec-Fetch-Dest", "iframe")]),
            ("a reload of the page itself", [("Sec-Fetch-Site", "same-origin")] + NAVIGATE),
            ("no fetch metadata: Upgrade-Insecure-Requests", [("Upgrade-Insecure-Requests", "1")]),
            ("no fetch metadata: Accept", [("Accept", "text/html;q=0.9, */*")]),
        ]
        for n, (title, headers) in enumerate(cases, 1):
            with self.subTest(title):
                body = self.page("80%d" % n, headers)
                self.assertIn(b"Call 80%d?" % n, body)
        self.assertEqual([], self.phone.records("connect"))
        # The number is shown escaped.
        self.assertIn(b"Call &lt;b&gt;&amp;amp;?", self.page("<b>&amp;", NAVIGATE))

        # The button: a POST from the page's own origin, with or without fetch metadata.
        for n, headers in enumerate(([("Origin", own), ("Sec-Fetch-Site", "same-origin")] + NAVIGATE[:2],
                                     [("Origin", own)]), 1):
            with self.subTest(button=headers):
                number = "81%d" % n
                status, _, body = self.request("/make_call=" + number, headers + [("Content-Length", "0")], "POST")
                self.assertEqual((200, CALL_BODY), (status, body))
                self.console.wait_log(lambda l: l == "Call to %s confirmed from 127.0.0.1" % number)
                self.call_placed(number)
        # A POST from anywhere else, or from no page, dials nothing.
        for headers in ([("Origin", FOREIGN), ("Sec-Fetch-Site", "cross-site")], [("Origin", own),
                        ("Sec-Fetch-Site", "cross-site")], [("Origin", "null")], []):
            with self.subTest(post=headers):
                status, _, body = self.request("/make_call=819", headers + [("Content-Length", "0")], "POST")
                self.assertNotEqual(CALL_BODY, body)
        # A rebound page's POST names its own origin and Host, which is no name of this machine.
        status, _, body = self.request("/make_call=818", [("Origin", "http://attacker.example:%d" % self.http_port),
                                                          ("Content-Length", "0")], "POST",
                                       host="attacker.example:%d" % self.http_port)
        self.assertEqual((403, REFUSED_BODY), (status, body))
        # The refusals' lines are in before the next requests are counted.
        self.console.wait_log(lambda l: l == for_host("attacker.example"), "the rebound POST's refusal")

        # Not navigations: scripts, a fetch; and a link on the listed CRM's page dials at once.
        self.check([
            ([("Accept", "*/*")], None, None),
            ([("Accept", "text/html;q=0, */*")], None, None),
            ([("Sec-Fetch-Site", "same-origin"), ("Sec-Fetch-Mode", "cors"), ("Sec-Fetch-Dest", "empty"),
              ("Accept", "text/html")], None, None),
            (cross_site(CRM) + NAVIGATE, None, None),
        ])
        self.assertEqual(self.calls, len(self.phone.records("connect")))

    def test_with_star_or_without_browser_a_navigation_dials(self):
        self.start("AllowOrigin=*\r\n")
        self.check([([("Sec-Fetch-Site", "none")] + NAVIGATE, None, None)])

    def test_with_credentials_the_page_is_shown_unchecked_and_the_button_needs_them(self):
        self.start("User=crm\r\nPassword=right\r\n")
        # No failure counts for a page: another site's frames cannot lock this address out.
        for n in range(8):
            self.page("82%d" % n, cross_site(FOREIGN) + NAVIGATE)
        own = [("Origin", "http://127.0.0.1:%d" % self.http_port), ("Content-Length", "0")]
        status, _, _ = self.request("/make_call=830", own, "POST")
        self.assertEqual(401, status)
        credentials = [("Authorization", "Basic " + base64.b64encode(b"crm:right").decode())]
        status, _, body = self.request("/make_call=831", own + credentials, "POST")
        self.assertEqual((200, CALL_BODY), (status, body))
        self.call_placed("831")
        # Remembered credentials do not make a link dial.
        self.page("832", credentials + [("Sec-Fetch-Site", "none")] + NAVIGATE)
        self.assertEqual(1, len(self.phone.records("connect")))


class HostRule(OriginCase):
    def test_every_call_request_names_this_machine_or_an_allowed_host(self):
        self.start("AllowHost=quorvel.test\r\n")
        port = self.http_port
        self.check([
            ([], "127.0.0.1:%d" % port, None),
            ([], "localhost:%d" % port, None),
            ([], "quorvel.test:%d" % port, None),
            ([], "%s:%d" % (socket.gethostname(), port), None),
            # A rebound page's image, fetch or frame: no marker, no Referer, a foreign Host.
            ([("Accept", "image/avif,image/webp,*/*")], "evil.test:%d" % port, for_host("evil.test")),
            ([("Accept", "*/*")], "evil.test:%d" % port, for_host("evil.test")),
            ([], "0.0.0.0:%d" % port, for_host("0.0.0.0")),
            ([], "127.0.0.1:%d\x01" % port, for_host("127.0.0.1:%d\\x01" % port)),
        ])
        # Without Host (HTTP/1.0), a script's request is judged as before.
        self.assertTrue(raw_http(port, b"GET /make_call=9 HTTP/1.0\r\n\r\n")[0].endswith(CALL_BODY))
        self.call_placed("9")

    def test_the_answer_names_only_the_configured_origin(self):
        self.start("AllowOrigin=http://crm.example\r\n")
        for origin in ("http://crm.example/\rSet-Cookie: a=b", "http://crm.example/", "http://a@crm.example",
                       "http://crm.example\x7f"):
            with self.subTest(origin=origin):
                answer = raw_http(self.http_port, b"GET /make_call=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " +
                                  origin.encode("latin-1") + b"\r\n\r\n")[0]
                self.assertTrue(answer.startswith(b"HTTP/1.1 403 "), answer)
                self.assertNotIn(b"Access-Control-Allow-Origin", answer)
                self.assertNotIn(b"Set-Cookie", answer)
        answer = raw_http(self.http_port, b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: HTTP://CRM.Example:80\r\n\r\n")[0]
        self.assertIn(b"\r\nAccess-Control-Allow-Origin: http://crm.example\r\n", answer)
        self.assertEqual([], self.phone.records("connect"))


class LockOut(OriginCase):
    def credentials(self, password):
        return [("Authorization", "Basic " + base64.b64encode(("crm:" + password).encode()).decode())]

    def test_wrong_passwords_lock_their_address_out_and_no_other(self):
        self.start("User=crm\r\nPassword=right\r\n")
        guesser = "127.0.0.2"
        answers = [self.request("/make_call=9", self.credentials("guess%d" % n), source=guesser)
                   for n in range(5)]
        self.assertEqual([401] * 5, [status for status, _, _ in answers])
        # Locked out: not even the right password is looked at.
        status, headers, body = self.request("/make_call=9", self.credentials("right"), source=guesser)
        self.assertEqual((429, LOCKED_BODY), (status, body))
        self.assertIn(("Retry-After", "1"), headers)
        # The right credentials from another address call at once.
        start = time.monotonic()
        status, _, body = self.request("/make_call=10", self.credentials("right"))
        self.assertEqual((200, CALL_BODY), (status, body))
        self.assertLess(time.monotonic() - start, DEADLINE / 3)
        self.call_placed("10")
        # The guesser goes on: most of its tries are turned away unchecked.
        answers += [self.request("/make_call=9", self.credentials("guess%d" % n), source=guesser)
                    for n in range(5, 50)]
        statuses = [status for status, _, _ in answers]
        self.assertEqual({401, 429}, set(statuses))
        self.assertGreater(statuses.count(429), 30)
        for status, headers, body in answers:
            if status == 429:
                self.assertEqual(LOCKED_BODY, body)
                self.assertTrue(1 <= int(dict(headers)["Retry-After"]) <= 60)
        # One line per checked failure and one per lock-out (each failure from the fifth
        # on starts one); the turned-away tries write nothing.
        checked = statuses.count(401)
        wait_until(lambda: len(self.console.log()) >= 5 + 1 + checked + checked - 4, what="the refusals")
        time.sleep(0.2)
        log = self.console.log()[5:]
        self.assertEqual(checked, log.count(refusal("wrong user name or password").replace("127.0.0.1", guesser)))
        locks = [l for l in log if l.startswith("Call requests from ")]
        self.assertEqual(checked - 4, len(locks))
        self.assertEqual("Call requests from 127.0.0.2 refused for 1 s after repeated failed attempts", locks[0])
        self.assertEqual(1 + checked + len(locks), len(log))
        self.assertEqual(1, len(self.phone.records("connect")))


if __name__ == "__main__":
    unittest.main()
