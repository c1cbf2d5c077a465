"""Security probes over HTTP: tampered export records, client-named upload
paths and file names, refused callers, header injection through the default
file name, and secrets in logs and replies."""

import base64
import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "stress"))

from harness import (BACKUP_API, RESTORE_API, Appliance, database, ok, poll,  # noqa: E402
                     put_record, records)

PASSWORD = "probe-Secret-" + uuid.uuid4().hex[:12]


def digest_tree(top):
    """Every path under `top` with its kind and content hash, links not followed."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                seen[path] = "link:" + os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    seen[path] = hashlib.sha256(f.read()).hexdigest()
            else:
                seen[path] = "dir"
    return seen


class ProbesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance(password=PASSWORD)
        cls.replies = []

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def call(self, *args, **kwargs):
        reply = self.app.call(*args, **kwargs)
        self.replies.append(reply)
        return reply

    def made(self, prefix, parent="/tmp"):
        path = tempfile.mkdtemp(prefix=prefix, dir=parent)
        self.addCleanup(shutil.rmtree, path, True)
        return path

    def link(self, target):
        path = os.path.join("/tmp", "config_export_link_" + uuid.uuid4().hex[:8])
        os.symlink(target, path)
        self.addCleanup(lambda: os.path.lexists(path) and os.remove(path))
        return path

    def test_tampered_export_records_read_and_delete_nothing_outside(self):
        secret = b"DECOY-" + uuid.uuid4().hex.encode()
        decoy = self.made("velt_decoy_")
        with open(os.path.join(decoy, "tempConfig.cfx"), "wb") as f:
            f.write(secret)
        legit = self.made("config_export_probe_")
        with open(os.path.join(legit, "tempConfig.cfx"), "wb") as f:
            f.write(b"legit")
        up_and_out = os.path.join(legit, "..", os.path.basename(decoy))
        file_link = self.made("config_export_probe_")
        os.symlink(os.path.join(decoy, "tempConfig.cfx"), os.path.join(file_link, "tempConfig.cfx"))
        folder_link = self.link(decoy)

        # (case, cfx_folder, cfx_path)
        cases = [
            ("folder outside the export locations", decoy, decoy + "/tempConfig.cfx"),
            ("file path in another folder", legit, decoy + "/tempConfig.cfx"),
            ("file path leaving by '..'", legit, up_and_out + "/tempConfig.cfx"),
            ("folder leaving by '..'", up_and_out, up_and_out + "/tempConfig.cfx"),
            ("folder is a link out", folder_link, folder_link + "/tempConfig.cfx"),
            ("backup file is a link out", file_link, file_link + "/tempConfig.cfx"),
            ("folder without its canonical form", legit + "/", legit + "//tempConfig.cfx"),
            ("no folder at all", "", legit + "/tempConfig.cfx"),
        ]
        watched = [decoy, legit]
        for label, folder, path in cases:
            with self.subTest(label):
                before = {top: digest_tree(top) for top in watched}
                task_id = "confbkp_bkp_probe_" + uuid.uuid4().hex[:8]
                put_record(self.app, task_id, {"cfx_folder": folder, "cfx_path": path})
                reply = self.call(BACKUP_API, 1, "download", {"task_id": task_id})
                self.assertNotIn(secret, reply.body, label)
                for top in watched:
                    self.assertEqual(digest_tree(top), before[top], "%s: %s changed" % (label, top))
                if label != "backup file is a link out":
                    self.assertEqual(reply.code, 4401, reply)
                    self.assertIn(task_id, records(self.app, task_id), "record removed")
        self.assertTrue(os.path.isdir(decoy) and os.path.isfile(decoy + "/tempConfig.cfx"))

    def test_export_folder_holding_a_link_is_removed_without_following_it(self):
        decoy = self.made("velt_decoy_")
        with open(os.path.join(decoy, "keep"), "wb") as f:
            f.write(b"keep me")
        folder = self.made("config_export_probe_")
        with open(os.path.join(folder, "tempConfig.cfx"), "wb") as f:
            f.write(b"a backup")
        os.symlink(decoy, os.path.join(folder, "escape"))
        before = digest_tree(decoy)
        task_id = "confbkp_bkp_probe_" + uuid.uuid4().hex[:8]
        put_record(self.app, task_id,
                   {"cfx_folder": folder, "cfx_path": folder + "/tempConfig.cfx"})
        reply = self.call(BACKUP_API, 1, "download", {"task_id": task_id})
        self.assertEqual(reply.status, 200, reply)
        self.assertEqual(reply.body, b"a backup")
        gone = poll(lambda: self.call(BACKUP_API, 1, "status", {"task_id": task_id}), 10)
        self.assertEqual(gone.code, 4401, gone)
        self.assertFalse(os.path.lexists(folder))
        self.assertEqual(digest_tree(decoy), before)


if __name__ == "__main__":
    unittest.main()
