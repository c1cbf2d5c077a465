"""The servers' limits a user's safety relies on, at the defaults run.sh
writes: no connection kept alive on lighttpd's socket for requests passed on
as sent, a stalled upload cut off after lighttpd's read idle time, and the
size and time of the head the entry's backend takes from lighttpd."""

import base64
import os
import re
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "stress"))

from harness import RESTORE_API, Appliance  # noqa: E402

# lighttpd's server.max-read-idle (30 s), and what a loaded machine adds.
READ_IDLE = 30
READ_IDLE_BOUND = 40
# The backend's head: at most 1 MiB, whole within 10 s.
HEAD_MAX = 1 << 20
HEAD_TIME = 10


def until_closed(s, bound):
    """Reads `s` until the peer closes it (end of stream or reset); returns
    what came and the seconds it took. Fails past `bound` seconds."""
    s.settimeout(bound)
    began = time.monotonic()
    got = b""
    while True:
        try:
            piece = s.recv(65536)
        except ConnectionResetError:
            break
        except socket.timeout:
            raise AssertionError("still open after %d s; got %r" % (bound, got[:200]))
        if not piece:
            break
        got += piece
    return got, time.monotonic() - began


class ServerLimitsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance(journal=False)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_a_request_passed_on_as_sent_is_never_kept_alive(self):
        # A chunked body is passed on as sent (haproxy.cfg.in): a request after
        # it on the same connection would escape the request time, so the
        # connection ends with the first answer, however the request fares.
        login = base64.b64encode(("admin:" + self.app.password).encode())
        first = (b"POST /webapi/entry?api=%s&version=1&method=list HTTP/1.1\r\nHost: x\r\n"
                 b"Authorization: Basic %s\r\nTransfer-Encoding: chunked\r\n"
                 b"Content-Type: application/x-www-form-urlencoded\r\n\r\n"
                 b"3\r\na=1\r\n0\r\n\r\n" % (RESTORE_API.encode(), login))
        second = b"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Basic %s\r\n\r\n" % login
        with socket.create_connection(("127.0.0.1", self.app.port)) as s:
            s.sendall(first + second)
            got, _ = until_closed(s, 20)
        self.assertTrue(got.startswith(b"HTTP/1.1 "), got[:200])
        self.assertEqual(len(re.findall(rb"(?m)^HTTP/1\.1 \d{3} ", got)), 1, got)

    def test_a_stalled_upload_is_cut_off_after_the_read_idle_time(self):
        login = base64.b64encode(("admin:" + self.app.password).encode())
        with socket.create_connection(("127.0.0.1", self.app.port)) as s:
            s.sendall(b"POST /webapi/entry?api=%s&version=1&method=upload HTTP/1.1\r\n"
                      b"Host: x\r\nAuthorization: Basic %s\r\n"
                      b"Content-Type: multipart/form-data; boundary=x\r\n"
                      b"Content-Length: %d\r\n\r\n" % (RESTORE_API.encode(), login, 8 << 20))
            # Past what haproxy waits for: the rest streams to lighttpd.
            s.sendall(b"\0" * (1 << 20))
            got, took = until_closed(s, READ_IDLE_BOUND)
        self.assertGreaterEqual(took, READ_IDLE - 5, got[:200])
        print("\na stalled upload was cut off after %.1f s" % took)

    def backend(self):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(self.app.state, "entry.sock-0"))
        return s

    def refusal(self, since):
        """The backend's line about a refused head, once it is in the log."""
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            for line in self.app.error_log()[since:].splitlines():
                if "a connection without a request head" in line:
                    return line
            time.sleep(0.05)
        self.fail("no refusal in the log:\n" + self.app.error_log()[since:])

    def test_the_backend_takes_a_head_of_1_mib_at_most(self):
        for length, reason in ((HEAD_MAX + 1, "a head of %d bytes" % (HEAD_MAX + 1)),
                               (HEAD_MAX, "the stream ended inside the head")):
            with self.subTest(length=length):
                since = len(self.app.error_log())
                with self.backend() as s:
                    s.sendall(b"%d:" % length)
                    if length == HEAD_MAX:
                        s.shutdown(socket.SHUT_WR)
                    until_closed(s, 30)
                self.assertIn(reason, self.refusal(since))

    def test_the_backend_waits_10_s_for_a_head(self):
        since = len(self.app.error_log())
        with self.backend() as s:
            s.sendall(b"100:CONT")
            _, took = until_closed(s, HEAD_TIME + 10)
        self.assertIn("the head did not come in time", self.refusal(since))
        self.assertGreaterEqual(took, HEAD_TIME - 1)
        print("\na head that never came was given up after %.1f s" % took)


if __name__ == "__main__":
    unittest.main()
