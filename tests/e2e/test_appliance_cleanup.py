"""The test appliance removes the export folders its state made when it stops,
so a test that fails before its downloads leaves no configuration in /tmp."""

import os
import time
import unittest

from appliance import BACKUP_API, Appliance, export_folders


class ApplianceCleanupTest(unittest.TestCase):
    def test_stop_removes_an_export_nobody_downloaded(self):
        app = Appliance()
        try:
            task_id = app.call(BACKUP_API, 1, "start").json["data"]["task_id"]
            deadline = time.monotonic() + 60
            while not app.call(BACKUP_API, 1, "status", {"task_id": task_id}).json["data"]["finish"]:
                self.assertLess(time.monotonic(), deadline, "the export did not finish")
                time.sleep(0.05)
            folders = export_folders(app.state)
            self.assertTrue(folders, "the finished export names no folder")
            self.assertTrue(all(os.path.isdir(f) for f in folders), folders)
        finally:
            app.stop()
        self.assertEqual([f for f in folders if os.path.exists(f)], [])


if __name__ == "__main__":
    unittest.main()
