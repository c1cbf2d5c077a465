"""Stale exports and sessions reclaimed over the appliance's life: a finished
export never downloaded and an uploaded session never started are gone once
idle for the retention, and then answer as any missing record does."""

import time
import unittest

from appliance import BACKUP_API, RESTORE_API, Appliance
from test_backup_restore import poll


class ReclaimTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def reclaim(self, *args):
        return self.app.ctl("reclaim", *args).stdout

    def test_a_stale_export_and_session_answer_as_missing_after_the_retention(self):
        app = self.app
        task_id = app.call(BACKUP_API, 1, "start").json["data"]["task_id"]
        poll(lambda: app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        kept = app.call(BACKUP_API, 1, "start").json["data"]["task_id"]
        poll(lambda: app.call(BACKUP_API, 1, "status", {"task_id": kept}))
        download = app.call(BACKUP_API, 1, "download", {"task_id": kept})
        self.assertEqual(download.status, 200, download)
        cfx_id = app.upload("x.cfx", download.body).json["data"]["cfx_id"]

        now = int(time.time())
        self.assertNotIn(task_id, self.reclaim("--now", str(now)))  # seen idle from now on
        self.assertIs(app.call(BACKUP_API, 1, "status", {"task_id": task_id}).json["success"],
                      True)
        removed = self.reclaim("--now", str(now + 24 * 3600))
        self.assertIn("export record " + task_id, removed)
        self.assertIn("restore session " + cfx_id, removed)
        self.assertRegex(removed, r"export folder /\S*config_export\S*")

        self.assertEqual(app.call(BACKUP_API, 1, "status", {"task_id": task_id}).code, 4401)
        self.assertEqual(app.call(BACKUP_API, 1, "download", {"task_id": task_id}).code, 4401)
        self.assertIs(app.call(RESTORE_API, 2, "list", {"cfx_id": cfx_id}).json["success"],
                      False)
        self.assertNotIn(task_id, app.ctl("tasks").stdout)


if __name__ == "__main__":
    unittest.main()
