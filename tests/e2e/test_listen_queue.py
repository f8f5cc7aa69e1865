"""The console program's HTTP listener asks the system for a long listen queue:
with the server's default of 5, the system turns most of a burst of callers
away, and each of them waits a second or more before it tries again."""

import shutil
import socket
import subprocess
import threading
import time
import unittest

from harness import Console, TempDir, options, write_ini, free_port, EMULATOR


def listen_queue(port):
    """The queue length the system reports for the socket listening on port, or None."""
    out = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[3].endswith(":%d" % port):
            return int(fields[2])
    return None


@unittest.skipIf(EMULATOR or not shutil.which("ss"), "reads the Linux socket table")
class ListenQueue(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir()
        self.port = free_port()
        write_ini(self.tmp.path, options(self.port, free_port(), delay=0))
        self.console = Console(self.tmp.path)
        self.console.wait_log(lambda l: l.startswith("Telnet delay: "), "the start-up lines")

    def tearDown(self):
        rc, _ = self.console.terminate()
        self.assertEqual(0, rc)
        self.tmp.cleanup()

    def test_listener_asks_for_a_long_queue(self):
        with open("/proc/sys/net/core/somaxconn") as f:
            system_most = int(f.read())
        self.assertEqual(min(4096, system_most), listen_queue(self.port))

    def test_a_burst_of_callers_is_answered(self):
        # 200 callers connect at once and keep quiet until all are connected; then each
        # asks for the usage text, and every one gets it. (How long a turned-away caller
        # waits depends on the system's retransmission timers; the queue length above is
        # what decides it.) They come from four addresses, each below the bound on
        # unfinished requests from one address.
        count, answers, lock = 200, [], threading.Lock()
        socks = []
        start = time.monotonic()
        for i in range(count):
            s = socket.socket()
            s.bind(("127.0.0.%d" % (1 + i % 4), 0))
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", self.port))
            socks.append(s)

        def ask(s):
            s.setblocking(True)
            s.settimeout(30)
            try:
                s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                data = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    data += chunk
            except OSError as e:
                data = repr(e).encode()
            finally:
                s.close()
            with lock:
                answers.append((data, time.monotonic() - start))

        threads = [threading.Thread(target=ask, args=(s,)) for s in socks]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        self.assertEqual(count, len(answers))
        for data, _ in answers:
            self.assertTrue(data.endswith(b"How to use: GET /make_call=9876543210"), data)


if __name__ == "__main__":
    unittest.main()
