"""One appliance per state folder: a second start on a state that a running
appliance serves refuses, naming the running one, and changes nothing of it."""

import os
import subprocess
import unittest

from appliance import BACKUP_API, BUILD, RESTORE_API, ROOT, Appliance, free_port
from entry_backend import children, comm, wait_for, zombie
from test_appliance_cleanup import finish, processes_of
from test_entry_template import serving


def sockets_in(folder):
    """The sockets in `folder`, by name, with their inode numbers."""
    found = {}
    for name in os.listdir(folder):
        st = os.lstat(os.path.join(folder, name))
        if (st.st_mode & 0o170000) == 0o140000:
            found[name] = st.st_ino
    return found


class OneAppliancePerStateTest(unittest.TestCase):
    def setUp(self):
        self.app = Appliance()
        self.addCleanup(self.app.stop)

    def running_restore(self):
        """A restore whose runner is at work (each service takes a second)."""
        app = self.app
        task_id = app.call(BACKUP_API, 1, "start").json["data"]["task_id"]
        finish(app, BACKUP_API, task_id)
        backup = app.call(BACKUP_API, 1, "download", {"task_id": task_id})
        self.assertEqual(backup.status, 200, backup)
        cfx_id = app.upload("b.cfx", backup.body).json["data"]["cfx_id"]
        app.ctl("fault", "add", "restore.applyService", '{"wait_ms": 1000}', "0")
        start = app.call(RESTORE_API, 1, "start", {
            "cfx_id": cfx_id, "category_or_service_ids": ["all"], "overwrite": True})
        self.assertTrue(start.json["success"], start)
        self.assertFalse(app.call(RESTORE_API, 1, "status", {"task_id": cfx_id})
                         .json["data"]["finish"])
        return cfx_id

    def test_a_second_start_on_a_running_state_refuses_and_changes_nothing(self):
        cfx_id = self.running_restore()
        sockets = sockets_in(self.app.state)
        self.assertIn("lighttpd.sock", sockets)
        self.assertIn("entry.sock-0", sockets)
        # Once no request runs, what is left lives until the appliance stops
        # (the servers, the backend) or the restore ends (its runner).
        keeper = serving(self.app.state)[0][0]
        self.assertTrue(wait_for(lambda: [p for p in children(keeper) if comm(p) == "velt-entry"] == []))
        processes = set(processes_of(self.app.state))
        self.assertGreaterEqual(len(processes), 5, "no servers, backend and runner")
        for args in ([], ["--port", str(self.app.port)]):
            with self.subTest(args=args):
                second = subprocess.run(
                    [os.path.join(ROOT, "tools", "run.sh"), "--build", BUILD,
                     "--state", self.app.state, "--port", str(free_port()), *args],
                    env=dict(os.environ, VELT_RUN_DIR=os.path.join(self.app.state, "running")),
                    capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
                self.assertNotEqual(second.returncode, 0)
                self.assertEqual(second.stdout, "")
                lines = second.stderr.splitlines()
                self.assertEqual(len(lines), 1, second.stderr)
                self.assertIn("pid %d, at 127.0.0.1:%d" % (self.app.process.pid, self.app.port),
                              lines[0])
        # Nothing of the running appliance changed: its sockets, its processes.
        self.assertEqual(sockets_in(self.app.state), sockets)
        self.assertEqual([pid for pid in processes if zombie(pid)], [])
        self.assertTrue(self.app.call(BACKUP_API, 1, "list").json["success"])
        done = finish(self.app, RESTORE_API, cfx_id)
        self.assertTrue(done.json["success"], done)
        self.assertEqual(done.json["data"].get("finish"), True, done)


if __name__ == "__main__":
    unittest.main()
