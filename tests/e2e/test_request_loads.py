"""What one request process loads: the archive code (libarchive and what it
pulls in, zlib) only when a request reads or writes a backup file, and ICU
never, whether the process is the entry run directly or a child forked from
its template."""

import gzip
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse

from appliance import BACKUP_API, BUILD, RESTORE_API, multipart
from entry_backend import Template, wait_for

MODULE = os.path.join(BUILD, "lib", "libwebapi-VELT-Backup-Config.so")


def loaded_libraries(debug_output):
    """The file names the dynamic loader reports loading (LD_DEBUG=files)."""
    names = set()
    for line in debug_output.splitlines():
        if "file=" in line and ("needed by" in line or "dynamically loaded by" in line):
            names.add(os.path.basename(line.split("file=", 1)[1].split()[0]))
    return names


class RequestLoadsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="velt_loads_")
        cls.env = dict(os.environ, VELT_SANDBOX_STATE=cls.state, VELT_MODULE=MODULE)
        subprocess.run([os.path.join(BUILD, "bin", "sandboxctl"), "init"], env=cls.env,
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.state, ignore_errors=True)

    def run_traced(self, program, args=(), extra_env=None):
        env = dict(self.env, LD_DEBUG="files", **(extra_env or {}))
        done = subprocess.run([os.path.join(BUILD, "bin", program), *args], env=env,
                              capture_output=True, text=True, timeout=60)
        if program == "velt-entry":
            self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        return done.stdout, loaded_libraries(done.stderr)

    def entry(self, api, method, **params):
        query = dict(api=api, version="1", method=method, **params)
        return self.run_traced("velt-entry", extra_env={
            "REQUEST_METHOD": "GET", "REMOTE_USER": "admin",
            "QUERY_STRING": urllib.parse.urlencode(query)})

    def test_requests_that_read_no_archive_do_not_load_the_archive_code(self):
        cases = [
            ("backup status", BACKUP_API, "status", {"task_id": '"confbkp_bkp_1"'}, "4401"),
            ("backup list", BACKUP_API, "list", {}, '"success":true'),
            ("restore list", RESTORE_API, "list", {"cfx_id": '"confbkp_rst_1"'}, '"success"'),
            ("restore check", RESTORE_API, "check",
             {"cfx_id": '"confbkp_rst_1"', "category_or_service_ids": '["all"]'}, '"success"'),
        ]
        for label, api, method, params, expected in cases:
            with self.subTest(label):
                out, libraries = self.entry(api, method, **params)
                self.assertIn(expected, out)
                # The module itself was loaded: the trace does see dlopen.
                self.assertIn(os.path.basename(MODULE), libraries)
                self.assertFalse([n for n in libraries if n.startswith("libarchive")], libraries)
                self.assertFalse([n for n in libraries if n.startswith("libxml2")], libraries)
                self.assertFalse([n for n in libraries if n.startswith("libz.")], libraries)
                self.assertFalse([n for n in libraries if n.startswith("libicu")], libraries)

    def test_an_upload_loads_the_archive_code_and_reads_the_file(self):
        folder = tempfile.mkdtemp(prefix="velt_loads_upload_")
        try:
            path = os.path.join(folder, "x.cfx")
            with open(path, "wb") as f:
                f.write(gzip.compress(b"gzip data, but no archive inside"))
            out, libraries = self.run_traced("velt-call", [
                RESTORE_API, "1", "upload",
                '{"cfx_file": "x.cfx", "cfx_file_tmp": "%s"}' % path])
            self.assertIn('"success":false', out.replace(" ", ""))
            self.assertTrue([n for n in libraries if n.startswith("libarchive")], libraries)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


class ForkedRequestLoadsTest(unittest.TestCase):
    """The template maps what every request needs; what a forked child loads
    on top is traced by the loader into the template's standard error, which
    its children share."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="velt_loads_forked_")
        cls.state = os.path.join(cls.folder, "state")
        subprocess.run([os.path.join(BUILD, "bin", "sandboxctl"), "init"],
                       env=dict(os.environ, VELT_SANDBOX_STATE=cls.state),
                       check=True, capture_output=True)
        cls.template = Template(cls.folder, VELT_SANDBOX_STATE=cls.state, LD_DEBUG="files")
        # Loaded all once it waits for its first connection.
        worker = cls.template.worker()

        def waiting():
            with open("/proc/%d/syscall" % worker) as f:
                return f.read().split()[0] == "7"
        wait_for(waiting)
        cls.template_loads = loaded_libraries(cls.template.log())

    @classmethod
    def tearDownClass(cls):
        cls.template.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def front(self, query, body=b"", content_type=""):
        """One forked request; returns (its answer, what its process loaded)."""
        before = len(self.template.log())
        answer = self.template.request(
            {"PATH": "/usr/bin:/bin", "VELT_SANDBOX_STATE": self.state, "VELT_MODULE": MODULE,
             "REMOTE_USER": "admin", "REQUEST_METHOD": "POST" if body else "GET",
             "QUERY_STRING": query, "CONTENT_TYPE": content_type}, body)
        self.assertTrue(wait_for(lambda: self.template.requests() == []))
        return answer.decode(errors="replace"), loaded_libraries(self.template.log()[before:])

    def test_the_template_has_the_module_and_no_archive_code(self):
        self.assertIsNone(self.template.process.poll(), "the template did not start")
        libraries = self.template_loads
        self.assertIn(os.path.basename(MODULE), libraries)
        unwanted = ("libarchive", "libxml2", "libz.", "libicu")
        self.assertFalse([n for n in libraries if n.startswith(unwanted)], libraries)

    def test_forked_requests_that_read_no_archive_load_nothing_more(self):
        cases = [
            ("backup status", BACKUP_API, "status", {"task_id": '"confbkp_bkp_1"'}, "4401"),
            ("backup list", BACKUP_API, "list", {}, '"success":true'),
            ("restore check", RESTORE_API, "check",
             {"cfx_id": '"confbkp_rst_1"', "category_or_service_ids": '["all"]'}, '"success"'),
        ]
        for label, api, method, params, expected in cases:
            with self.subTest(label):
                query = urllib.parse.urlencode(dict(api=api, version="1", method=method, **params))
                out, libraries = self.front(query)
                self.assertIn(expected, out)
                self.assertEqual(libraries, set())

    def test_a_forked_upload_loads_the_archive_code_in_the_child(self):
        content_type, body = multipart({"api": RESTORE_API, "version": "1", "method": "upload"},
                                       "cfx_file", "x.cfx",
                                       gzip.compress(b"gzip data, but no archive inside"))
        out, libraries = self.front("", body, content_type)
        self.assertIn('"success":false', out.replace(" ", ""))
        self.assertTrue([n for n in libraries if n.startswith("libarchive")], libraries)


if __name__ == "__main__":
    unittest.main()
