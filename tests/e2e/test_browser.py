"""Real browsers against the real quorvel-console: headless Chromium and Firefox ESR,
each driven over its remote protocol (browsers.py), load pages served from other
origins (other loopback addresses, and a name re-pointed at 127.0.0.1) and URLs as a
link in a mail opens them. A foreign page's image, no-cors fetch, form and frame place
no call; a link, a redirect or a frame gets the confirmation page, whose button dials
once and which no frame shows; a page of an origin in [HTTP] AllowOrigin calls with
fetch (after its preflight) and reads the answer; a rebound page's requests are all
refused while the CRM's calls from 127.0.0.1 go through."""

import http.server
import re
import tempfile
import threading
import unittest

from browsers import BROWSERS
from harness import Console, Softphone, TempDir, free_port, raw_http, wait_until, write_ini, DEADLINE, START_LINES

FOREIGN_HOST, CRM_HOST = "127.0.0.2", "127.0.0.3"
# A name its owner points at 127.0.0.1 (DNS rebinding); each browser is told so.
REBOUND = "evil.test"

FOREIGN_PAGE = """<!DOCTYPE html><html><body>
<img src="{q}/make_call=101">
<iframe name="frame"></iframe>
<iframe src="{q}/make_call=105"></iframe>
<form id="form" action="{q}/make_call=103" method="GET" target="frame"><input name="x" value="1"></form>
<a id="link" href="{q}/make_call=104">call</a>
<script>
fetch("{q}/make_call=102", {{mode: "no-cors"}});
document.getElementById("form").submit();
</script></body></html>"""

# The README's example, with credentials: the Authorization header makes the browser
# ask first (a preflight).
CRM_PAGE = """<!DOCTYPE html><html><body><p id="out">running</p><script>
const out = document.getElementById("out");
fetch("{q}/make_call=201", {{headers: {{Authorization: "Basic " + btoa("crm:pw")}}}})
  .then(async r => {{ out.textContent = "call " + r.status + " " + await r.text(); }})
  .then(() => fetch("{q}/"))
  .then(async r => {{ out.textContent += " | usage " + r.status + " " + await r.text(); }})
  .catch(e => {{ out.textContent = "failed: " + e; }});
</script></body></html>"""

# A page whose name was re-pointed at this machine: its requests carry no fetch metadata,
# no Origin and (by its policy) no Referer; it tries images, fetches, frames and
# passwords in the URL.
REBOUND_PAGE = """<!DOCTYPE html><html><head><meta name="referrer" content="no-referrer"></head><body>
{images}
<iframe src="{q}/make_call=951" referrerpolicy="no-referrer"></iframe>
<iframe src="{q}/make_call=952" referrerpolicy="no-referrer"></iframe>
<img src="http://crm:guess1@{host}/make_call=953"><img src="http://crm:guess2@{host}/make_call=954">
<p id="out">running</p>
<script>
Promise.allSettled([{fetches}]).then(() => {{ document.getElementById("out").textContent = "done"; }});
</script></body></html>"""
REBOUND_IMAGES, REBOUND_FETCHES = 8, 8
class Pages(http.server.ThreadingHTTPServer):
    """Serves the test's pages on one loopback address, on a thread of its own."""

    def __init__(self, address, pages, redirects=None):
        self.pages = pages
        self.redirects = redirects if redirects is not None else {}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
                if handler.path in self.redirects:
                    handler.send_response(302)
                    handler.send_header("Location", self.redirects[handler.path])
                    handler.send_header("Content-Length", "0")
                    handler.end_headers()
                    return
                body = self.pages.get(handler.path, "").encode()
                handler.send_response(200 if body else 404)
                handler.send_header("Content-Type", "text/html; charset=utf-8")
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)

            def log_message(handler, *args):
                pass

        super().__init__((address, 0), Handler)
        self.origin = "http://%s:%d" % self.server_address
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.shutdown()
        self.server_close()
        self.thread.join()



class BrowserCase:
    """The tests, for one browser (the subclasses below name it)."""

    browser_kind = None

    def setUp(self):
        self.tmp = TempDir()
        self.phone = Softphone(self.tmp.path)
        self.foreign = Pages(FOREIGN_HOST, {})
        self.crm = Pages(CRM_HOST, {})
        self.rebound = Pages("127.0.0.1", {})
        self.browser = None
        self.console = None

    def start(self, extra=""):
        self.http_port = free_port()
        write_ini(self.tmp.path, "[HTTP]\r\nPort=%d\r\nAllowOrigin=%s\r\n%s[Telnet]\r\nPort=%d\r\nDelay=0\r\n"
                  % (self.http_port, self.crm.origin, extra, self.phone.port))
        self.console = Console(self.tmp.path)
        self.console.wait_started()
        self.q = "http://127.0.0.1:%d" % self.http_port
        self.browser = self.browser_kind(tempfile.mkdtemp(dir=self.tmp.path), map_host=REBOUND)

    def tearDown(self):
        try:
            if self.browser:
                self.browser.stop()
            if self.console:
                self.console.end_cleanly(self)
        finally:
            self.foreign.stop()
            self.crm.stop()
            self.rebound.stop()
            self.phone.stop()
            self.tmp.cleanup()

    def calls(self):
        return [r["text"][len("SetNumber "):] for r in self.phone.records("line") if r["text"].startswith("SetNumber ")]

    def page_text(self, pred, what):
        wait_until(lambda: pred(self.browser.text()), DEADLINE * 2, what)
        return self.browser.text()

    def log_count(self, line, n):
        wait_until(lambda: self.console.log().count(line) >= n, DEADLINE * 2,
                   "%d times %r; log %r" % (n, line, self.console.log()))

    def waits(self, number):
        return "Call to %s from 127.0.0.1 waits for a click on its confirmation page" % number

    def confirm(self, number, calls):
        """On the confirmation page for number: press its button; calls is what is
        dialled afterwards."""
        self.page_text(lambda t: ("Call %s?" % number) in t, "the confirmation page for %s" % number)
        self.browser.evaluate('document.getElementById("call").click()')
        text = self.page_text(lambda t: t.startswith(("Request", "Call not placed", "Unauthorized")), "the answer")
        self.assertEqual("Request for a set of numbers was received", text.strip())
        wait_until(lambda: len(self.phone.records("close")) >= len(calls), what="the call to end")
        self.assertEqual(calls, self.calls())

    def test_pages_links_frames_and_the_confirmation_page(self):
        self.start()
        self.foreign.pages["/page.html"] = FOREIGN_PAGE.format(q=self.q)
        self.crm.pages["/crm.html"] = CRM_PAGE.format(q=self.q)
        refusal = ("Refused a call request from 127.0.0.1: cross-site request from %s "
                   "(allowed only by [HTTP] AllowOrigin)" % self.foreign.origin)

        # Another site's page: an image and a no-cors fetch are refused; a form into a frame
        # and a frame get the confirmation page, which no frame shows.
        self.browser.navigate(self.foreign.origin + "/page.html")
        self.log_count(refusal, 2)
        for number in ("103", "105"):
            self.console.wait_log(lambda l, n=number: l == self.waits(n), "the page of " + number)
        # Both answers have arrived (the lines above); a frame refused by the browser shows
        # its error page, or (Firefox, now and then) nothing at all.
        frames = wait_until(lambda: (lambda f: f if f and len(f) == 2 else None)(self.browser.frame_texts()),
                            DEADLINE, "both frames")
        self.assertEqual([], [f for f in frames if "Call 10" in f[1]])
        # A link on it, followed at the top level: the page, and the button dials once.
        self.browser.evaluate('document.getElementById("link").click()')
        self.confirm("104", ["104"])

        # A page of the listed origin calls with fetch and reads the answers.
        self.browser.navigate(self.crm.origin + "/crm.html")
        text = self.page_text(lambda t: "usage" in t or "failed" in t, "the CRM page's result")
        self.assertEqual("call 200 Request for a set of numbers was received | "
                         "usage 200 How to use: GET /make_call=9876543210", text.strip())
        wait_until(lambda: len(self.phone.records("close")) >= 2, what="the CRM's call to end")
        self.assertEqual(["104", "201"], self.calls())
        self.assertEqual(2, self.console.log().count(refusal))

    def test_a_link_in_a_mail_that_redirects_dials_only_on_the_click(self):
        self.start("User=crm\r\nPassword=right\r\n")
        self.foreign.redirects["/mail/1"] = self.q + "/make_call=401"
        self.foreign.redirects["/mail/2"] = self.q + "/make_call=402"
        # Opened as a mail program opens a link: the browser is handed the URL.
        self.browser.navigate(self.foreign.origin + "/mail/1")
        self.page_text(lambda t: "Call 401?" in t, "the confirmation page")
        self.assertEqual([], self.calls())
        # The button asks for the password, which the person gives; the browser keeps it.
        self.browser.remember("crm", "right")
        self.confirm("401", ["401"])
        self.assertEqual(1, self.browser.prompts)
        # With the credentials remembered, the next link still only shows the page...
        self.browser.navigate(self.foreign.origin + "/mail/2")
        self.page_text(lambda t: "Call 402?" in t, "the second confirmation page")
        self.assertEqual(["401"], self.calls())
        # ...whose button needs no prompt now.
        self.confirm("402", ["401", "402"])
        self.assertEqual(1, self.browser.prompts)
        # The one refusal: the button's first request, which the prompt answered.
        self.assertEqual(["Refused a call request from 127.0.0.1: no credentials"],
                         [l for l in self.console.log() if l.startswith("Refused")])

    def test_a_rebound_page_dials_nothing_and_locks_nobody_out(self):
        self.start("User=crm\r\nPassword=right\r\n")
        host = "%s:%d" % (REBOUND, self.http_port)
        q = "http://" + host
        self.rebound.pages["/rebind.html"] = REBOUND_PAGE.format(
            q=q, host=host,
            images="".join('<img src="%s/make_call=9%02d" referrerpolicy="no-referrer">' % (q, n)
                           for n in range(REBOUND_IMAGES)),
            fetches=", ".join('fetch("%s/make_call=96%d", {mode: "no-cors", referrerPolicy: "no-referrer"})' % (q, n)
                              for n in range(REBOUND_FETCHES)))
        refusal = ("Refused a call request from 127.0.0.1: browser request for host %s "
                   "(allowed only by [HTTP] AllowHost)" % REBOUND)

        # The CRM on this machine calls all the while, one call after the other.
        answers = []
        stop = threading.Event()

        def crm():
            n = 500
            while not stop.is_set():
                n += 1
                answer, _ = raw_http(self.http_port, b"GET /make_call=%d HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     b"Authorization: Basic Y3JtOnJpZ2h0\r\n\r\n" % n)
                answers.append(answer.split(b"\r\n", 1)[0])
                wait_until(lambda: len(self.phone.records("close")) >= len(answers), what="the CRM's call to end")
        caller = threading.Thread(target=crm)
        caller.start()
        try:
            self.browser.navigate("http://%s:%d/rebind.html" % (REBOUND, self.rebound.server_address[1]))
            self.page_text(lambda t: "done" in t, "the rebound page's fetches")
            # Each image, fetch and frame was refused (a browser may ask for an image twice).
            self.log_count(refusal, REBOUND_IMAGES + REBOUND_FETCHES + 2)
        finally:
            stop.set()
            caller.join(DEADLINE * 2)
        self.assertGreater(len(answers), 0)
        self.assertEqual([b"HTTP/1.1 200 OK"] * len(answers), answers)
        self.assertEqual(["%d" % (501 + n) for n in range(len(answers))], self.calls())
        # The CRM may call a hundred times and more while a slow browser loads the page.
        received = ["Request for a set of numbers %s was received" % n for n in self.calls()]
        self.log_count(received[-1], 1)
        self.assertEqual(received, [l for l in self.console.log()[START_LINES:] if l != refusal])


for kind in BROWSERS:
    globals()["Test" + kind.name.capitalize()] = type("Test" + kind.name.capitalize(),
                                                      (BrowserCase, unittest.TestCase), {"browser_kind": kind})

if __name__ == "__main__":
    unittest.main()
