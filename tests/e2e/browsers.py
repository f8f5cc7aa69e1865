"""Headless Chromium and Firefox ESR driven over their remote protocols (Chromium's
DevTools protocol, Firefox's WebDriver BiDi), with a websocket client of the least those
need: masked text frames out, unfragmented frames in. One reader thread takes every
message; answers go to the command waiting for them, events to the browser's handler.

Both offer the same few operations: load a URL as if typed, the visible text of the
page, run an expression in it, the text of its frames, and credentials given the way a
person answers the browser's password prompt (the browser then remembers them).

Chromium is found as QV_CHROMIUM, else as "chromium" on PATH; Firefox as QV_FIREFOX,
else "firefox-esr"."""

import base64
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import threading
import urllib.request

from harness import wait_until, DEADLINE



def program(variable, name):
    given = os.environ.get(variable, "")
    return given if given and not given.endswith("-NOTFOUND") else shutil.which(name) or ""


CHROMIUM = program("QV_CHROMIUM", "chromium")
FIREFOX = program("QV_FIREFOX", "firefox-esr")


class WebSocket:
    def __init__(self, port, path, on_message):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE * 4)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (path, port, key)).encode())
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += self.sock.recv(1)
        if not answer.startswith(b"HTTP/1.1 101"):
            raise AssertionError("no websocket: %r" % answer)
        self.sock.settimeout(None)
        self._send_lock = threading.Lock()
        self._on_message = on_message
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def send(self, text):
        payload, mask = text.encode(), os.urandom(4)
        n = len(payload)
        head = struct.pack("!BB", 0x81, 0x80 | n) if n < 126 else (
            struct.pack("!BBH", 0x81, 0xFE, n) if n < 65536 else struct.pack("!BBQ", 0x81, 0xFF, n))
        with self._send_lock:
            self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _exactly(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _read(self):
        try:
            while True:
                first, second = self._exactly(2)
                n = second & 0x7F
                if n == 126:
                    n = struct.unpack("!H", self._exactly(2))[0]
                elif n == 127:
                    n = struct.unpack("!Q", self._exactly(8))[0]
                payload = self._exactly(n)
                if first & 0x0F == 1:
                    self._on_message(json.loads(payload))
        except (EOFError, OSError):
            pass

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._reader.join(DEADLINE)


class Browser:
    """Commands by number over the websocket; events to on_event (on the reader thread)."""

    def __init__(self):
        self.proc = None
        self.ws = None
        self._next_id = 0
        self._answers = {}
        self._cond = threading.Condition()  # guards _answers and _next_id
        self.credentials = None
        self.prompts = 0  # password prompts answered

    def _start(self, command):
        if hasattr(os, "geteuid") and os.geteuid() == 0 and "chromium" in os.path.basename(command[0]):
            command.insert(1, "--no-sandbox")
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def _message(self, message):
        if "id" in message:
            with self._cond:
                self._answers[message["id"]] = message
                self._cond.notify_all()
        else:
            self.on_event(message)

    def send(self, method, params):
        """Sends a command without waiting for its answer; returns its number."""
        with self._cond:
            self._next_id += 1
            number = self._next_id
        self.ws.send(json.dumps({"id": number, "method": method, "params": params}))
        return number

    def call(self, method, **params):
        number = self.send(method, params)
        with self._cond:
            if not self._cond.wait_for(lambda: number in self._answers, DEADLINE * 2):
                raise AssertionError("no answer to " + method)
            message = self._answers.pop(number)
        if "error" in message:
            raise AssertionError("%s: %r" % (method, message))
        return message["result"]

    def stop(self):
        if self.ws:
            self.ws.close()
        if self.proc and self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        if self.proc:
            self.proc.wait()
            self.proc.stdout.close()

    def text(self):
        """The page's visible text at this moment ("" while it has none)."""
        try:
            return self.evaluate("document.body ? document.body.innerText : ''") or ""
        except AssertionError:
            return ""  # asked while the page was being replaced

    def remember(self, user, password):
        """From now on a password prompt is answered with these (and the browser keeps them)."""
        self.credentials = (user, password)


class Chromium(Browser):
    name = "chromium"

    def __init__(self, profile, map_host=None):
        super().__init__()
        command = [CHROMIUM, "--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   # Frames of other sites in the page's own process, where its session sees them.
                   "--disable-site-isolation-trials", "--disable-features=IsolateOrigins,site-per-process",
                   "--user-data-dir=" + profile, "--remote-debugging-port=0", "about:blank"]
        if map_host:
            command.insert(1, "--host-resolver-rules=MAP %s 127.0.0.1" % map_host)
        self._start(command)
        try:
            port = wait_until(lambda: self._port(profile), DEADLINE * 4, "chromium's DevTools port")
            with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=DEADLINE) as r:
                page = next(t for t in json.load(r) if t["type"] == "page")
            self.ws = WebSocket(port, page["webSocketDebuggerUrl"].split(str(port), 1)[1], self._message)
            self.call("Page.enable")
        except BaseException:
            self.stop()
            raise

    @staticmethod
    def _port(profile):
        try:
            with open(os.path.join(profile, "DevToolsActivePort")) as f:
                lines = f.read().split("\n")
        except FileNotFoundError:
            return None
        return int(lines[0]) if len(lines) > 1 and lines[0] else None

    def on_event(self, message):
        method, params = message.get("method"), message.get("params", {})
        if method == "Fetch.requestPaused":
            self.send("Fetch.continueRequest", {"requestId": params["requestId"]})
        elif method == "Fetch.authRequired":
            self.prompts += 1
            user, password = self.credentials
            self.send("Fetch.continueWithAuth", {"requestId": params["requestId"], "authChallengeResponse": {
                "response": "ProvideCredentials", "username": user, "password": password}})

    def remember(self, user, password):
        super().remember(user, password)
        self.call("Fetch.enable", handleAuthRequests=True, patterns=[{"urlPattern": "*"}])

    def navigate(self, url):
        self.call("Page.navigate", url=url)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result["result"].get("value")

    def frame_texts(self):
        """The address and the visible text of each frame of the page, in document order;
        None while one is between two documents."""
        tree = self.call("Page.getFrameTree")["frameTree"]
        texts = []
        for child in tree.get("childFrames", []):
            try:
                world = self.call("Page.createIsolatedWorld", frameId=child["frame"]["id"])
                result = self.call("Runtime.evaluate", contextId=world["executionContextId"], returnByValue=True,
                                   expression="document.body ? document.body.innerText : ''")
            except AssertionError:
                return None  # a frame between two documents
            texts.append((child["frame"]["url"], result["result"].get("value") or ""))
        return texts


class Firefox(Browser):
    name = "firefox"

    def __init__(self, profile, map_host=None):
        super().__init__()
        os.makedirs(profile, exist_ok=True)
        with open(os.path.join(profile, "user.js"), "w") as f:
            if map_host:
                f.write('user_pref("network.dns.localDomains", "%s");\n' % map_host)
            # Nothing of its own on the network while the test runs.
            f.write('user_pref("app.update.enabled", false);\nuser_pref("network.captive-portal-service.enabled", false);\n'
                    'user_pref("browser.safebrowsing.malware.enabled", false);\nuser_pref("network.connectivity-service.enabled", false);\n')
        self._start([FIREFOX, "--headless", "--no-remote", "--profile", profile, "--remote-debugging-port=0"])
        try:
            port = None
            while port is None:
                line = self.proc.stdout.readline().decode()
                if not line:
                    raise AssertionError("firefox ended before it listened")
                if "WebDriver BiDi listening on" in line:
                    port = int(line.strip().rsplit(":", 1)[1])
            threading.Thread(target=self._drain, daemon=True).start()
            self.ws = WebSocket(port, "/session", self._message)
            self.call("session.new", capabilities={})
            self.context = self.call("browsingContext.getTree")["contexts"][0]["context"]
        except BaseException:
            self.stop()
            raise

    def _drain(self):
        for _ in iter(self.proc.stdout.readline, b""):
            pass

    def on_event(self, message):
        if message.get("method") == "network.authRequired":
            self.prompts += 1
            user, password = self.credentials
            self.send("network.continueWithAuth", {
                "request": message["params"]["request"]["request"], "action": "provideCredentials",
                "credentials": {"type": "password", "username": user, "password": password}})

    def remember(self, user, password):
        super().remember(user, password)
        self.call("session.subscribe", events=["network.authRequired"])
        self.call("network.addIntercept", phases=["authRequired"])

    def navigate(self, url):
        self.call("browsingContext.navigate", context=self.context, url=url, wait="none")

    def evaluate(self, expression, context=None):
        result = self.call("script.evaluate", expression=expression, awaitPromise=False,
                           target={"context": context or self.context})
        if result.get("type") != "success":
            raise AssertionError(repr(result))
        return result["result"].get("value")

    def frame_texts(self):
        """The address and the visible text of each frame of the page, in document order;
        None while one is between two documents."""
        tree = self.call("browsingContext.getTree", root=self.context)["contexts"][0]
        texts = []
        for child in tree.get("children") or []:
            try:
                texts.append((child["url"], self.evaluate("document.body ? document.body.innerText : ''",
                                                          child["context"]) or ""))
            except AssertionError:
                return None  # a frame between two documents
        return texts


BROWSERS = [kind for kind, program in ((Chromium, CHROMIUM), (Firefox, FIREFOX)) if program]
