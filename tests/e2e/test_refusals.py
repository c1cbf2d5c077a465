"""What the appliance refuses over HTTP: bad parameters (the module's checks),
and the host's own refusals (login, rights, unknown names, uploads)."""

import gzip
import hashlib
import os
import unittest

from appliance import BACKUP_API, RESTORE_API, Appliance, multipart

UPLOAD_LIMIT = 256 * 1024


def required(name):
    return {"name": name, "reason": "required"}


def wrong_type(name):
    return {"name": name, "reason": "type"}


# (api, version, method, parameters as JSON values, the detail of error 120)
PARAMETER_CHECKS = [
    (BACKUP_API, 1, "status", {}, required("task_id")),
    (BACKUP_API, 1, "download", {"task_id": 5}, wrong_type("task_id")),
    (RESTORE_API, 1, "upload", {}, required("cfx_file")),
    (RESTORE_API, 2, "list", {"cfx_id": "x", "is_show_shared_folder": "yes"},
     wrong_type("is_show_shared_folder")),
    (RESTORE_API, 2, "list", {"is_show_shared_folder": "yes"}, required("cfx_id")),
    (RESTORE_API, 1, "list", {"cfx_id": "", "cfx_path": ""},
     {"name": "cfx_id", "reason": "condition"}),
    (RESTORE_API, 1, "list_conflict", {}, required("category_or_service_ids")),
    (RESTORE_API, 1, "list_conflict", {"category_or_service_ids": ["a"], "types": ["user", 3]},
     wrong_type("types")),
    (RESTORE_API, 1, "list_conflict", {"category_or_service_ids": [1], "types": [3]},
     wrong_type("category_or_service_ids")),
    (RESTORE_API, 1, "check", {"category_or_service_ids": [1], "cfx_path": 5},
     wrong_type("cfx_path")),
    (RESTORE_API, 1, "check", {"category_or_service_ids": "all", "cfx_id": "x"},
     wrong_type("category_or_service_ids")),
    (RESTORE_API, 1, "start", {}, required("cfx_id")),
    (RESTORE_API, 1, "status", {"task_id": True}, wrong_type("task_id")),
    (RESTORE_API, 1, "delete", {}, required("cfx_id")),
]


class RefusalsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance(upload_limit=UPLOAD_LIMIT)

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def assertRefused(self, reply, http_status, code):
        self.assertEqual(reply.status, http_status, reply)
        self.assertIsNotNone(reply.json, reply)
        self.assertIs(reply.json["success"], False, reply)
        self.assertEqual(reply.json["error"]["code"], code, reply)

    def test_parameter_checks_answer_120_with_their_detail(self):
        for api, version, method, params, detail in PARAMETER_CHECKS:
            with self.subTest(method=method, version=version, params=params):
                reply = self.app.call(api, version, method, params)
                self.assertRefused(reply, 200, 120)
                self.assertEqual(reply.json["error"]["detail"], detail)

    def test_check_runs_first_and_a_failed_check_skips_the_handler(self):
        def calls_of(params):
            self.app.ctl("journal", "--clear")
            reply = self.app.call(RESTORE_API, 1, "upload", params)
            return reply, [line.split()[2] for line in self.app.ctl("journal").stdout.splitlines()
                           if len(line.split()) > 2]

        refused, calls = calls_of({})
        self.assertRefused(refused, 200, 120)
        self.assertIn("APIRequest::GetAndCheckString", calls)
        self.assertNotIn("System::canRestore", calls)  # the handler's first call
        self.assertEqual(calls.count("APIResponse::SetError"), 1)

        passed, calls = calls_of({"cfx_file": "x.cfx"})
        self.assertRefused(passed, 200, 4401)  # the handler ran: no stored upload
        self.assertLess(calls.index("APIRequest::GetAndCheckString"),
                        calls.index("System::canRestore"))

    def test_query_values_are_typed(self):
        # task_id=5 is the number 5, which is no string; "5" in quotes is a string.
        base = "api=%s&version=1&method=status" % BACKUP_API
        number = self.app.request(base + "&task_id=5")
        self.assertRefused(number, 200, 120)
        self.assertEqual(number.json["error"]["detail"], wrong_type("task_id"))
        quoted = self.app.request(base + "&task_id=%225%22")
        self.assertRefused(quoted, 200, 4401)  # checked, looked up, not found

    def test_module_log_lines_reach_the_server_log(self):
        reply = self.app.call(BACKUP_API, 1, "status", {"task_id": "no-such-task"})
        self.assertRefused(reply, 200, 4401)
        self.assertRegex(self.app.error_log(),
                         r"velt-entry\[\d+\]: config_backup:\d+ get task id\[no-such-task\] failed")

    def test_login_is_required(self):
        for label, auth in [("no login", None), ("wrong password", ("admin", "wrong")),
                            ("unknown user", ("nobody", "x"))]:
            with self.subTest(label):
                reply = self.app.request({"api": BACKUP_API, "version": 1, "method": "list"},
                                         auth=auth)
                self.assertEqual(reply.status, 401, reply)
                self.assertIn("Basic", reply.headers.get("WWW-Authenticate", ""))
        page = self.app.request(path="/", auth=None)
        self.assertEqual(page.status, 401)
        page = self.app.request(path="/")
        self.assertEqual(page.status, 200)
        self.assertTrue(page.headers["Content-Type"].startswith("text/html"), page.headers)

    def test_only_administrators_may_call(self):
        self.app.ctl("config", "user", "add", "carol", "1500")
        self.app.ctl("passwd", "carol", input="carol-pw\n")
        reply = self.app.request({"api": BACKUP_API, "version": 1, "method": "list"},
                                 auth=("carol", "carol-pw"))
        self.assertRefused(reply, 403, 105)
        # The same user is let through once made an administrator.
        self.app.ctl("config", "user", "add", "carol", "1500", "--admin")
        reply = self.app.request({"api": BACKUP_API, "version": 1, "method": "list"},
                                 auth=("carol", "carol-pw"))
        self.assertEqual(reply.status, 200, reply)

    def test_unknown_names_and_bad_requests(self):
        cases = [
            ("unknown api", "api=VELT.Nothing&version=1&method=list", 400, 101),
            ("unknown method", "api=%s&version=1&method=erase" % BACKUP_API, 400, 102),
            ("unknown version", "api=%s&version=2&method=list" % BACKUP_API, 400, 104),
            ("version 2 only for restore list", "api=%s&version=2&method=start" % RESTORE_API,
             400, 104),
            ("no method", "api=%s&version=1" % BACKUP_API, 400, 107),
        ]
        for label, query, http_status, code in cases:
            with self.subTest(label):
                self.assertRefused(self.app.request(query), http_status, code)
        # (lighttpd itself re-encodes a broken escape in the query string.)
        self.assertRefused(
            self.app.request("api=%s&version=1&method=list" % BACKUP_API, body=b"x=%zz",
                             content_type="application/x-www-form-urlencoded"), 400, 107)
        self.assertRefused(
            self.app.request("api=%s&version=1&method=list" % BACKUP_API, body=b"[1]",
                             content_type="application/json"), 400, 107)
        self.assertRefused(
            self.app.request("api=%s&version=1&method=list" % BACKUP_API, http_method="PUT",
                             body=b"x", content_type="text/plain"), 405, 103)

    def test_a_number_out_of_range_says_so(self):
        base = "api=%s&version=1&method=status" % BACKUP_API
        cases = [
            ("json body", base, b'{"task_id": 1e999}', "application/json",
             "the number 1e999 in the JSON body is out of range"),
            ("query", base + "&task_id=-1e400", None, None,
             "the number -1e400 in task_id is out of range"),
            ("form body", base, b"task_id=%5B2e308%5D", "application/x-www-form-urlencoded",
             "the number 2e308 in task_id is out of range"),
        ]
        for label, query, body, content_type, message in cases:
            with self.subTest(label):
                reply = self.app.request(query, body=body, content_type=content_type)
                self.assertRefused(reply, 400, 107)
                self.assertEqual(reply.json["error"]["detail"], {"message": message})

    def test_json_body_calls_work(self):
        reply = self.app.request(
            body=b'{"api": "%s", "version": 1, "method": "list"}' % BACKUP_API.encode(),
            content_type="application/json")
        self.assertEqual(reply.status, 200, reply)
        self.assertTrue(reply.json["data"]["services"])

    def test_client_named_upload_path_is_never_used(self):
        # A file outside the upload folder that a re-pack would rewrite if it
        # were handed to the module: gzip data followed by trailing garbage.
        decoy = os.path.join(self.app.state, "decoy.cfx")
        with open(decoy, "wb") as f:
            f.write(gzip.compress(b"payload") + b"trailing garbage")
        with open(decoy, "rb") as f:
            before = hashlib.sha256(f.read()).hexdigest()
        mtime = os.stat(decoy).st_mtime_ns

        # As a form field without a file, in the query next to a real upload,
        # and as a form field next to a real upload.
        content_type, body = multipart({"api": RESTORE_API, "version": "1", "method": "upload",
                                        "cfx_file": "x.cfx", "cfx_file_tmp": decoy})
        self.assertRefused(self.app.request(None, body, content_type), 200, 4401)
        content_type, body = multipart({}, "cfx_file", "x.cfx", b"not a backup")
        query = {"api": RESTORE_API, "version": 1, "method": "upload", "cfx_file_tmp": decoy}
        self.assertIs(self.app.request(query, body, content_type).json["success"], False)
        reply = self.app.upload("x.cfx", b"not a backup", {"cfx_file_tmp": decoy})
        self.assertIs(reply.json["success"], False, reply)

        with open(decoy, "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), before)
        self.assertEqual(os.stat(decoy).st_mtime_ns, mtime)
        self.assertEqual(self.app.upload_folder_entries(), [])

    def test_upload_over_the_limit(self):
        # Just over: refused while streaming, the partial file removed. Far over:
        # refused by its Content-Length before the body is read.
        for label, size in [("just over", UPLOAD_LIMIT + 1), ("far over", 8 * UPLOAD_LIMIT)]:
            with self.subTest(label):
                reply = self.app.upload("big.cfx", os.urandom(size))
                self.assertRefused(reply, 413, 108)
                self.assertEqual(self.app.upload_folder_entries(), [])


if __name__ == "__main__":
    unittest.main()
