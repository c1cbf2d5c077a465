"""Everything the appliance writes is its owner's alone (files 0600, folders
0700), even when it is started under a umask that keeps nothing back."""

import json
import os
import stat
import subprocess
import time
import unittest

from appliance import BACKUP_API, BUILD, Appliance, creator, export_folders, wait_for_end


def loose(top, skip=()):
    """Paths under `top` that others may read, write or enter, with their modes."""
    found = []
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.relpath(path, top) in skip:
                continue
            mode = os.lstat(path).st_mode
            if not stat.S_ISLNK(mode) and mode & 0o077:
                found.append("%s %o" % (os.path.relpath(path, top), stat.S_IMODE(mode)))
    return found


class FileModesTest(unittest.TestCase):
    def test_state_logs_uploads_and_exports_are_private_under_umask_000(self):
        app = Appliance(umask=0)
        try:
            task_id = app.call(BACKUP_API, 1, "start").json["data"]["task_id"]
            deadline = time.monotonic() + 60
            while not app.call(BACKUP_API, 1, "status", {"task_id": task_id}).json["data"]["finish"]:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            # One export downloaded into a restore session, one left for download.
            backup = app.call(BACKUP_API, 1, "download", {"task_id": task_id}).body
            second = app.call(BACKUP_API, 1, "start").json["data"]["task_id"]
            while not app.call(BACKUP_API, 1, "status", {"task_id": second}).json["data"]["finish"]:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.05)
            kept = [f for f in export_folders(app.state) if os.path.isdir(f)]
            self.assertTrue(kept)
            self.assertTrue(app.upload("b.cfx", backup).json["success"])
            # The tools under the same umask.
            loose_tool = lambda: os.umask(0)
            env = dict(os.environ, VELT_SANDBOX_STATE=app.state)
            subprocess.run([os.path.join(BUILD, "bin", "sandboxctl"), "passwd", "admin"],
                           input=b"e2e-Secret-1\n", env=env, check=True, preexec_fn=loose_tool)
            called = subprocess.run(
                [os.path.join(BUILD, "bin", "velt-call"), BACKUP_API, "1", "start"],
                env=env, check=True, capture_output=True, preexec_fn=loose_tool)
            # Its worker writes under the same umask; the state goes only after it.
            wait_for_end(creator(app.state, json.loads(called.stdout)["data"]["task_id"]))

            for name in ("sandbox.db", "sandbox.db-wal", "sandbox.db-shm", "htpasswd",
                         "lighttpd-error.log", "restore_sessions", "restore_indexes"):
                self.assertTrue(os.path.exists(os.path.join(app.state, name)), name)
            self.assertEqual(stat.S_IMODE(os.stat(app.state).st_mode), 0o700)
            # run.out is the test's own file, made before run.sh.
            self.assertEqual(loose(app.state, skip=("run.out",)), [])
            for folder in kept:
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700, folder)
                self.assertEqual(loose(folder), [], folder)
        finally:
            app.stop()


if __name__ == "__main__":
    unittest.main()
