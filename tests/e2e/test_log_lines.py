"""What a caller sends cannot forge or garble a line of the server's log: the
entry writes control characters and bytes that are not UTF-8 escaped, as
syslog daemons do, and each logged call stays one line."""

import json
import os
import subprocess
import time
import unittest

from appliance import BACKUP_API, BUILD, Appliance


class LogLinesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def log_lines(self, needle, timeout=20):
        """The server log's lines (bytes) once one holds `needle`."""
        deadline = time.monotonic() + timeout
        while True:
            with open(os.path.join(self.app.state, "lighttpd-error.log"), "rb") as f:
                lines = f.read().split(b"\n")
            if any(needle in line for line in lines):
                return lines
            if time.monotonic() > deadline:
                raise AssertionError("no %r in the server log:\n%r" % (needle, lines))
            time.sleep(0.05)

    def test_values_with_line_breaks_and_bad_bytes_are_logged_escaped_on_one_line(self):
        download = {"api": BACKUP_API, "version": "1", "method": "download"}
        cases = [
            # how the task id travels, the request, the logged id
            ("JSON body", dict(query=download, content_type="application/json",
                               body=json.dumps({"task_id": "bkp_9\r\nFORGED-LINE-1"}).encode()),
             b"bkp_9#015#012FORGED-LINE-1"),
            ("form, not UTF-8", dict(query=download,
                                     content_type="application/x-www-form-urlencoded",
                                     body=b"task_id=bkp_%FF%C3%0AFORGED-LINE-2%1B%5B2J"),
             b"bkp_#377#303#012FORGED-LINE-2#033[2J"),
        ]
        for name, request, logged in cases:
            with self.subTest(name):
                reply = self.app.request(**request)
                self.assertEqual(reply.code, 4401, reply)
                lines = self.log_lines(b"get export task [" + logged + b"] failed")
                self.assertEqual([l for l in lines if l.startswith(b"FORGED")], [])
                self.assertEqual([l for l in lines if b"\r" in l or b"\xff" in l], [])

    def test_velt_call_copies_its_lines_escaped_to_standard_error(self):
        done = subprocess.run(
            [os.path.join(BUILD, "bin", "velt-call"), BACKUP_API, "1", "download",
             json.dumps({"task_id": "bkp_7\nFORGED-LINE-3"})],
            env=dict(os.environ, VELT_SANDBOX_STATE=self.app.state), capture_output=True)
        self.assertEqual(done.returncode, 1, done)
        self.assertRegex(done.stderr, rb"(?m)^velt-call\[\d+\]: config_backup:\d+ get export task "
                                      rb"\[bkp_7#012FORGED-LINE-3\] failed$")
        self.assertNotIn(b"\nFORGED", done.stderr)


if __name__ == "__main__":
    unittest.main()
