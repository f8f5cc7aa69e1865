#!/usr/bin/env python3
"""The bridge as a few lines of Python would do it: the comparison peer of the
benchmark. A ThreadingHTTPServer answers every GET with the same texts and
headers as Quorvel, one request per connection, and a call request opens a
plain socket to the softphone, sends the same four command lines and, as
Quorvel does, answers once the softphone has ended the session (at most 2 s
after "exit").

    python3 bench/pybridge.py --port 8081 --phone-port 50600 [--delay MS]

Prints "listening 127.0.0.1:PORT" once it listens (port 0 picks a free one).
Only the Python 3 standard library is used.
"""

import argparse
import signal
import socket
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

USAGE = b"How to use: GET /make_call=9876543210"
CALLED = b"Request for a set of numbers was received"
INVALID = b"Invalid telephone number"
NOT_CONFIRMED = b"Call sent, not confirmed: Softphone did not end the session within 2000 ms of exit: session closed"
# How long a call waits after "exit" for the softphone's end of the session, in seconds.
END_WAIT = 2.0


def safe_number(number):
    return not any(b < 32 or b in (127, 255) or b == ord("&") for b in number)


class Handler(BaseHTTPRequestHandler):
    # HTTP/1.0 handling: the connection closes after each answer, as Quorvel's does.
    protocol_version = "HTTP/1.0"
    phone = ("127.0.0.1", 50600)
    delay = 0.0

    def answer(self, status, phrase, media, body):
        # Written as one block with the same status line and headers as Quorvel.
        head = ("HTTP/1.1 %d %s\r\nConnection: close\r\nServer: Quorvel/1.0\r\nContent-Type: %s\r\n"
                "Content-Length: %d\r\n\r\n" % (status, phrase, media, len(body))).encode("latin-1")
        self.wfile.write(head + body)
        self.wfile.flush()

    def do_GET(self):
        path = self.path.split("?", 1)[0].encode("latin-1")
        if path.find(b"make_call=") < 1:
            self.answer(200, "OK", "text/html", USAGE)
            return
        number = path[11:]
        if not safe_number(number):
            self.answer(400, "Bad Request", "text/plain", INVALID)
            return
        with socket.create_connection(self.phone, timeout=10) as phone:
            for i, line in enumerate([b"HookOn", b"SetNumber " + number, b"HookOff", b"exit"]):
                phone.sendall(line + b"\r\n")
                if i < 3 and self.delay > 0:
                    time.sleep(self.delay)
            # The softphone ends the session after "exit": reading to its end (the
            # greeting included) is the wait for its word that it read every line.
            ended = False
            deadline = time.monotonic() + END_WAIT
            try:
                while True:
                    phone.settimeout(max(deadline - time.monotonic(), 0.001))
                    if not phone.recv(4096):
                        ended = True
                        break
            except OSError:
                pass
            if ended:
                self.answer(200, "OK", "text/html", CALLED)
            else:
                self.answer(202, "Accepted", "text/plain", NOT_CONFIRMED)

    def log_message(self, format, *args):
        pass


def main(argv):
    p = argparse.ArgumentParser(description="Python bridge for the benchmark.")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--phone-host", default="127.0.0.1")
    p.add_argument("--phone-port", type=int, default=50600)
    p.add_argument("--delay", type=int, default=0, help="pause after each of the first three lines, ms")
    args = p.parse_args(argv)
    Handler.phone = (args.phone_host, args.phone_port)
    Handler.delay = args.delay / 1000.0
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("listening 127.0.0.1:%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except (KeyboardInterrupt, SystemExit):
        pass
    finally:
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
