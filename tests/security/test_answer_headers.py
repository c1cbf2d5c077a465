"""Every answer carries the page's policy headers, the web server's own error
answers (made before any request handling), the front's own answers and the
login throttle's refusal included; every answer of /webapi/entry says it must
not be cached. A connection's first request is always answered, however it is
broken."""

import base64
import os
import re
import socket
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "stress"))

from harness import ROOT, Appliance  # noqa: E402

PASSWORD = "headers-Secret-" + uuid.uuid4().hex[:12]
LOGIN = b"Authorization: Basic " + base64.b64encode(("admin:" + PASSWORD).encode()) + b"\r\n"
UPLOAD_LIMIT = 64 * 1024
# Both servers take the page's policy from this one file.
with open(os.path.join(ROOT, "tools", "content-security-policy.txt")) as f:
    PAGE_POLICY = f.read().strip()
POLICY_HEADERS = {
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}


def read_head(s):
    """Reads an answer's status line and headers, and a body of a stated length
    after them; b"" when the connection ends without an answer."""
    got = b""
    while b"\r\n\r\n" not in got:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    length = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    while length and len(body) < int(length.group(1)):
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            break
        if not chunk:
            break
        body += chunk
    return head


def parse_head(head):
    """The status code and headers ({lowercase name: [values]}) of an answer's head."""
    head = head.decode("latin-1").split("\r\n")
    status = int(head[0].split()[1]) if head and head[0].startswith("HTTP/") else None
    headers = {}
    for line in head[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers


def raw_exchange(port, data, timeout=10):
    """Sends `data` as it is and reads the answer's status code and headers."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the server may answer and close before taking it all
        return parse_head(read_head(s))


class AnswerHeadersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance(password=PASSWORD, upload_limit=UPLOAD_LIMIT, journal=False,
                            run_args=["--login-tries", "1", "--login-pause", "300"])
        cls.port = cls.app.port

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def assertPolicy(self, label, headers, policy=PAGE_POLICY):
        self.assertEqual(headers.get("content-security-policy"), [policy], label)
        for name, value in POLICY_HEADERS.items():
            self.assertEqual(headers.get(name.lower()), [value], "%s: %s" % (label, name))

    def test_the_page_policy_forbids_framing(self):
        self.assertIn("frame-ancestors 'none'", PAGE_POLICY)
        self.assertIn("object-src 'none'", PAGE_POLICY)

    def test_the_servers_own_error_answers_carry_the_policy(self):
        too_large = (UPLOAD_LIMIT // 1024 + 2048 + 1) * 1024
        post = b"POST /webapi/entry HTTP/1.1\r\nHost: x\r\n"
        # (label, request bytes, status, an answer of the API)
        cases = [
            # Codings and lengths the front's parser would refuse with a text
            # of its own, or by closing the connection.
            ("a coding before chunked", post + b"Transfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n",
             501, True),
            ("gzip before chunked", post + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, True),
            ("two coding headers",
             post + b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, True),
            ("a length past any number", post + b"Content-Length: 9223372036854775808\r\n\r\n", 400, True),
            ("a length past any number, logged in",
             post + LOGIN + b"Content-Length: 9223372036854775808\r\n\r\n", 400, True),
            ("a broken chunk size, logged in",
             post + LOGIN + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", 400, True),
            ("a query of 9 KiB",
             b"GET /webapi/entry?api=" + b"a" * 9216 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 431, True),
            ("HTTP/1.2", b"GET /webapi/entry HTTP/1.2\r\nHost: x\r\n\r\n", 505, True),
            ("unparsable request line", b"GARBAGE\r\n\r\n", 400, False),
            ("header line without a colon",
             b"GET /webapi/entry HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400, False),
            ("body over the server's limit",
             b"POST /webapi/entry HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n"
             b"Connection: close\r\n\r\n" % too_large, 413, True),
            ("headers over the server's limit",
             b"GET /webapi/entry HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n",
             431, False),
            ("unknown transfer coding",
             b"POST /webapi/entry HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
             b"Connection: close\r\n\r\n", 501, True),
            ("unknown HTTP version", b"GET / HTTP/9.1\r\nHost: x\r\n\r\n", 505, False),
            # refused rather than served as HTTP/2 outside the front's request time
            ("HTTP/2 without TLS", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, False),
            ("no login, a page", b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
             401, False),
            ("no login, the API",
             b"GET /webapi/entry HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 401, True),
        ]
        for label, data, status, api in cases:
            with self.subTest(label):
                got, headers = raw_exchange(self.port, data)
                self.assertEqual(got, status, label)
                self.assertPolicy(label, headers)
                if api:
                    self.assertEqual(headers.get("cache-control"), ["no-store"], label)

    def test_a_later_request_on_a_kept_alive_connection_has_the_policy_or_no_answer(self):
        # A first request kept the connection alive; what follows it on the
        # same connection is parsed by the front, not by the web server.
        first = b"GET /webapi/entry HTTP/1.1\r\nHost: x\r\n\r\n"
        # (label, second request, status of its answer or None for none at all)
        cases = [
            ("unparsable request line", b"GARBAGE\r\n\r\n", None),
            ("header line without a colon", b"GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", None),
            ("unknown transfer coding",
             b"POST /webapi/entry HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", None),
            ("a broken chunk size",
             b"POST /webapi/entry HTTP/1.1\r\nHost: x\r\n" + LOGIN
             + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", None),
            ("a length past any number",
             b"POST /webapi/entry HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
             None),
            ("unknown HTTP version", b"GET /webapi/entry HTTP/9.1\r\nHost: x\r\n\r\n", 505),
            ("a good one", first, 401),
        ]
        for label, second, status in cases:
            with self.subTest(label):
                with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
                    s.sendall(first)
                    got = read_head(s)
                    self.assertTrue(got.startswith(b"HTTP/1.1 401"), got)
                    self.assertNotIn(b"connection: close", got.lower(), "not kept alive")
                    s.sendall(second)
                    answer = read_head(s)
                if status is None:
                    self.assertEqual(answer, b"", "%s: an answer without the policy" % label)
                    continue
                got, headers = parse_head(answer)
                self.assertEqual(got, status, label)
                self.assertPolicy(label, headers)
                self.assertEqual(headers.get("cache-control"), ["no-store"], label)

    def test_the_fronts_answer_when_the_web_server_is_gone_carries_the_policy(self):
        socket_path = os.path.join(self.app.state, "lighttpd.sock")
        aside = socket_path + ".aside"
        os.rename(socket_path, aside)
        try:
            for path in (b"/webapi/entry", b"/"):
                with self.subTest(path.decode()):
                    got, headers = raw_exchange(
                        self.port, b"GET %s HTTP/1.1\r\nHost: x\r\n%s\r\n" % (path, LOGIN))
                    self.assertEqual(got, 503)
                    self.assertPolicy("503", headers)
                    self.assertEqual(headers.get("cache-control"), ["no-store"])
        finally:
            os.rename(aside, socket_path)
        # Served again once the web server is back.
        self.assertEqual(self.app.request(path="/").status, 200)

    def test_answers_of_the_api_and_the_page_carry_the_policy(self):
        reply = self.app.request({"api": "VELT.Backup.Config.Backup", "version": "1",
                                  "method": "list"})
        self.assertEqual(reply.status, 200, reply)
        self.assertPolicy("API answer", {k.lower(): reply.headers.get_all(k) for k in reply.headers})
        self.assertEqual(reply.headers.get_all("Cache-Control"), ["no-store"])
        # lighttpd's mark of a proven login is for the front alone.
        self.assertIsNone(reply.headers.get("X-Velt-Login-Proven"))
        page = self.app.request(path="/")
        self.assertEqual(page.status, 200, page)
        self.assertPolicy("page", {k.lower(): page.headers.get_all(k) for k in page.headers})
        self.assertIsNone(page.headers.get("Cache-Control"))

    def test_the_throttles_refusal_on_the_api_is_not_cached(self):
        wrong = ("admin", "headers-Wrong-" + uuid.uuid4().hex[:8])
        query = {"api": "VELT.Backup.Config.Backup", "version": "1", "method": "list"}
        self.assertEqual(self.app.request(query, auth=wrong).status, 401)
        reply = self.app.request(query, auth=wrong)
        self.assertEqual(reply.status, 429, reply)
        headers = {k.lower(): reply.headers.get_all(k) for k in reply.headers}
        self.assertPolicy("429", headers, "default-src 'none'; frame-ancestors 'none'")
        self.assertEqual(headers.get("cache-control"), ["no-store"])


if __name__ == "__main__":
    unittest.main()
