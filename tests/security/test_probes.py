"""Security probes over HTTP: tampered export records, client-named upload
paths and file names, refused callers, header injection through the default
file name, and secrets in logs and replies."""

import base64
import gzip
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

from harness import (BACKUP_API, RESTORE_API, Appliance, database, gone,  # noqa: E402
                     multipart, ok, poll, put_record, records)

PASSWORD = "probe-Secret-" + uuid.uuid4().hex[:12]
WRONG_PASSWORD = "probe-Wrong-" + uuid.uuid4().hex[:12]
CAROL_PASSWORD = "probe-Carol-" + uuid.uuid4().hex[:12]
UPLOAD_LIMIT = 256 * 1024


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
        cls.app = Appliance(password=PASSWORD, upload_limit=UPLOAD_LIMIT)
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
        gone_reply = gone(self.app, task_id)
        self.assertEqual(gone_reply.code, 4401, gone_reply)
        self.assertFalse(os.path.lexists(folder))
        self.assertEqual(digest_tree(decoy), before)


    def journal_calls(self):
        with database(self.app) as db:
            return [row[0] for row in db.execute("SELECT call FROM journal ORDER BY seq")]

    def test_refused_callers_touch_nothing(self):
        self.app.ctl("config", "user", "add", "carol", "1500")
        self.app.ctl("passwd", "carol", input=CAROL_PASSWORD + "\n")
        tasks_before = records(self.app)
        calls_before = len(self.journal_calls())
        callers = [("no login", None), ("wrong password", ("admin", WRONG_PASSWORD)),
                   ("unknown user", ("mallory", PASSWORD)),
                   ("not an administrator", ("carol", CAROL_PASSWORD))]
        for label, auth in callers:
            with self.subTest(label):
                start = self.app.call(BACKUP_API, 1, "start", auth=auth)
                upload_type, body = multipart({"api": RESTORE_API, "version": "1",
                                               "method": "upload"}, "cfx_file", "x.cfx",
                                              b"\x1f\x8b" + os.urandom(64))
                upload = self.app.request(None, body, upload_type, auth=auth)
                for reply in (start, upload):
                    self.replies.append(reply)
                    self.assertIn(reply.status, (401, 403), reply)
        with self.subTest("oversized upload"):
            upload_type, body = multipart({"api": RESTORE_API, "version": "1", "method": "upload"},
                                          "cfx_file", "big.cfx", os.urandom(UPLOAD_LIMIT + 1))
            reply = self.app.request(None, body, upload_type)
            self.replies.append(reply)
            self.assertEqual((reply.status, reply.code), (413, 108), reply)
        # No platform call was made for them, no record written, no upload kept.
        self.assertEqual(self.journal_calls()[calls_before:], [])
        self.assertEqual(records(self.app), tasks_before)
        self.assertEqual(self.app.upload_folder_entries(), [])
        # The journal does record an administrator's call.
        ok(self, self.call(BACKUP_API, 1, "list"))
        self.assertNotEqual(self.journal_calls()[calls_before:], [])

    def test_client_named_upload_path_in_a_json_body_is_dropped(self):
        decoy = self.made("velt_decoy_")
        target = os.path.join(decoy, "x.cfx")
        with open(target, "wb") as f:
            f.write(gzip.compress(b"payload") + b"trailing garbage")
        before = digest_tree(decoy)
        body = json.dumps({"api": RESTORE_API, "version": 1, "method": "upload",
                           "cfx_file": "x.cfx", "cfx_file_tmp": target}).encode()
        reply = self.app.request(body=body, content_type="application/json")
        self.replies.append(reply)
        self.assertEqual(reply.code, 4401, reply)
        self.assertEqual(digest_tree(decoy), before)

    def test_upload_file_names_that_are_paths_stay_in_the_upload_folder(self):
        backup = self.app.call(BACKUP_API, 1, "start")
        task_id = ok(self, backup)["task_id"]
        poll(lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        data = self.app.call(BACKUP_API, 1, "download", {"task_id": task_id}).body
        uploads = os.path.realpath(os.path.join(self.app.state, "uploads"))
        # A first upload makes the state's folders; then nothing new may appear.
        reply = ok(self, self.app.upload("plain.cfx", data))
        ok(self, self.app.call(RESTORE_API, 1, "delete", {"cfx_id": reply["cfx_id"]}))
        state_before = sorted(os.listdir(self.app.state))
        places = ["/", "/etc", "/tmp", os.path.dirname(self.app.state), self.app.state]
        strays = [os.path.join(p, n) for p in places for n in ("x.cfx", "b.cfx", "y.cfx")]
        strays = [p for p in strays if not os.path.exists(p)]
        names = ["../../x.cfx", "../x.cfx", "/etc/x.cfx", "..\\..\\x.cfx", "a/../../b.cfx",
                 "..", ".", "x\x00y.cfx"]
        for name in names:
            with self.subTest(name):
                calls = len(self.journal_calls())
                reply = self.app.upload(name, data)
                self.replies.append(reply)
                self.assertEqual(reply.status, 200, reply)
                with database(self.app) as db:
                    rows = db.execute("SELECT call, args FROM journal ORDER BY seq").fetchall()
                for call, args in rows[calls:]:
                    if call == "ConfigRestore::taskCreate":
                        path = os.path.realpath(json.loads(args)["path"])
                        self.assertTrue(path.startswith(uploads + "/"), path)
                if reply.code is None:
                    ok(self, self.app.call(RESTORE_API, 1, "delete",
                                           {"cfx_id": reply.json["data"]["cfx_id"]}))
                self.assertEqual(self.app.upload_folder_entries(), [])
                self.assertEqual(sorted(os.listdir(self.app.state)), state_before)
                self.assertEqual([p for p in strays if os.path.exists(p)], [])

    def test_default_file_name_with_line_breaks_never_becomes_a_header(self):
        task_id = ok(self, self.call(BACKUP_API, 1, "start"))["task_id"]
        poll(lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        name = "evil.cfx\r\nX-Injected: yes\r\nSet-Cookie: s=1\r\n\r\nbody"
        self.app.ctl("fault", "add", "ConfigBackup::getCfxDefaultFileName",
                     json.dumps({"result": name}))
        try:
            reply = self.app.call(BACKUP_API, 1, "download", {"task_id": task_id})
        finally:
            self.app.ctl("fault", "clear")
        self.replies.append(reply)
        # The response is not split: one status, the backup file as the body.
        self.assertEqual(reply.status, 200, reply)
        self.assertTrue(reply.body.startswith(b"\x1f\x8b"), reply)
        self.assertIsNone(reply.headers.get("X-Injected"), reply.headers)
        self.assertIsNone(reply.headers.get("Set-Cookie"), reply.headers)
        for header, value in reply.headers.items():
            self.assertNotIn("\n", value, header)
            self.assertNotIn("Injected", value, header)

    def test_zz_no_password_or_secret_in_any_log_or_reply(self):
        # Runs last: everything the other probes sent and received is in view.
        self.app.request({"api": BACKUP_API, "version": 1, "method": "list"},
                         auth=("admin", WRONG_PASSWORD))
        secrets = [PASSWORD, WRONG_PASSWORD, CAROL_PASSWORD]
        tokens = [base64.b64encode(("%s:%s" % (u, p)).encode()).decode()
                  for u in ("admin", "carol", "mallory") for p in secrets]
        texts = [("reply", r.body.decode("latin-1") + str(r.headers)) for r in self.replies]
        texts.append(("run output", self.app.run_output()))
        for dirpath, _, filenames in os.walk(self.app.state):
            for name in filenames:
                path = os.path.join(dirpath, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    with open(path, "rb") as f:
                        texts.append((path, f.read().decode("latin-1")))
        self.assertGreater(len(texts), 10)
        for where, text in texts:
            for secret in secrets + tokens:
                self.assertNotIn(secret, text, "a secret in %s" % where)

if __name__ == "__main__":
    unittest.main()
