"""Ten restores started at once over HTTP: one runs, the others are refused
without taking their sessions, and each of those can be restored afterwards."""

import json
import threading
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import BACKUP_API, GATE_CODES, RESTORE_API, Appliance, Hold, config, ok, poll, records

RESTORES = 10


class ConcurrentRestoresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_one_restore_at_a_time(self):
        app = self.app
        task_id = ok(self, app.call(BACKUP_API, 1, "start"))["task_id"]
        poll(lambda: app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        backup = app.call(BACKUP_API, 1, "download", {"task_id": task_id}).body
        restored = config(app)
        sessions = [ok(self, app.upload("b.cfx", backup))["cfx_id"] for _ in range(RESTORES)]
        app.ctl("config", "set-service", "network",
                json.dumps({"hostname": "changed", "dns": ["192.0.2.9"], "web_port": 5002}))
        barrier = threading.Barrier(RESTORES)

        def start(cfx_id):
            barrier.wait()
            return app.call(RESTORE_API, 1, "start",
                            {"cfx_id": cfx_id, "category_or_service_ids": ["all"]})

        # The first restore is held at its first service until every start has
        # had its answer, however slowly they come.
        with Hold() as hold:
            app.ctl("fault", "add", "restore.applyService", json.dumps({"hold": hold.path}), "1")
            with ThreadPoolExecutor(RESTORES) as pool:
                replies = list(pool.map(start, sessions))
            running = [s for s, r in zip(sessions, replies) if r.code is None]
            self.assertEqual(len(running), 1, replies)
            hold.reached()
            self.assertEqual(len(app.ctl("jobs").stdout.strip().splitlines()), 1)
            hold.release()
        for reply in replies:
            self.assertEqual(reply.status, 200, reply)
            if reply.code is not None:
                self.assertIn(reply.code, GATE_CODES | {4401}, reply)

        final = poll(lambda: app.call(RESTORE_API, 1, "status", {"task_id": running[0]}), 60)
        self.assertTrue(ok(self, final)["finish"], final)
        self.assertEqual(config(app), restored)
        app.ctl("fault", "clear")

        # A refused start took nothing: each of those sessions still restores.
        refused = [s for s in sessions if s not in running]
        for cfx_id in refused:
            self.assertIn(cfx_id, records(app, cfx_id))
        cfx_id = refused[0]
        ok(self, app.call(RESTORE_API, 1, "start",
                          {"cfx_id": cfx_id, "category_or_service_ids": ["all"]}))
        final = poll(lambda: app.call(RESTORE_API, 1, "status", {"task_id": cfx_id}), 60)
        self.assertTrue(ok(self, final)["finish"], final)
        for cfx_id in refused[1:]:
            self.assertIsNone(ok(self, app.call(RESTORE_API, 1, "delete", {"cfx_id": cfx_id})))
        print("\n%d restores started at once: 1 ran to its end, %d refused (%s) without taking "
              "their sessions; one of those restored afterwards"
              % (RESTORES, len(refused), sorted({r.code for r in replies if r.code})))


if __name__ == "__main__":
    unittest.main()
