"""Sixteen clients polling over HTTP while exports, a restore and the admin tool
write to the state database: every reply is a whole answer, none is 'locked'."""

import json
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import BACKUP_API, RESTORE_API, Appliance, ok, poll

POLLERS = 16
SECONDS = 8


class DatabaseContentionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()
        cls.app.ctl("config", "generate", "--users", "5000", "--groups", "500", "--shares", "200")
        cls.app.ctl("config", "user", "add", "admin", "1024", "--admin")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_polls_never_see_a_locked_database(self):
        app = self.app
        task_id = ok(self, app.call(BACKUP_API, 1, "start"))["task_id"]
        poll(lambda: app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        backup = app.call(BACKUP_API, 1, "download", {"task_id": task_id}).body
        finished = ok(self, app.call(BACKUP_API, 1, "start"))["task_id"]
        poll(lambda: app.call(BACKUP_API, 1, "status", {"task_id": finished}))
        # A slow restore that writes its progress while it is polled.
        app.ctl("fault", "add", "restore.applyService", json.dumps({"wait_ms": 1200}), "0")
        cfx_id = ok(self, app.upload("b.cfx", backup))["cfx_id"]
        ok(self, app.call(RESTORE_API, 1, "start",
                          {"cfx_id": cfx_id, "category_or_service_ids": ["all"]}))

        stop = threading.Event()
        replies = []
        exports = [finished]
        lock = threading.Lock()

        def keep(reply):
            with lock:
                replies.append(reply)

        def poller(n):
            while not stop.is_set():
                if n % 2:
                    keep(app.call(BACKUP_API, 1, "status", {"task_id": finished}))
                else:
                    keep(app.call(RESTORE_API, 2, "list", {"cfx_id": cfx_id}))

        def writer(n):
            added = 0
            while not stop.is_set():
                if n == 0:
                    # A uid of its own each: the store refuses one that another name holds.
                    app.ctl("config", "user", "add", "writer%d" % added, str(3000 + added))
                    added += 1
                else:
                    reply = app.call(BACKUP_API, 1, "start")
                    keep(reply)
                    if reply.code is None and reply.json:
                        with lock:
                            exports.append(reply.json["data"]["task_id"])

        began = time.monotonic()
        with ThreadPoolExecutor(POLLERS + 3) as pool:
            futures = [pool.submit(poller, n) for n in range(POLLERS)]
            futures += [pool.submit(writer, n) for n in range(3)]
            time.sleep(SECONDS)
            stop.set()
            for f in futures:
                f.result()
        elapsed = time.monotonic() - began

        for reply in replies:
            self.assertEqual(reply.status, 200, reply)
            self.assertIsNotNone(reply.json, reply)
            self.assertNotIn(b"locked", reply.body.lower(), reply)
            if reply.code is not None:
                self.assertIn(reply.code, {4407, 4408, 4409, 4431}, reply)
        self.assertNotIn("database is locked", app.error_log())
        app.ctl("fault", "clear")
        final = poll(lambda: app.call(RESTORE_API, 1, "status", {"task_id": cfx_id}), 120)
        self.assertTrue(ok(self, final)["finish"], final)
        # The exports are downloaded, so that their folders go with them.
        for task_id in exports:
            poll(lambda: app.call(BACKUP_API, 1, "status", {"task_id": task_id}), 120)
            self.assertEqual(app.call(BACKUP_API, 1, "download", {"task_id": task_id}).status, 200)
        print("\n%d pollers and 3 writers for %.1fs: %d replies, all whole, none locked"
              % (POLLERS, elapsed, len(replies)))


if __name__ == "__main__":
    unittest.main()
