"""The admin page's folder is served only as the page: an editor's backup of a
file ("main.js~") or an include file (".inc") left beside it is refused
before any file is looked for, whether it exists or not."""

import os
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "stress"))

from harness import Appliance  # noqa: E402

PASSWORD = "served-Secret-" + uuid.uuid4().hex[:12]


class ServedFilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance(password=PASSWORD, journal=False)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_backup_and_include_files_are_refused(self):
        # (path, status): a file that is not there answers 404, so a 403 is
        # the refusal, not a missing file.
        cases = [
            ("/js/main.js", 200),
            ("/js/main.js~", 403),
            ("/index.html~", 403),
            ("/js/settings.inc", 403),
            ("/config.inc", 403),
            ("/js/no-such-file.js", 404),
        ]
        for path, status in cases:
            with self.subTest(path):
                reply = self.app.request(path=path)
                self.assertEqual(reply.status, status, reply)
                self.assertEqual(reply.headers.get("X-Content-Type-Options"), "nosniff")


if __name__ == "__main__":
    unittest.main()
