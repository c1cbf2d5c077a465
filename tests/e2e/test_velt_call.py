"""velt-call dispatches in-process exactly as the entry does over HTTP."""

import json
import os
import shutil
import subprocess
import tempfile
import unittest

from appliance import BACKUP_API, BUILD


class VeltCallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.state = tempfile.mkdtemp(prefix="velt_call_")
        cls.env = dict(os.environ, VELT_SANDBOX_STATE=cls.state)
        subprocess.run([os.path.join(BUILD, "bin", "sandboxctl"), "init"], env=cls.env,
                       check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.state, ignore_errors=True)

    def call(self, *args):
        done = subprocess.run([os.path.join(BUILD, "bin", "velt-call"), *args], env=self.env,
                              capture_output=True, text=True, timeout=60)
        return done.returncode, json.loads(done.stdout) if done.stdout.strip() else None

    def test_answers_and_refusals(self):
        cases = [
            # args, exit status, success, error code
            ((BACKUP_API, "1", "list"), 0, True, None),
            ((BACKUP_API, "1", "status", "{}"), 1, False, 120),
            ((BACKUP_API, "1", "status", '{"task_id": "none"}'), 1, False, 4401),
            ((BACKUP_API, "2", "list"), 1, False, 104),
            (("VELT.Nothing", "1", "list"), 1, False, 101),
            ((BACKUP_API, "1", "list", "--user", "nobody"), 1, False, 105),
            ((BACKUP_API, "1", "list", "--user", ""), 1, False, 106),
        ]
        for args, status, success, code in cases:
            with self.subTest(args=args):
                rc, envelope = self.call(*args)
                self.assertEqual(rc, status, envelope)
                self.assertIs(envelope["success"], success)
                if code is not None:
                    self.assertEqual(envelope["error"]["code"], code)
        rc, envelope = self.call(BACKUP_API, "1", "list")
        self.assertTrue(envelope["data"]["services"])

    def test_usage_errors(self):
        usage = "usage: velt-call API VERSION METHOD [JSON-PARAMS] [--user USER]\n"
        cases = [
            # args, what standard error starts with
            ((), usage),
            ((BACKUP_API, "x", "list"), usage),
            ((BACKUP_API, "1", "list", "--verbose"), usage),
            ((BACKUP_API, "1", "list", "--user"), usage),
            ((BACKUP_API, "1", "list", "[1]"), "velt-call: JSON-PARAMS must be a JSON object\n"),
        ]
        for args, stderr in cases:
            with self.subTest(args=args):
                done = subprocess.run([os.path.join(BUILD, "bin", "velt-call"), *args],
                                      env=self.env, capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(done.stdout, "")
                self.assertTrue(done.stderr.startswith(stderr), done.stderr)


if __name__ == "__main__":
    unittest.main()
