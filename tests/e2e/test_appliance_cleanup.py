"""The test appliance removes the export folders its state made when it stops,
so a test that fails before its downloads leaves no configuration in /tmp."""

import json
import os
import time
import unittest

from appliance import BACKUP_API, RESTORE_API, Appliance, Hold, export_folders


def processes_of(state):
    """Live processes that run with `state` as their state folder."""
    found = []
    needle = ("VELT_SANDBOX_STATE=" + state).encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/stat" % name) as f:
                letter = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if letter != "Z" and needle in env:
            found.append(int(name))
    return found


def finish(app, api, task_id):
    deadline = time.monotonic() + 60
    while True:
        reply = app.call(api, 1, "status", {"task_id": task_id})
        if reply.code is not None or reply.json["data"]["finish"]:
            return reply
        if time.monotonic() > deadline:
            raise AssertionError("never finished: %r" % (reply,))
        time.sleep(0.05)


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


    def test_stop_ends_every_process_and_nothing_makes_the_state_again(self):
        hold = Hold()
        self.addCleanup(hold.close)
        app = Appliance()
        try:
            task_id = app.call(BACKUP_API, 1, "start").json["data"]["task_id"]
            finish(app, BACKUP_API, task_id)
            backup = app.call(BACKUP_API, 1, "download", {"task_id": task_id})
            self.assertEqual(backup.status, 200, backup)
            cfx_id = app.upload("b.cfx", backup.body).json["data"]["cfx_id"]
            # A restore whose runner is held at its first service when the
            # appliance stops: let go after the stop, a runner that lived would
            # come to the state again.
            app.ctl("fault", "add", "restore.applyService",
                    json.dumps({"hold": hold.path}), "1")
            start = app.call(RESTORE_API, 1, "start", {
                "cfx_id": cfx_id, "category_or_service_ids": ["all"], "overwrite": True})
            self.assertTrue(start.json["success"], start)
            hold.reached()
            self.assertFalse(app.call(RESTORE_API, 1, "status", {"task_id": cfx_id})
                             .json["data"]["finish"])
            before = processes_of(app.state)
            self.assertGreater(len(before), 2, "no server, template and runner")
        finally:
            app.stop()
            hold.release()
        self.assertEqual(processes_of(app.state), [], "processes outlived the stop")
        self.assertFalse(os.path.exists(app.state), os.listdir(app.state)
                         if os.path.isdir(app.state) else "")


if __name__ == "__main__":
    unittest.main()
