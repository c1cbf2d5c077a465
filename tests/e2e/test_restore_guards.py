"""The restore's guards over real HTTP: what the check and the conflict listing
promise holds where the restore writes, and the outcome says what it wrote."""

import json
import unittest

from appliance import BACKUP_API, RESTORE_API, Appliance, poll


class RestoreGuardsTest(unittest.TestCase):
    def setUp(self):
        self.app = Appliance()

    def tearDown(self):
        self.app.stop()

    def ok(self, reply):
        self.assertEqual(reply.status, 200, reply)
        self.assertIs(reply.json and reply.json.get("success"), True, reply)
        return reply.json["data"]

    def service(self, name):
        return json.loads(self.app.ctl("config", "show", name).stdout)

    def set_service(self, name, doc):
        self.app.ctl("config", "set-service", name, json.dumps(doc))

    def backup_file(self):
        task_id = self.ok(self.app.call(BACKUP_API, 1, "start"))["task_id"]
        poll(lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        download = self.app.call(BACKUP_API, 1, "download", {"task_id": task_id})
        self.assertEqual(download.status, 200, download)
        return download.body

    def test_a_restore_that_would_lock_the_administrator_out_is_stopped(self):
        # The file's administrators group lacks admin, an administrator by its flag.
        groups = self.service("group")
        for g in groups["items"]:
            if g["name"] == "administrators":
                g["members"] = []
        self.set_service("group", groups)
        body = self.backup_file()
        self.app.ctl("config", "user", "add", "keeper", "1090")  # no administrator
        groups = self.service("group")
        for g in groups["items"]:
            if g["name"] == "administrators":
                g["members"] = ["admin"]
        self.set_service("group", groups)

        cfx_id = self.ok(self.app.upload("velt.cfx", body))["cfx_id"]
        self.ok(self.app.call(RESTORE_API, 2, "list", {"cfx_id": cfx_id}))
        selection = {"cfx_id": cfx_id, "category_or_service_ids": ["group"], "overwrite": True}
        self.assertIsNone(self.ok(self.app.call(RESTORE_API, 1, "check", selection)))
        # Another administrator clears admin's flag after the check.
        users = self.service("user")
        for u in users["items"]:
            if u["name"] == "admin":
                u["admin"] = False
        self.set_service("user", users)
        self.ok(self.app.call(BACKUP_API, 1, "list"))

        self.assertEqual(self.ok(self.app.call(RESTORE_API, 1, "start", selection)),
                         {"task_id": cfx_id})
        final = poll(lambda: self.app.call(RESTORE_API, 1, "status", {"task_id": cfx_id}))
        self.assertEqual(final.code, 4439, final)
        self.assertEqual(final.json["error"]["detail"]["failed_services"], ["group"])
        # admin is still an administrator: the calls still answer.
        self.ok(self.app.call(BACKUP_API, 1, "list"))
        members = {g["name"]: g["members"] for g in self.service("group")["items"]}
        self.assertIn("admin", members["administrators"])

    def test_two_users_never_share_a_uid_and_the_outcome_says_why(self):
        # bob has uid 1026 in the file; here bob is gone and bobby took 1026.
        body = self.backup_file()
        self.app.ctl("config", "user", "del", "bob")
        self.app.ctl("config", "user", "add", "bobby", "1026")

        cfx_id = self.ok(self.app.upload("velt.cfx", body))["cfx_id"]
        self.ok(self.app.call(RESTORE_API, 2, "list", {"cfx_id": cfx_id}))
        for overwrite in (False, True):
            selection = {"cfx_id": cfx_id, "category_or_service_ids": ["user"],
                         "overwrite": overwrite}
            listing = self.ok(self.app.call(RESTORE_API, 1, "list_conflict",
                                            dict(selection, types=["user"])))
            clashes = [c for c in listing["user"] if c.get("clash") == "identity"]
            self.assertEqual([(c["name"], c["local_name"], c["backup"]) for c in clashes],
                             [("bob", "bobby", {"uid": 1026})], listing)

        selection = {"cfx_id": cfx_id, "category_or_service_ids": ["user"], "overwrite": True}
        self.ok(self.app.call(RESTORE_API, 1, "start", selection))
        final = self.ok(poll(lambda: self.app.call(RESTORE_API, 1, "status",
                                                   {"task_id": cfx_id})))
        entry = final["outcome"]["services"][0]
        self.assertEqual((entry["id"], entry["not_restored"]), ("user", 1), final)
        self.assertEqual(entry["not_restored_sample"],
                         [{"name": "bob", "holder": "bobby", "field": "uid", "value": 1026}])
        uids = [u["uid"] for u in self.service("user")["items"]]
        self.assertEqual(uids.count(1026), 1, uids)
        names = [u["name"] for u in self.service("user")["items"]]
        self.assertNotIn("bob", names)


if __name__ == "__main__":
    unittest.main()
