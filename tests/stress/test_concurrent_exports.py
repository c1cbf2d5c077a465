"""Fifty exports started at once over HTTP, polled throughout, then downloaded."""

import io
import os
import tarfile
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import BACKUP_API, GATE_CODES, Appliance, gone, ok, records

EXPORTS = 50


class ConcurrentExportsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.app = Appliance()
        # A large configuration, so that the exports overlap and are polled mid-way.
        cls.app.ctl("config", "generate", "--users", "20000", "--groups", "2000", "--shares", "500")
        cls.app.ctl("config", "user", "add", "admin", "1024", "--admin")

    @classmethod
    def tearDownClass(cls):
        cls.app.stop()

    def test_fifty_exports_at_once_end_whole_and_leave_no_folder(self):
        app = self.app
        barrier = threading.Barrier(EXPORTS)

        def start_and_watch(_):
            """Starts one export and polls it until final, while the others run."""
            barrier.wait()
            reply = app.call(BACKUP_API, 1, "start")
            answers = []
            if reply.code is None and reply.json:
                task_id = reply.json["data"]["task_id"]
                # Bounded generously: fifty large exports share what cores there are.
                deadline = time.monotonic() + 400
                while time.monotonic() < deadline:
                    answers.append(app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
                    if answers[-1].code is not None or answers[-1].json["data"]["finish"]:
                        break
            return reply, answers

        with ThreadPoolExecutor(EXPORTS) as pool:
            outcomes = list(pool.map(start_and_watch, range(EXPORTS)))
        started = []
        polls = 0
        for reply, answers in outcomes:
            self.assertEqual(reply.status, 200, reply)
            if reply.code is not None:
                self.assertIn(reply.code, GATE_CODES, reply)
                continue
            task_id = ok(self, reply)["task_id"]
            started.append(task_id)
            polls += len(answers)
            # Every poll sees a whole record: running or finished, never an error.
            for answer in answers:
                self.assertEqual(ok(self, answer)["task_id"], task_id)
            self.assertTrue(answers and answers[-1].json["data"]["finish"], answers[-1:])
        self.assertEqual(len(set(started)), len(started), "task ids repeat")
        self.assertTrue(started, "every export was refused")

        found = records(app, "confbkp_bkp_")
        folders = []
        for task_id in started:
            record = found[task_id]
            self.assertTrue(record["finished"], record)
            self.assertNotIn("err_code", record["props"], record)
            folder = record["props"]["cfx_folder"]
            self.assertEqual(record["props"]["cfx_path"], folder + "/tempConfig.cfx", record)
            self.assertTrue(os.path.isfile(record["props"]["cfx_path"]), record)
            folders.append(folder)
        self.assertEqual(len(set(folders)), len(folders), "two exports share a folder")

        def download(task_id):
            return app.call(BACKUP_API, 1, "download", {"task_id": task_id})

        with ThreadPoolExecutor(8) as pool:
            downloads = list(pool.map(download, started))
        for reply in downloads:
            self.assertEqual(reply.status, 200, reply)
            with tarfile.open(fileobj=io.BytesIO(reply.body), mode="r:gz") as archive:
                self.assertEqual(archive.getnames()[0], "manifest.json")

        # The entry cleans up once the response is complete.
        for task_id in started:
            gone_reply = gone(app, task_id)
            self.assertEqual(gone_reply.code, 4401, gone_reply)
        deadline = time.monotonic() + 60
        while any(os.path.exists(f) for f in folders) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([f for f in folders if os.path.exists(f)], [])
        print("\n%d exports started at once, %d refused by the gate, %d status polls, "
              "%d downloads, 0 records half-written, 0 folders left"
              % (len(started), EXPORTS - len(started), polls, len(downloads)))


if __name__ == "__main__":
    unittest.main()
