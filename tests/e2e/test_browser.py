"""A real browser against the real quorvel-console: headless Chromium loads
pages served from other origins (other loopback addresses) and from a URL
typed on its command line. A foreign page's image, no-cors fetch, form and
link place no call; a page of an origin in [HTTP] AllowOrigin calls with
fetch (after its preflight) and reads the answer; a typed URL calls.

Chromium is found as QV_CHROMIUM, else as "chromium" on PATH."""

import http.server
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

from harness import Console, Softphone, TempDir, free_port, wait_until, write_ini, DEADLINE

CHROMIUM = os.environ.get("QV_CHROMIUM") or shutil.which("chromium") or ""
FOREIGN_HOST, CRM_HOST = "127.0.0.2", "127.0.0.3"

FOREIGN_PAGE = """<!DOCTYPE html><html><body><p id="out">running</p>
<img id="img" src="{q}/make_call=101">
<iframe name="frame"></iframe>
<form id="form" action="{q}/make_call=103" method="GET" target="frame"><input name="x" value="1"></form>
<a id="link" href="{q}/make_call=104">call</a>
<script>
let pending = 3;
function done() {{ if (--pending === 0) document.getElementById("link").click(); }}
document.getElementById("img").onerror = done;
document.getElementById("img").onload = done;
fetch("{q}/make_call=102", {{mode: "no-cors"}}).then(done, done);
document.querySelector("iframe").onload = done;
document.getElementById("form").submit();
</script></body></html>"""

# The README's example, with credentials: the Authorization header makes Chromium ask
# first (a preflight).
CRM_PAGE = """<!DOCTYPE html><html><body><p id="out">running</p><script>
const out = document.getElementById("out");
fetch("{q}/make_call=201", {{headers: {{Authorization: "Basic " + btoa("crm:pw")}}}})
  .then(async r => {{ out.textContent = "call " + r.status + " " + await r.text(); }})
  .then(() => fetch("{q}/"))
  .then(async r => {{ out.textContent += " | usage " + r.status + " " + await r.text(); }})
  .catch(e => {{ out.textContent = "failed: " + e; }});
</script></body></html>"""


class Pages(http.server.ThreadingHTTPServer):
    """Serves the test's pages on one loopback address, on a thread of its own."""

    def __init__(self, address, pages):
        self.pages = pages

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(handler):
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


@unittest.skipUnless(CHROMIUM, "no chromium")
class Browser(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.phone = Softphone(self.tmp.path)
        self.foreign = Pages(FOREIGN_HOST, {})
        self.crm = Pages(CRM_HOST, {})
        self.http_port = free_port()
        write_ini(self.tmp.path, "[HTTP]\r\nPort=%d\r\nAllowOrigin=%s\r\n[Telnet]\r\nPort=%d\r\nDelay=0\r\n"
                  % (self.http_port, self.crm.origin, self.phone.port))
        self.console = Console(self.tmp.path)
        self.console.wait_log(lambda l: l.startswith("Telnet delay: "), "the start-up lines")
        q = "http://127.0.0.1:%d" % self.http_port
        self.foreign.pages["/page.html"] = FOREIGN_PAGE.format(q=q)
        self.crm.pages["/crm.html"] = CRM_PAGE.format(q=q)
        self.q = q

    def tearDown(self):
        try:
            self.console.end_cleanly(self)
        finally:
            self.foreign.stop()
            self.crm.stop()
            self.phone.stop()
            self.tmp.cleanup()

    def dump_dom(self, url):
        """The DOM of url after its scripts ran, from a fresh headless Chromium."""
        profile = tempfile.mkdtemp(dir=self.tmp.path)
        command = [CHROMIUM, "--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile, "--virtual-time-budget=10000", "--dump-dom", url]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        try:
            out, _ = proc.communicate(timeout=DEADLINE * 8)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            raise AssertionError("chromium did not finish with " + url)
        return out.decode("utf-8", "replace")

    def calls(self):
        return [r["text"][len("SetNumber "):] for r in self.phone.records("line") if r["text"].startswith("SetNumber ")]

    def test_pages_and_the_address_bar(self):
        # Another site's page: image, no-cors fetch, form into a frame, then a link clicked.
        dom = self.dump_dom(self.foreign.origin + "/page.html")
        self.assertIn("Call not placed: cross-site request refused (see AllowOrigin in the README)", dom)
        refusal = ("Refused a call request from 127.0.0.1: cross-site request from %s "
                   "(allowed only by [HTTP] AllowOrigin)" % self.foreign.origin)
        wait_until(lambda: self.console.log().count(refusal) >= 4, what="four refusals; log %r" % self.console.log())
        self.assertEqual([], self.calls())

        # A page of the listed origin calls with fetch and reads the answers.
        dom = self.dump_dom(self.crm.origin + "/crm.html")
        self.assertRegex(dom, r'<p id="out">call 200 Request for a set of numbers was received \| '
                              r'usage 200 How to use: GET /make_call=9876543210</p>')
        wait_until(lambda: self.phone.records("close"), what="the call to end")
        self.assertEqual(["201"], self.calls())

        # Typed into the address bar.
        dom = self.dump_dom(self.q + "/make_call=301")
        self.assertIn("Request for a set of numbers was received", dom)
        wait_until(lambda: len(self.phone.records("close")) >= 2, what="the second call to end")
        self.assertEqual(["201", "301"], self.calls())
        self.assertEqual(4 + 2, len([l for l in self.console.log()[4:]
                                     if re.match(r"(Refused a call request|Request for a set of numbers)", l)]))


if __name__ == "__main__":
    unittest.main()
