"""A real browser against the real quorvel-console: one headless Chromium,
driven over its DevTools protocol, loads pages served from other origins
(other loopback addresses) and a URL as if typed into its address bar. A
foreign page's image, no-cors fetch, form and link place no call; a page of an
origin in [HTTP] AllowOrigin calls with fetch (after its preflight) and reads
the answer; a typed URL calls.

Chromium is found as QV_CHROMIUM, else as "chromium" on PATH."""

import base64
import http.server
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import unittest
import urllib.request

from harness import Console, Softphone, TempDir, free_port, wait_until, write_ini, DEADLINE, START_LINES

CHROMIUM = os.environ.get("QV_CHROMIUM") or shutil.which("chromium") or ""
FOREIGN_HOST, CRM_HOST = "127.0.0.2", "127.0.0.3"

FOREIGN_PAGE = """<!DOCTYPE html><html><body>
<img src="{q}/make_call=101">
<iframe name="frame"></iframe>
<form id="form" action="{q}/make_call=103" method="GET" target="frame"><input name="x" value="1"></form>
<a id="link" href="{q}/make_call=104">call</a>
<script>
fetch("{q}/make_call=102", {{mode: "no-cors"}});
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


class DevTools:
    """A headless Chromium with a fresh profile, and its one page over the DevTools
    protocol: a websocket client of the least that the protocol needs (masked text
    frames out, unfragmented frames in)."""

    def __init__(self, profile):
        command = [CHROMIUM, "--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile, "--remote-debugging-port=0", "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            port = wait_until(lambda: self._port(profile), DEADLINE * 4, "chromium's DevTools port")
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=DEADLINE) as r:
                page = next(t for t in json.load(r) if t["type"] == "page")
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE * 4)
            key = base64.b64encode(os.urandom(16)).decode()
            path = page["webSocketDebuggerUrl"].split(str(port), 1)[1]
            self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                               % (path, port, key)).encode())
            answer = b""
            while b"\r\n\r\n" not in answer:
                answer += self.sock.recv(1)
            if not answer.startswith(b"HTTP/1.1 101"):
                raise AssertionError("no websocket: %r" % answer)
        except BaseException:
            self.stop()
            raise
        self.next_id = 0

    @staticmethod
    def _port(profile):
        """The port from the file Chromium writes once it listens (port, then path)."""
        try:
            with open(os.path.join(profile, "DevToolsActivePort")) as f:
                lines = f.read().split("\n")
        except FileNotFoundError:
            return None
        return int(lines[0]) if len(lines) > 1 and lines[0] else None

    def stop(self):
        if getattr(self, "sock", None):
            self.sock.close()
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise AssertionError("chromium closed the DevTools connection")
            data += chunk
        return data

    def _send(self, text):
        payload, mask = text.encode(), os.urandom(4)
        n = len(payload)
        head = struct.pack("!BB", 0x81, 0x80 | n) if n < 126 else (
            struct.pack("!BBH", 0x81, 0xFE, n) if n < 65536 else struct.pack("!BBQ", 0x81, 0xFF, n))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _receive(self):
        first, second = self._exactly(2)
        n = second & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._exactly(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._exactly(8))[0]
        return first & 0x0F, self._exactly(n)

    def call(self, method, **params):
        self.next_id += 1
        self._send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            opcode, payload = self._receive()
            if opcode != 1:
                continue  # events come as text too; pings and the like are not used here
            message = json.loads(payload)
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError("%s: %r" % (method, message["error"]))
                return message["result"]

    def navigate(self, url):
        self.call("Page.navigate", url=url)

    def text(self):
        """The page's visible text at this moment ("" while it has none)."""
        try:
            result = self.call("Runtime.evaluate", expression="document.body ? document.body.innerText : ''",
                               returnByValue=True)
        except AssertionError:
            return ""  # asked while the page was being replaced
        return result["result"].get("value", "")


@unittest.skipUnless(CHROMIUM, "no chromium")
class Browser(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.phone = Softphone(self.tmp.path)
        self.foreign = Pages(FOREIGN_HOST, {})
        self.crm = Pages(CRM_HOST, {})
        self.browser = None
        self.console = None
        try:
            self.http_port = free_port()
            write_ini(self.tmp.path, "[HTTP]\r\nPort=%d\r\nAllowOrigin=%s\r\n[Telnet]\r\nPort=%d\r\nDelay=0\r\n"
                      % (self.http_port, self.crm.origin, self.phone.port))
            self.console = Console(self.tmp.path)
            self.console.wait_log(lambda l: l.startswith("Telnet delay: "), "the start-up lines")
            self.q = "http://127.0.0.1:%d" % self.http_port
            self.foreign.pages["/page.html"] = FOREIGN_PAGE.format(q=self.q)
            self.crm.pages["/crm.html"] = CRM_PAGE.format(q=self.q)
            self.browser = DevTools(tempfile.mkdtemp(dir=self.tmp.path))
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        try:
            if self.browser:
                self.browser.stop()
            if self.console:
                self.console.end_cleanly(self)
        finally:
            self.foreign.stop()
            self.crm.stop()
            self.phone.stop()
            self.tmp.cleanup()

    def calls(self):
        return [r["text"][len("SetNumber "):] for r in self.phone.records("line") if r["text"].startswith("SetNumber ")]

    def page_text(self, pred, what):
        wait_until(lambda: pred(self.browser.text()), DEADLINE * 2, what)
        return self.browser.text()

    def test_pages_and_the_address_bar(self):
        refusal = ("Refused a call request from 127.0.0.1: cross-site request from %s "
                   "(allowed only by [HTTP] AllowOrigin)" % self.foreign.origin)

        def refusals(n):
            wait_until(lambda: self.console.log().count(refusal) >= n, DEADLINE * 2,
                       "%d refusals; log %r" % (n, self.console.log()))

        # Another site's page: an image, a no-cors fetch and a form into a frame...
        self.browser.navigate(self.foreign.origin + "/page.html")
        refusals(3)
        # ...and a link on it, followed at the top level.
        self.browser.call("Runtime.evaluate", expression='document.getElementById("link").click()')
        text = self.page_text(lambda t: t.startswith("Call not placed"), "the refusal shown")
        self.assertEqual("Call not placed: cross-site request refused (see AllowOrigin in the README)", text.strip())
        refusals(4)
        self.assertEqual([], self.calls())

        # A page of the listed origin calls with fetch and reads the answers.
        self.browser.navigate(self.crm.origin + "/crm.html")
        text = self.page_text(lambda t: "usage" in t or "failed" in t, "the CRM page's result")
        self.assertEqual("call 200 Request for a set of numbers was received | "
                         "usage 200 How to use: GET /make_call=9876543210", text.strip())
        wait_until(lambda: self.phone.records("close"), what="the call to end")
        self.assertEqual(["201"], self.calls())

        # Typed into the address bar.
        self.browser.navigate(self.q + "/make_call=301")
        text = self.page_text(lambda t: t.startswith("Request"), "the call answer")
        self.assertEqual("Request for a set of numbers was received", text.strip())
        wait_until(lambda: len(self.phone.records("close")) >= 2, what="the second call to end")
        self.assertEqual(["201", "301"], self.calls())
        self.assertEqual(4 + 2, len([l for l in self.console.log()[START_LINES:]
                                     if re.match(r"(Refused a call request|Request for a set of numbers)", l)]))


if __name__ == "__main__":
    unittest.main()
