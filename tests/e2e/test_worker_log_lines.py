"""The log lines of the processes a request leaves behind (the export worker,
the restore runner) reach the server's log as the request's own lines do, and
never the HTTP response."""

import os
import re
import unittest

from appliance import BACKUP_API, RESTORE_API, Appliance, creator, wait_for_end
from test_backup_restore import poll


def logged(app, pattern):
    """The lines of the server log matching `pattern`. The processes of the
    appliance write to it directly: once the writer has ended, its lines are there."""
    return [line for line in app.error_log().splitlines() if re.search(pattern, line)]


class WorkerLogLinesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()
        # Export folders go into a volume inside the state folder, so a failed
        # export that keeps its folder leaves nothing in /tmp.
        cls.volume = os.path.join(cls.app.state, "volume1")
        os.mkdir(cls.volume)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def setUp(self):
        self.app.ctl("fault", "clear")
        self.app.ctl("fault", "add", "TempManager::maxVolume",
                     '{"out": {"path": "%s"}}' % self.volume, "0")

    def tearDown(self):
        self.app.ctl("fault", "clear")

    def failed_export(self, call, answer, code):
        self.app.ctl("fault", "add", call, answer)
        start = self.app.call(BACKUP_API, 1, "start")
        self.assertIs(start.json["success"], True, start)
        task_id = start.json["data"]["task_id"]
        worker = creator(self.app.state, task_id)
        final = poll(lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        self.assertEqual(final.code, code, final)
        wait_for_end(worker)
        # Nothing the worker wrote reaches a response.
        for reply in (start, final):
            self.assertNotIn(b"failed", reply.body)

    def test_each_export_worker_failure_is_logged_in_the_server_log(self):
        folder = re.escape(self.volume) + r"/@tmp/config_export_\w+"
        cases = [
            ("ScopedTempFolder::create", '{"result": false, "errno": 28}', 4436,
             r"config_backup:\d+ temp folder create failed, No space left on device$"),
            ("ConfigBackup::exportCfx", '{"result": false}', 4401,
             r"config_backup:\d+ VELTConfBkpExport\(\) failed, path=\[" + folder
             + r"/tempConfig\.cfx\]$"),
            ("Task::setProperty", '{"match": {"name": "cfx_path"}, "result": false}', 4401,
             r"config_backup:\d+ set prop failed$"),
        ]
        for call, answer, code, line in cases:
            with self.subTest(call=call):
                self.failed_export(call, answer, code)
                self.assertTrue(logged(self.app, line), self.app.error_log())
        # The line of the fourth failure reads as the third's: count them.
        self.failed_export("Task::setProperty",
                           '{"match": {"name": "cfx_folder"}, "result": false}', 4401)
        self.assertEqual(len(logged(self.app, r"config_backup:\d+ set prop failed$")), 2,
                         self.app.error_log())

    def test_the_restore_runners_lines_are_in_the_server_log(self):
        self.app.ctl("fault", "clear")
        start = self.app.call(BACKUP_API, 1, "start")
        task_id = start.json["data"]["task_id"]
        poll(lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        download = self.app.call(BACKUP_API, 1, "download", {"task_id": task_id})
        self.assertEqual(download.status, 200, download)
        upload = self.app.upload("x.cfx", download.body)
        cfx_id = upload.json["data"]["cfx_id"]

        self.app.ctl("fault", "add", "restore.applyService",
                     '{"result": false, "match": {"service": "time"}}')
        started = self.app.call(RESTORE_API, 1, "start", {
            "cfx_id": cfx_id, "category_or_service_ids": ["time"], "overwrite": True})
        self.assertIs(started.json["success"], True, started)
        runner = creator(self.app.state, cfx_id)
        poll(lambda: self.app.call(RESTORE_API, 1, "status", {"task_id": cfx_id}))
        wait_for_end(runner)
        refused = r"restore_runner:\d+ restore of service \[time\] refused$"
        self.assertTrue(logged(self.app, refused), self.app.error_log())


if __name__ == "__main__":
    unittest.main()
