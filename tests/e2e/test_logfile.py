"""The optional log file of the real quorvel-console: [Log] File in Options.ini, next
to which a relative name is taken; every log line also lands there with its local time
stamp, and a file that cannot be written is reported once without stopping the bridge."""

import os
import re
import subprocess
import unittest

from harness import (BridgeTestCase, Console, free_port, options, raw_http, wait_until, write_ini,
                     EMULATOR)

STAMPED = re.compile(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d) (.*)")
# The Windows program writes the system's line end.
LINE_END = "\r\n" if EMULATOR else "\n"
CALL = b"GET /make_call=+79998877666 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
CALL_LINE = "Request for a set of numbers +79998877666 was received"


class LogFile(BridgeTestCase):

    def start(self, log_file):
        self.http_port = free_port()
        write_ini(self.tmp.path, options(self.http_port, self.phone.port, delay=0) +
                  "[Log]\r\nFile=%s\r\n" % log_file)
        self.console = Console(self.tmp.path)
        self.console.wait_started()

    def call(self):
        answer, _ = raw_http(self.http_port, CALL)
        self.assertIn(b" 200 ", answer.split(b"\r\n")[0])
        wait_until(lambda: len(self.phone.lines()) >= 4, what="the call's four command lines")
        self.console.wait_log(lambda l: l == CALL_LINE, "the call's log line")

    def test_file_next_to_the_settings_holds_every_log_line_with_its_time(self):
        os.makedirs(os.path.join(self.tmp.path, "logs"))
        self.start("logs/quorvel.log")
        self.call()
        self.console.end_cleanly(self)
        # Every line the console showed after its status line, the settings file's included.
        log = self.console.out.snapshot()[1:]
        self.console = None
        with open(os.path.join(self.tmp.path, "logs", "quorvel.log"), encoding="latin-1", newline="") as f:
            raw = f.read()
        self.assertTrue(raw.endswith(LINE_END))
        records = [STAMPED.fullmatch(line) for line in raw[:-len(LINE_END)].split(LINE_END)]
        self.assertNotIn(None, records, raw)
        # The same lines as the console shows, in the same order (one thread logs here).
        self.assertEqual(log, [r.group(2) for r in records])
        self.assertIn(CALL_LINE, log)
        stamps = [r.group(1) for r in records]
        self.assertEqual(sorted(stamps), stamps)

    def test_a_file_that_cannot_be_written_is_reported_once_and_calls_go_on(self):
        self.start("missing/quorvel.log")
        self.call()
        self.call()
        reports = [l for l in self.console.log() if l.startswith("Log file ")]
        self.assertEqual(1, len(reports), self.console.log())
        self.assertIn("quorvel.log cannot be written", reports[0])
        self.assertFalse(os.path.exists(os.path.join(self.tmp.path, "missing")))

    def records(self, path):
        """The texts of the file's lines, each checked to be one whole stamped record."""
        with open(path, encoding="latin-1", newline="") as f:
            raw = f.read()
        self.assertTrue(raw == "" or raw.endswith(LINE_END), "torn last record: %r" % raw[-80:])
        lines = raw[:-len(LINE_END)].split(LINE_END) if raw else []
        found = [STAMPED.fullmatch(line) for line in lines]
        self.assertNotIn(None, found, "a line without its time: %r" % lines)
        return [m.group(2) for m in found]

    def test_a_deleted_log_file_receives_the_next_line(self):
        self.start("quorvel.log")
        path = os.path.join(self.tmp.path, "quorvel.log")
        # The last start-up line: the warning that anyone can dial.
        wait_until(lambda: any(r.startswith("Every machine that can reach port") for r in self.records(path)),
                   what="the start-up lines in the file")
        if not EMULATOR:
            # Readable by the owner and the group only: the log names callers and numbers.
            self.assertEqual(0o640, os.stat(path).st_mode & 0o777)
        os.remove(path)
        self.call()
        wait_until(lambda: os.path.exists(path) and CALL_LINE in self.records(path), what="the call in a new file")
        self.assertEqual(CALL_LINE, self.records(path)[0])

    @unittest.skipIf(EMULATOR, "the file system is mounted for the Linux program")
    def test_a_full_file_system_leaves_no_torn_record(self):
        disk = os.path.join(self.tmp.path, "disk")
        os.makedirs(disk)
        mounted = os.geteuid() == 0 and subprocess.run(
            ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk], capture_output=True).returncode == 0
        if not mounted:
            self.skipTest("mounting a 64 KiB file system needs root")
        try:
            path = os.path.join(disk, "quorvel.log")
            # All the room taken but one page: the records fill it, and the one that crosses
            # its end is taken by the system only in part.
            with open(os.path.join(disk, "filler"), "wb") as f:
                f.write(b"x" * (60 * 1024))
            self.start(path)
            while not any(l.startswith("Log file ") for l in self.console.log()):
                self.call()
            report = [l for l in self.console.log() if l.startswith("Log file ")]
            self.assertEqual(["Log file %s cannot be written, no more lines go to it: No space left on device"
                              % path], report)
            logged = self.records(path)
            self.assertGreater(len(logged), 5)
            self.assertLess(os.path.getsize(path), 4096)
            self.assertEqual(self.console.out.snapshot()[1:len(logged) + 1], logged)
            # The next start, with room again, goes on after the last whole record.
            self.console.end_cleanly(self)
            self.console = None
            os.remove(os.path.join(disk, "filler"))
            self.start(path)
            self.assertIn("WEB server start on %d port" % self.http_port, self.records(path)[len(logged):])
        finally:
            if self.console:
                self.console.end_cleanly(self)
                self.console = None
            subprocess.run(["umount", disk], check=True)


if __name__ == "__main__":
    unittest.main()
