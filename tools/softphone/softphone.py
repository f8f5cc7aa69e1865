#!/usr/bin/env python3
"""Softphone stand-in: a tiny Telnet-speaking command receiver.

It lets you try Quorvel without a real softphone and is what the
end-to-end tests dial. It listens on a TCP port (50600 by default),
negotiates like a Telnet server (WILL ECHO, DO TERMINAL-TYPE and the
terminal-type SEND), prints a prompt, records every command line it
receives with a timestamp, answers "OK" and ends the session on "exit".

Modes for provoking the bridge's failure paths:
  --hold SECONDS    keep the session open that long after "exit"
  --close-at-once   end every session as soon as it is accepted
  --reset-on-exit   end sessions after "exit" with a reset instead of a close
  --no-listen       hold the port but never listen (connections are refused)
  --close-after CMD end the session in order right after the command CMD
  --reset-after CMD abort the session with a reset right after the command CMD
  --no-read         greet, then never read (the session stays open for --hold
                    seconds, or until the stand-in stops); with --flood it
                    keeps asking for the terminal type meanwhile, so a client
                    that answers every request fills the socket buffers
  --slow SECONDS    wait that long before every answer it sends
  --faulty N        the four modes above apply to the first N sessions only

Records go to standard output as readable lines and, with --log FILE,
as one JSON object per line (keys: time, mono, session, event, text, raw),
flushed at once so that a test can read them while the stand-in runs.
Only the Python 3 standard library is used.
"""

import argparse
import json
import signal
import socket
import struct
import sys
import threading
import time

IAC, DONT, DO, WONT, WILL, SB, NOP, SE = 255, 254, 253, 252, 251, 250, 241, 240
OPT_ECHO, OPT_TTYPE = 1, 24
TTYPE_IS, TTYPE_SEND = 0, 1


def escape(data):
    """Printable form of received bytes: control bytes and 127..255 as \\xNN."""
    out = []
    for b in data:
        if b == 0x5C:
            out.append("\\\\")
        elif 32 <= b < 127:
            out.append(chr(b))
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


class Recorder:
    """Serialises records from all sessions: one writer at a time keeps lines whole."""

    def __init__(self, path, quiet):
        self._lock = threading.Lock()  # guards _file and stdout
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._quiet = quiet

    def record(self, session, event, data=b""):
        now, mono = time.time(), time.monotonic()
        with self._lock:
            if self._file:
                self._file.write(json.dumps({
                    "time": now, "mono": mono, "session": session, "event": event,
                    "text": data.rstrip(b"\r\n").decode("latin-1"), "raw": data.hex()}) + "\n")
                self._file.flush()
            if not self._quiet:
                stamp = time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % (now % 1 * 1000)
                sys.stdout.write("%s session %d %s %s\n" % (stamp, session, event, escape(data)))
                sys.stdout.flush()


class Session:
    """One Telnet session: strips Telnet commands, splits command lines at LF."""

    def __init__(self, conn, number, args, recorder):
        self.conn, self.number, self.args, self.rec = conn, number, args, recorder
        self.state = "data"
        self.sub = bytearray()
        self.line = bytearray()
        self.done = False
        faulty = args is not None and (args.faulty <= 0 or number <= args.faulty)
        self.close_after = args.close_after if faulty else None
        self.reset_after = args.reset_after if faulty else None
        self.no_read = bool(args.no_read) if faulty else False
        self.slow = args.slow if faulty else 0.0
        self.aborted = False

    def send(self, data):
        if self.slow > 0:
            time.sleep(self.slow)
        try:
            self.conn.sendall(data)
        except OSError:
            self.done = True

    def prompt(self):
        self.send(self.args.prompt.encode("latin-1"))

    def run(self):
        self.rec.record(self.number, "connect")
        try:
            if self.args.close_at_once:
                return
            self.send(bytes([IAC, WILL, OPT_ECHO, IAC, DO, OPT_TTYPE]))
            self.send(self.args.banner.encode("latin-1") + b"\r\n")
            self.prompt()
            if self.no_read:
                self.stall()
                return
            while not self.done:
                data = self.conn.recv(4096)
                if not data:
                    break
                self.feed(data)
            if self.aborted:
                self.abort()
            elif self.done and self.args.hold > 0 and self.close_after is None:
                self.hold()
            if self.aborted:
                pass
            elif self.done and self.args.reset_on_exit:
                # An abortive close: the client sees a reset instead of an orderly end.
                self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif self.done:
                self.finish()
        except OSError as e:
            self.rec.record(self.number, "error", str(e).encode("latin-1", "replace"))
        finally:
            try:
                self.conn.close()
            finally:
                self.rec.record(self.number, "close")

    def abort(self):
        """An abortive close: the client sees a reset, even with its input unread."""
        self.conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def stall(self):
        """Never reads again; keeps the session open for --hold seconds (0: until the
        stand-in stops or the client goes). With --flood it keeps asking for the terminal
        type, and a client that answers every request without being read fills the
        buffers in both directions."""
        self.rec.record(self.number, "stall")
        deadline = time.monotonic() + self.args.hold if self.args.hold > 0 else None
        # Without flooding, a NOP now and then (ignored by the client) is how this side
        # learns that the client has gone: its close hides behind the unread input, but a
        # write to it is answered with a reset.
        request = bytes([IAC, SB, OPT_TTYPE, TTYPE_SEND, IAC, SE]) * 4096 if self.args.flood else bytes([IAC, NOP])
        self.conn.settimeout(0.2)
        stuck = 0  # sends in a row that made no progress
        while deadline is None or time.monotonic() < deadline:
            try:
                self.conn.send(request)
                stuck = 0
            except socket.timeout:
                # No progress for a whole second: the client has stopped reading too (its
                # answers fill its own buffers).
                stuck += 1
                if stuck == 5:
                    self.rec.record(self.number, "blocked")
            except OSError:
                return
            if not self.args.flood:
                time.sleep(0.1)
        self.rec.record(self.number, "stall-end")

    def finish(self):
        """Ends the session in order: our close first, then the client's, whose last bytes
        (late negotiation answers) are still read so that closing never turns into a reset."""
        self.conn.shutdown(socket.SHUT_WR)
        self.conn.settimeout(self.args.linger)
        try:
            while self.conn.recv(4096):
                pass
        except (socket.timeout, OSError):
            pass

    def hold(self):
        """Keep the session open after "exit", still draining (and recording) input."""
        self.rec.record(self.number, "hold", str(self.args.hold).encode())
        deadline = time.monotonic() + self.args.hold
        self.done = False
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            self.conn.settimeout(left)
            try:
                data = self.conn.recv(4096)
            except socket.timeout:
                return
            if not data:
                return
            self.feed(data)

    def feed(self, data):
        for b in data:
            # After a fault nothing more is taken in: the session is over for this side.
            if self.done and (self.close_after or self.reset_after):
                return
            self.byte(b)

    def byte(self, b):
        st = self.state
        if st == "data":
            if b == IAC:
                self.state = "iac"
            else:
                self.data_byte(b)
        elif st == "iac":
            if b == IAC:
                self.state = "data"
                self.data_byte(b)
            elif b == SB:
                self.sub = bytearray()
                self.state = "sb"
            elif b in (WILL, WONT, DO, DONT):
                self.state = b
            else:
                self.state = "data"
        elif st == "sb":
            if b == IAC:
                self.state = "sb-iac"
            else:
                self.sub.append(b)
        elif st == "sb-iac":
            if b == SE:
                self.subnegotiation(bytes(self.sub))
                self.state = "data"
            elif b == IAC:
                self.sub.append(b)
                self.state = "sb"
            else:
                self.state = "data"
        else:
            self.state = "data"
            self.negotiation(st, b)

    def negotiation(self, verb, option):
        names = {WILL: "WILL", WONT: "WONT", DO: "DO", DONT: "DONT"}
        self.rec.record(self.number, "option", ("%s %d" % (names[verb], option)).encode())
        if verb == WILL and option == OPT_TTYPE:
            self.send(bytes([IAC, SB, OPT_TTYPE, TTYPE_SEND, IAC, SE]))

    def subnegotiation(self, sub):
        if len(sub) >= 2 and sub[0] == OPT_TTYPE and sub[1] == TTYPE_IS:
            self.rec.record(self.number, "terminal", sub[2:])

    def data_byte(self, b):
        self.line.append(b)
        if b != 0x0A:
            return
        raw = bytes(self.line)
        self.line = bytearray()
        self.rec.record(self.number, "line", raw)
        command = raw.rstrip(b"\r\n")
        word = command.split(b" ", 1)[0].decode("latin-1")
        if self.close_after is not None and word == self.close_after:
            self.rec.record(self.number, "fault", ("close after " + word).encode())
            self.done = True
            return
        if self.reset_after is not None and word == self.reset_after:
            self.rec.record(self.number, "fault", ("reset after " + word).encode())
            self.done = True
            self.aborted = True
            return
        if command == b"exit":
            self.send(b"Bye\r\n")
            self.done = True
        elif command:
            self.send(b"OK\r\n")
            self.prompt()


def drain(conn, number, recorder):
    """Records what a client sends on a session this side has already closed."""
    session = Session(conn, number, None, recorder)
    session.send = lambda data: None
    session.prompt = lambda: None
    try:
        while True:
            data = conn.recv(4096)
            if not data:
                break
            session.feed(data)
    except OSError:
        pass
    finally:
        conn.close()
        recorder.record(number, "close")


def parse_args(argv):
    p = argparse.ArgumentParser(description="Softphone stand-in for trying and testing Quorvel.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on, IPv4 or IPv6 (default 127.0.0.1)")
    p.add_argument("--port", type=int, default=50600, help="port to listen on; 0 picks a free one")
    p.add_argument("--log", help="append JSON records to this file")
    p.add_argument("--hold", type=float, default=0.0, help="seconds to keep a session open after exit")
    p.add_argument("--close-at-once", action="store_true", help="end each session on accept")
    p.add_argument("--reset-on-exit", action="store_true", help="end sessions with a reset, not a close")
    p.add_argument("--linger", type=float, default=2.0,
                   help="seconds to wait for the client's close after ours (default 2)")
    p.add_argument("--no-listen", action="store_true", help="bind the port but never listen")
    p.add_argument("--close-after", metavar="CMD", help="end the session in order after this command")
    p.add_argument("--reset-after", metavar="CMD", help="abort the session with a reset after this command")
    p.add_argument("--no-read", action="store_true", help="greet, then never read")
    p.add_argument("--flood", action="store_true", help="with --no-read: keep asking for the terminal type")
    p.add_argument("--slow", type=float, default=0.0, metavar="SECONDS", help="pause before every answer")
    p.add_argument("--faulty", type=int, default=0, metavar="N",
                   help="fault modes apply to the first N sessions only (0: all)")
    p.add_argument("--prompt", default="softphone> ", help="prompt text")
    p.add_argument("--banner", default="Softphone stand-in ready", help="greeting line")
    p.add_argument("--quiet", action="store_true", help="no records on standard output")
    return p.parse_args(argv)


def main(argv):
    args = parse_args(argv)
    # A plain exit on SIGTERM lets a test stop us by PID without a traceback.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    recorder = Recorder(args.log, args.quiet)
    srv = socket.socket(socket.AF_INET6 if ":" in args.host else socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    if args.no_read:
        # A small window, set before any connection exists, lets a client that writes to
        # a stalled session fill the buffers after a few kilobytes instead of megabytes.
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    srv.bind((args.host, args.port))
    host, port = srv.getsockname()[:2]
    if ":" in host:
        host = "[%s]" % host
    if args.no_listen:
        print("bound %s:%d, not listening" % (host, port), flush=True)
        try:
            while True:
                time.sleep(3600)
        except (KeyboardInterrupt, SystemExit):
            return 0
    srv.listen(16)
    print("listening %s:%d" % (host, port), flush=True)
    number = 0
    try:
        while True:
            conn, _ = srv.accept()
            number += 1
            if args.close_at_once:
                # The close goes out on the accepting thread, before anything is read, as
                # early as it can be. The input is still drained so that what the client
                # writes meanwhile is recorded and not answered with a reset.
                recorder.record(number, "connect")
                conn.shutdown(socket.SHUT_WR)
                threading.Thread(target=drain, args=(conn, number, recorder), daemon=True).start()
                continue
            threading.Thread(target=Session(conn, number, args, recorder).run, daemon=True).start()
    except (KeyboardInterrupt, SystemExit):
        return 0
    finally:
        srv.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
