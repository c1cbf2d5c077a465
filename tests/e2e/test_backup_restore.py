"""Both roads over real HTTP: a backup from start to download, then a restore
of that file uploaded as a browser sends it, to its outcome."""

import gzip
import io
import json
import os
import re
import tarfile
import time
import unittest

from appliance import BACKUP_API, RESTORE_API, Appliance, last_caller, poll, wait_for_end


# Where export folders are made; the task records name them.
EXPORT_FOLDER = re.compile(r"(/tmp/config_export[^\s\"',/]*|/volume\d+/@tmp/config_export[^\s\"',/]*)")


class RoadsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def ok(self, reply):
        self.assertEqual(reply.status, 200, reply)
        self.assertIs(reply.json and reply.json.get("success"), True, reply)
        return reply.json["data"]

    def backup(self):
        """Runs a backup road to the downloaded file; returns (reply, task id)."""
        task_id = self.ok(self.app.call(BACKUP_API, 1, "start"))["task_id"]
        self.assertIsInstance(task_id, str)
        final = poll(lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        self.assertEqual(self.ok(final), {"task_id": task_id, "finish": True})
        return self.app.call(BACKUP_API, 1, "download", {"task_id": task_id}), task_id

    def test_backup_road_then_restore_road(self):
        app = self.app
        services = self.ok(app.call(BACKUP_API, 1, "list"))["services"]
        self.assertTrue(services)
        for s in services:
            self.assertEqual(sorted(s), ["id", "text"])
        config_at_backup = app.ctl("config", "show").stdout

        task_id = self.ok(app.call(BACKUP_API, 1, "start"))["task_id"]
        final = poll(lambda: app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        self.assertEqual(self.ok(final), {"task_id": task_id, "finish": True})
        folders = set(EXPORT_FOLDER.findall(app.ctl("tasks").stdout))
        self.assertTrue(folders, "no export folder among the task records")
        for folder in folders:
            self.assertTrue(os.path.isdir(folder), folder)
        download = app.call(BACKUP_API, 1, "download", {"task_id": task_id})
        self.assertEqual(download.status, 200, download)
        self.assertEqual(download.headers["Content-Type"], "application/octet-stream")
        disposition = download.headers["content-disposition"]
        hostname = json.loads(app.ctl("config", "show", "network").stdout)["hostname"]
        self.assertRegex(disposition,
                         r'^attachment; filename="%s_\d{8}\.cfx"$' % re.escape(hostname))

        # A valid backup file: gzip, tar, manifest first, a document per service.
        with tarfile.open(fileobj=io.BytesIO(download.body), mode="r:gz") as archive:
            names = archive.getnames()
            manifest = json.load(archive.extractfile("manifest.json"))
        self.assertEqual(names[0], "manifest.json")
        for service in manifest["services"]:
            self.assertIn("services/%s.json" % service, names)

        # Downloaded once: the record and the export folder are gone. The entry
        # cleans up after the response is complete: once the request's child
        # has ended.
        wait_for_end(last_caller(app.state, "APIDownload::Output"))
        gone = app.call(BACKUP_API, 1, "status", {"task_id": task_id})
        self.assertEqual(gone.code, 4401, gone)
        self.assertEqual(app.call(BACKUP_API, 1, "download", {"task_id": task_id}).code, 4401)
        for folder in folders:
            self.assertFalse(os.path.exists(folder), folder)

        # Change the configuration, then restore the file over it.
        app.ctl("config", "set-service", "network",
                '{"hostname": "changed-after-backup", "dns": ["192.0.2.1"], "web_port": 5001}')
        self.assertNotEqual(app.ctl("config", "show").stdout, config_at_backup)

        up = self.ok(app.upload(disposition.split('"')[1], download.body))
        cfx_id = up["cfx_id"]
        self.assertEqual(sorted(up), ["cfx_id", "cfx_version"])
        self.assertEqual(app.upload_folder_entries(), [])

        tree = self.ok(app.call(RESTORE_API, 1, "list", {"cfx_id": cfx_id}))
        self.assertTrue(tree)
        v2 = self.ok(app.call(RESTORE_API, 2, "list",
                              {"cfx_id": cfx_id, "is_show_shared_folder": True}))
        self.assertEqual(v2["cfx_id"], cfx_id)
        self.assertIn("config_info_list", v2)

        selection = {"cfx_id": cfx_id, "category_or_service_ids": ["all"], "overwrite": True}
        self.ok(app.call(RESTORE_API, 1, "list_conflict",
                         dict(selection, types=["user", "group", "share"])))
        self.assertIsNone(self.ok(app.call(RESTORE_API, 1, "check", selection)))

        started = self.ok(app.call(RESTORE_API, 1, "start", selection))
        self.assertEqual(started, {"task_id": cfx_id})
        final = poll(lambda: app.call(RESTORE_API, 1, "status", {"task_id": cfx_id}))
        self.assertTrue(self.ok(final)["finish"], final)
        self.assertEqual(app.ctl("config", "show").stdout, config_at_backup)
        # The final answer was given once; the record is gone.
        self.assertEqual(app.call(RESTORE_API, 1, "status", {"task_id": cfx_id}).code, 4401)

    def test_upload_then_delete(self):
        download, _ = self.backup()
        self.assertEqual(download.status, 200, download)
        cfx_id = self.ok(self.app.upload("again.cfx", download.body))["cfx_id"]
        self.assertIsNone(self.ok(self.app.call(RESTORE_API, 1, "delete", {"cfx_id": cfx_id})))
        gone = self.app.call(RESTORE_API, 2, "list", {"cfx_id": cfx_id})
        self.assertEqual(gone.status, 200, gone)
        self.assertIs(gone.json["success"], False, gone)

    def test_exception_in_a_handler_is_an_internal_error(self):
        download, _ = self.backup()
        cfx_id = self.ok(self.app.upload("x.cfx", download.body))["cfx_id"]
        # "start" does not check "overwrite"; the handler's reading of "yes" as
        # a bool throws, and the host answers instead of dying.
        reply = self.app.call(RESTORE_API, 1, "start", {
            "cfx_id": cfx_id, "category_or_service_ids": ["all"], "overwrite": "yes"})
        self.assertEqual(reply.status, 500, reply)
        self.assertEqual(reply.code, 109, reply)
        self.assertIn("start threw", self.app.error_log())
        self.ok(self.app.call(RESTORE_API, 1, "delete", {"cfx_id": cfx_id}))

    def test_not_a_backup_file_is_refused_and_leaves_nothing(self):
        reply = self.app.upload("notes.cfx", gzip.compress(b"just some text"))
        self.assertEqual(reply.status, 200, reply)
        self.assertIs(reply.json["success"], False, reply)
        self.assertEqual(self.app.upload_folder_entries(), [])

    def test_failed_export_planned_across_processes(self):
        self.app.ctl("fault", "add", "ConfigBackup::exportCfx", '{"result": false}')
        try:
            task_id = self.ok(self.app.call(BACKUP_API, 1, "start"))["task_id"]
            final = poll(lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
            self.assertEqual(final.code, 4401, final)
            self.assertEqual(final.status, 200, final)
        finally:
            self.app.ctl("fault", "clear")


if __name__ == "__main__":
    unittest.main()
