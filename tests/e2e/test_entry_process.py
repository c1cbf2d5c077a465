"""velt-entry run as the web server runs it, one CGI process per request, for
what the server in front never lets through: no login user, an unclosed
multipart body, a missing state folder, the module named by VELT_MODULE."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from appliance import BACKUP_API, BUILD

ENTRY = os.path.join(BUILD, "bin", "velt-entry")
MODULE = os.path.join(BUILD, "lib", "libwebapi-VELT-Backup-Config.so")
LIST = "api=%s&version=1&method=list" % BACKUP_API


class EntryProcessTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="velt_entry_")
        subprocess.run([os.path.join(BUILD, "bin", "sandboxctl"), "init"],
                       env=dict(os.environ, VELT_SANDBOX_STATE=cls.state),
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.state, ignore_errors=True)

    def serve(self, query, user="admin", body=b"", content_type="", **env):
        """Runs one request; returns (HTTP status, envelope, standard error)."""
        cgi = {k: v for k, v in os.environ.items() if k != "VELT_MODULE"}
        cgi.update(VELT_SANDBOX_STATE=self.state, REQUEST_METHOD="POST" if body else "GET",
                   QUERY_STRING=query, REMOTE_USER=user, CONTENT_TYPE=content_type,
                   CONTENT_LENGTH=str(len(body)) if body else "")
        for name, value in env.items():
            if value is None:
                cgi.pop(name, None)
            else:
                cgi[name] = value
        done = subprocess.run([ENTRY], input=body, env=cgi, capture_output=True, timeout=60)
        head, _, payload = done.stdout.partition(b"\r\n\r\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        status = head.split(b"\r\n")[0].decode()
        self.assertTrue(status.startswith("Status: "), done.stdout[:200])
        return int(status.split()[1]), json.loads(payload), done.stderr.decode()

    def assertRefused(self, answer, status, code, message):
        self.assertEqual(answer[0], status, answer)
        self.assertEqual(answer[1]["error"]["code"], code, answer)
        self.assertEqual(answer[1]["error"]["detail"], {"message": message}, answer)

    def test_who_may_call(self):
        cases = [
            # REMOTE_USER, HTTP status, error code (None: allowed), message
            ("", 401, 106, "log in first"),
            ("alice", 403, 105, "only administrators may use this API"),
            ("admin", 200, None, None),
        ]
        for user, status, code, message in cases:
            with self.subTest(user=user):
                answer = self.serve(LIST, user=user)
                if code is None:
                    self.assertEqual(answer[0], status, answer)
                    self.assertTrue(answer[1]["success"])
                else:
                    self.assertRefused(answer, status, code, message)

    def test_multipart_body_without_its_closing_delimiter_stores_nothing(self):
        boundary = "XyZ"
        body = ("--%s\r\nContent-Disposition: form-data; name=\"cfx_file\"; filename=\"a.cfx\""
                "\r\n\r\n" % boundary).encode() + os.urandom(4096)
        for tail in (b"", b"\r\n", b"\r\n--" + boundary.encode() + b"-"):
            with self.subTest(tail=tail):
                answer = self.serve("api=VELT.Backup.Config.Restore&version=1&method=upload",
                                    body=body + tail,
                                    content_type="multipart/form-data; boundary=" + boundary)
                self.assertRefused(answer, 400, 107, "malformed multipart body")
                uploads = os.path.join(self.state, "uploads")
                self.assertEqual(os.listdir(uploads) if os.path.isdir(uploads) else [], [])

    def test_exception_escaping_the_request_is_logged_and_answered(self):
        answer = self.serve(LIST, VELT_SANDBOX_STATE=None)
        self.assertRefused(answer, 500, 109, "the request failed")
        self.assertIn("request failed: VELT_SANDBOX_STATE is not set", answer[2])

    def test_module_is_the_one_velt_module_names(self):
        missing = os.path.join(self.state, "no-such-module.so")
        answer = self.serve(LIST, VELT_MODULE=missing)
        self.assertRefused(answer, 500, 109, "the module cannot be loaded")
        self.assertIn("cannot load the module: " + missing, answer[2])
        answer = self.serve(LIST, VELT_MODULE=MODULE)
        self.assertTrue(answer[1]["success"], answer)


if __name__ == "__main__":
    unittest.main()
