"""Requests a browser makes for another site's page: refused by the entry with
code 110 before anything is read or called, in every transport; the same
requests from the page itself or from a client that sends neither header
(curl, scripts) work. And the headers every answer carries."""

import json
import os
import sys
import unittest
import urllib.parse
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "stress"))

from harness import (BACKUP_API, RESTORE_API, ROOT, Appliance, config,  # noqa: E402
                     database, download, multipart, ok, poll, records)

PASSWORD = "cross-Secret-" + uuid.uuid4().hex[:12]

ANSWER_HEADERS = {
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
}


def forged_headers(own):
    """(label, headers) a browser sends for requests made by another site's page,
    or that a page could forge in the Origin; `own` is the appliance's origin."""
    host = urllib.parse.urlsplit(own).hostname
    port = urllib.parse.urlsplit(own).port
    return [
        ("cross-site fetch", {"Sec-Fetch-Site": "cross-site", "Origin": "http://evil.example"}),
        ("cross-site image or link", {"Sec-Fetch-Site": "cross-site"}),
        ("same-site page", {"Sec-Fetch-Site": "same-site",
                            "Origin": "http://other.%s:%d" % (host, port)}),
        ("foreign Origin alone", {"Origin": "http://evil.example"}),
        ("opaque Origin (sandboxed frame)", {"Origin": "null"}),
        ("own host, another port", {"Origin": "http://%s:%d" % (host, port + 1)}),
        ("own host and port, another scheme", {"Origin": "https://%s:%d" % (host, port)}),
        ("same-origin claimed beside a foreign Origin",
         {"Sec-Fetch-Site": "same-origin", "Origin": "http://evil.example"}),
    ]


class CrossSiteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance(password=PASSWORD)
        cls.own = cls.app.url.rstrip("/")
        # A real backup file and an open restore session whose id a page could guess.
        try:
            task_id = cls.app.call(BACKUP_API, 1, "start").json["data"]["task_id"]
            poll(lambda: cls.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
            cls.backup = download(cls.app, task_id).body
            cls.session = cls.app.upload("mine.cfx", cls.backup).json["data"]["cfx_id"]
        except Exception:
            cls.app.stop()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def send(self, transport, api, method, params, headers, upload=None):
        """One call in `transport`; `upload` is the backup file's bytes for cfx_file."""
        names = {"api": api, "version": "1", "method": method}
        texts = {k: json.dumps(v) for k, v in params.items()}
        if transport == "query string":
            return self.app.request(dict(names, **texts), headers=headers, http_method="GET")
        if transport == "urlencoded":
            body = urllib.parse.urlencode(dict(names, **texts)).encode()
            return self.app.request(None, body, "application/x-www-form-urlencoded",
                                    headers=headers)
        if transport == "multipart":
            fields = dict(names, **texts)
            if upload is None:
                content_type, body = multipart(fields)
            else:
                content_type, body = multipart(fields, "cfx_file", "evil.cfx", upload)
            return self.app.request(None, body, content_type, headers=headers)
        if transport == "JSON":
            body = json.dumps(dict(names, version=1, **params)).encode()
            return self.app.request(None, body, "application/json", headers=headers)
        raise ValueError(transport)

    def calls(self):
        """(label, transport, api, method, params, upload) of every call a hostile
        page would like to make."""
        start_restore = {"cfx_id": self.session, "category_or_service_ids": ["all"],
                         "overwrite": True}
        found = []
        for transport in ("query string", "urlencoded", "multipart", "JSON"):
            found += [
                ("backup start", transport, BACKUP_API, "start", {}, None),
                ("restore start of a guessed session", transport, RESTORE_API, "start",
                 start_restore, None),
                ("restore delete", transport, RESTORE_API, "delete",
                 {"cfx_id": self.session}, None),
                ("backup list", transport, BACKUP_API, "list", {}, None),
            ]
        found.append(("restore upload", "multipart", RESTORE_API, "upload", {}, self.backup))
        return found

    def journal(self):
        with database(self.app) as db:
            return db.execute("SELECT count(*) FROM journal").fetchone()[0]

    def server_spool(self):
        return sorted(os.listdir(os.path.join(self.app.state, "lighttpd-tmp")))

    def test_requests_marked_as_another_sites_are_refused_and_touch_nothing(self):
        tasks_before = records(self.app)
        config_before = config(self.app)
        journal_before = self.journal()
        spool_before = self.server_spool()
        tried = 0
        for label, headers in forged_headers(self.own):
            for call, transport, api, method, params, upload in self.calls():
                with self.subTest(headers=label, call=call, transport=transport):
                    reply = self.send(transport, api, method, params, headers, upload)
                    tried += 1
                    self.assertEqual(reply.status, 403, reply)
                    self.assertEqual(reply.code, 110, reply)
                    self.assertEqual(reply.headers.get("Cache-Control"), "no-store")
        self.assertEqual(tried, len(forged_headers(self.own)) * len(self.calls()))
        # No platform call (reading a parameter is one), no record, no upload kept.
        self.assertEqual(self.journal(), journal_before)
        self.assertEqual(records(self.app), tasks_before)
        self.assertEqual(config(self.app), config_before)
        self.assertEqual(self.app.upload_folder_entries(), [])
        self.assertEqual(self.server_spool(), spool_before)
        # The guessed session is still there (not deleted, and its record unchanged above).
        ok(self, self.app.call(RESTORE_API, 1, "list", {"cfx_id": self.session}))

    def test_the_page_itself_and_clients_without_the_headers_are_served(self):
        page = {"Sec-Fetch-Site": "same-origin", "Origin": self.own}
        typed = {"Sec-Fetch-Site": "none"}
        for label, headers in [("no browser headers", {}), ("the admin page", page),
                               ("typed into the address bar", typed)]:
            for transport in ("query string", "urlencoded", "multipart", "JSON"):
                with self.subTest(headers=label, transport=transport):
                    ok(self, self.send(transport, BACKUP_API, "list", {}, headers))
            with self.subTest(headers=label, call="upload and delete"):
                opened = ok(self, self.send("multipart", RESTORE_API, "upload", {}, headers,
                                            self.backup))
                ok(self, self.send("urlencoded", RESTORE_API, "delete",
                                   {"cfx_id": opened["cfx_id"]}, headers))
        self.assertEqual(self.app.upload_folder_entries(), [])

    def test_every_answer_carries_the_browser_policy(self):
        with open(os.path.join(ROOT, "web", "index.html")) as f:
            self.assertNotIn("Content-Security-Policy", f.read(), "a header, not a meta tag")
        task_id = ok(self, self.app.call(BACKUP_API, 1, "start"))["task_id"]
        poll(lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        file_reply = self.app.call(BACKUP_API, 1, "download", {"task_id": task_id})
        self.assertEqual(file_reply.status, 200, file_reply)
        answers = [
            ("page", self.app.request(path="/"), False),
            ("script", self.app.request(path="/js/main.js"), False),
            ("style", self.app.request(path="/style.css"), False),
            ("missing file", self.app.request(path="/nothing-here"), False),
            ("no login", self.app.request(path="/", auth=None), False),
            ("API reply", self.app.call(BACKUP_API, 1, "list"), True),
            ("API refusal", self.app.call(BACKUP_API, 1, "nothing"), True),
            ("cross-site refusal", self.send("query string", BACKUP_API, "list", {},
                                             {"Sec-Fetch-Site": "cross-site"}), True),
            ("download", file_reply, True),
        ]
        for label, reply, is_api in answers:
            with self.subTest(label):
                for name, value in ANSWER_HEADERS.items():
                    self.assertEqual(reply.headers.get(name), value, (name, reply.headers))
                policy = reply.headers.get("Content-Security-Policy") or ""
                self.assertIn("frame-ancestors 'none'", policy)
                self.assertIn("default-src 'self'", policy)
                self.assertEqual(len(reply.headers.get_all("Content-Security-Policy")), 1)
                if is_api:
                    self.assertEqual(reply.headers.get_all("Cache-Control"), ["no-store"])


if __name__ == "__main__":
    unittest.main()
