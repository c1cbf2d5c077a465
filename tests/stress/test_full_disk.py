"""A full disk: the state folder and the export volume on small tmpfs mounts.
Export and restore fail with their codes, and the state database stays intact."""

import errno
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import (BACKUP_API, RESTORE_API, Appliance, database, download, ok, poll,
                     private_volume, records, use_volume, wait_for_end)


def mount_tmpfs(test, path, options):
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", options + ",mode=0755", "tmpfs", path],
                          capture_output=True, text=True)
    if done.returncode != 0:
        test.skipTest("cannot mount a tmpfs here: %s" % done.stderr.strip())
    test.addCleanup(subprocess.run, ["umount", "-l", path], capture_output=True)


def fill(folder, leave=0):
    """Fills the file system of `folder` up, then frees `leave` bytes; returns the filler."""
    filler = os.path.join(folder, "filler")
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    try:
        block = b"\0" * 65536
        while True:
            try:
                os.write(fd, block)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                if len(block) == 1:
                    break
                block = block[:len(block) // 2]
        size = os.fstat(fd).st_size
        os.ftruncate(fd, max(0, size - leave))
    finally:
        os.close(fd)
    return filler


def session_copies(app):
    folder = os.path.join(app.state, "restore_sessions")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def intact(test, app):
    with database(app) as db:
        test.assertEqual(db.execute("PRAGMA integrity_check").fetchall(), [("ok",)])


# Bytes left free in the state folder's file system: none, too little for the
# database, too little for the web server to buffer the upload, room for the
# upload but not for the session's copy and its records.
LEAVE = (0, 131072, 655360, 920000)


class FullDiskTest(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="velt_full_")
        self.addCleanup(shutil.rmtree, self.top, True)
        mount_tmpfs(self, self.top, "size=48m")
        self.volume = private_volume(self)
        mount_tmpfs(self, self.volume, "size=4m,nr_inodes=256")
        saved, tempfile.tempdir = tempfile.tempdir, self.top
        try:
            self.app = Appliance()  # its state folder lands on the small mount
        finally:
            tempfile.tempdir = saved
        self.addCleanup(self.app.stop)
        use_volume(self.app, self.volume)

    def export(self):
        task_id = ok(self, self.app.call(BACKUP_API, 1, "start"))["task_id"]
        return task_id, poll(lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))

    def test_full_export_volume_fails_the_export_and_leaves_no_folder(self):
        kept, final = self.export()  # finished before the disk filled up
        self.assertTrue(ok(self, final)["finish"])
        parent = os.path.join(self.volume, "@tmp")
        before = set(os.listdir(parent))

        def exports_fail(codes):
            seen = set()
            for _ in range(5):
                task_id, final = self.export()
                self.assertIn(final.code, codes, final)
                record = records(self.app, task_id)[task_id]
                self.assertTrue(record["finished"], record)
                self.assertEqual(record["props"]["err_code"], final.code, record)
                seen.add(final.code)
                # The worker removes its folder after the finished mark: once it
                # has ended, the folder is gone.
                wait_for_end(record["pid"])
            self.assertEqual(set(os.listdir(parent)), before)
            intact(self, self.app)
            return seen

        # No room for the file: the folder is made, the export fails, the folder goes.
        filler = fill(self.volume)
        no_room = exports_fail((4401,))
        os.remove(filler)
        # No room for the folder itself.
        names = []
        while True:
            try:
                names.append(os.path.join(self.volume, "inode%d" % len(names)))
                open(names[-1], "w").close()
            except OSError as e:
                self.assertEqual(e.errno, errno.ENOSPC)
                names.pop()
                break
        no_folder = exports_fail((4436,))
        for name in names:
            os.remove(name)

        file_reply = self.app.call(BACKUP_API, 1, "download", {"task_id": kept})
        self.assertEqual(file_reply.status, 200, file_reply)
        _, final = self.export()
        self.assertTrue(ok(self, final)["finish"], final)
        print("\nfull export volume: 5 exports failed with %s without room for the file and 5 "
              "with %s without room for the folder; no folder left, database intact; an "
              "earlier export downloaded and a new one finished once room was back"
              % (sorted(no_room), sorted(no_folder)))

    def test_full_state_folder_fails_export_and_upload_and_keeps_the_database(self):
        app = self.app
        app.ctl("config", "generate", "--users", "20000", "--groups", "2000", "--shares", "500")
        app.ctl("config", "user", "add", "admin", "1024", "--admin")
        kept, final = self.export()
        self.assertTrue(ok(self, final)["finish"])
        backup_id, _ = self.export()
        backup = download(app, backup_id).body
        self.assertTrue(backup.startswith(b"\x1f\x8b"))
        before = records(app)

        seen, table = {}, []
        for leave in LEAVE:
            filler = fill(app.state, leave)
            start = app.call(BACKUP_API, 1, "start")
            self.assertIsNotNone(start.json, start)
            if start.code is None:
                task_id = start.json["data"]["task_id"]
                final = poll(lambda: app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
                outcome = final.code if final.code is not None else "finished"
            else:
                outcome = start.code
            seen.setdefault("export", set()).add(outcome)

            upload = app.upload("backup.cfx", backup)
            if upload.json is None:
                # The web server could not buffer the body; the entry never ran.
                self.assertEqual(upload.status, 500, upload)
                outcome_upload = "server 500"
            elif upload.code is None:
                outcome_upload = "accepted"  # there was room for it after all
                ok(self, app.call(RESTORE_API, 1, "delete",
                                  {"cfx_id": upload.json["data"]["cfx_id"]}))
            else:
                self.assertIn(upload.code, (4436, 4401, 109), upload)
                outcome_upload = upload.code
            self.assertEqual(app.upload_folder_entries(), [])
            if outcome_upload != "accepted":
                self.assertEqual(session_copies(app), [], "a refused upload left its copy")
            seen.setdefault("upload", set()).add(outcome_upload)
            table.append("%d bytes free: export %s, upload %s" % (leave, outcome, outcome_upload))
            intact(self, app)
            os.remove(filler)

        # Nothing written before the disk filled up was lost or damaged.
        after = records(app)
        for task_id, record in before.items():
            self.assertEqual(after.get(task_id), record, task_id)
        download(app, kept)
        cfx_id = ok(self, app.upload("backup.cfx", backup))["cfx_id"]
        ok(self, app.call(RESTORE_API, 1, "start", {"cfx_id": cfx_id,
                                                     "category_or_service_ids": ["all"]}))
        final = poll(lambda: app.call(RESTORE_API, 1, "status", {"task_id": cfx_id}))
        self.assertTrue(ok(self, final)["finish"], final)
        print("\nfull state folder (%d-byte backup): %s; database intact each time, earlier "
              "records unchanged, export and restore work once room was back"
              % (len(backup), "; ".join(table)))


if __name__ == "__main__":
    unittest.main()
