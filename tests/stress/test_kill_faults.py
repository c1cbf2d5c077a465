"""SIGKILL at random points: the export worker in the middle of its export, the
job runner in the middle of the restore of a large configuration."""

import json
import os
import random
import signal
import time
import unittest

from harness import (BACKUP_API, RESTORE_API, Appliance, config, gone, ok, ours, poll,
                     private_volume, records, use_volume)

EXPORT_RUNS = 30
RESTORE_RUNS = 12


def kill(app, pid):
    if ours(app, pid):
        try:
            os.kill(pid, signal.SIGKILL)
            return True
        except ProcessLookupError:
            pass
    return False


def large_config(app, users, groups, shares, hostname):
    """A generated configuration (the same for the same arguments) with its admin."""
    app.ctl("config", "generate", "--users", str(users), "--groups", str(groups),
            "--shares", str(shares))
    app.ctl("config", "user", "add", "admin", "1024", "--admin")
    app.ctl("config", "set-service", "network",
            json.dumps({"hostname": hostname, "dns": ["192.0.2.53"], "web_port": 5000}))
    app.ctl("config", "set-service", "time",
            json.dumps({"timezone": "Etc/UTC" if hostname == "before" else "Europe/Paris",
                        "ntp": ["ntp-%s.example" % hostname]}))
    on = hostname == "before"
    app.ctl("config", "set-service", "file_service", json.dumps({"smb": on, "nfs": on}))


class ExportWorkerKillTest(unittest.TestCase):
    def setUp(self):
        self.app = Appliance()
        self.addCleanup(self.app.stop)
        self.volume = private_volume(self)
        use_volume(self.app, self.volume)
        large_config(self.app, 20000, 2000, 500, "before")

    def export(self):
        return ok(self, self.app.call(BACKUP_API, 1, "start"))["task_id"]

    def test_worker_killed_anywhere_reads_as_4401_and_leaves_only_its_folder(self):
        app = self.app
        began = time.monotonic()
        first = self.export()
        self.assertTrue(ok(self, poll(lambda: app.call(BACKUP_API, 1, "status",
                                                        {"task_id": first})))["finish"])
        span = time.monotonic() - began
        self.assertEqual(app.call(BACKUP_API, 1, "download", {"task_id": first}).status, 200)

        killed, completed = [], 0
        for _ in range(EXPORT_RUNS):
            task_id = self.export()
            pid = records(app, task_id)[task_id]["pid"]
            time.sleep(random.uniform(0, span))
            kill(app, pid)
            final = poll(lambda: app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
            if final.code is None:
                completed += 1
                download = app.call(BACKUP_API, 1, "download", {"task_id": task_id})
                self.assertEqual(download.status, 200, download)
                # The record goes after the folder, once the response is complete.
                gone_reply = gone(app, task_id)
                self.assertEqual(gone_reply.code, 4401, gone_reply)
                continue
            self.assertEqual(final.code, 4401, final)
            record = records(app, task_id)[task_id]
            # What the worker stored before it died, and no outcome.
            self.assertFalse(record["finished"], record)
            self.assertNotIn("err_code", record["props"], record)
            if "cfx_folder" not in record["props"]:
                self.assertEqual(
                    app.call(BACKUP_API, 1, "download", {"task_id": task_id}).code, 4401)
                self.assertIn(task_id, records(app, task_id), "a refused download removed it")
            killed.append(task_id)

        # Left behind: only the folders of killed workers, holding nothing but
        # their backup file or its partial copy.
        parent = os.path.join(self.volume, "@tmp")
        left = sorted(os.listdir(parent))
        self.assertLessEqual(len(left), len(killed), left)
        for name in left:
            self.assertTrue(name.startswith("config_export_"), name)
            for entry in os.listdir(os.path.join(parent, name)):
                self.assertTrue(entry == "tempConfig.cfx" or
                                entry.startswith(".tempConfig.cfx.part-"), entry)
        self.assertEqual(app.upload_folder_entries(), [])
        self.assertEqual(app.ctl("jobs").stdout.strip(), "")
        # The appliance still exports.
        last = self.export()
        self.assertTrue(ok(self, poll(lambda: app.call(BACKUP_API, 1, "status",
                                                        {"task_id": last})))["finish"])
        print("\nexport worker: %d runs, %d killed mid-export (status 4401), %d completed, "
              "%d folders left by killed workers" % (EXPORT_RUNS, len(killed), completed,
                                                      len(left)))


class RestoreRunnerKillTest(unittest.TestCase):
    def setUp(self):
        self.app = Appliance()
        self.addCleanup(self.app.stop)

    def upload(self, body):
        return ok(self, self.app.upload("large.cfx", body))["cfx_id"]

    def restore(self, cfx_id, services=("all",)):
        return ok(self, self.app.call(RESTORE_API, 1, "start", {
            "cfx_id": cfx_id, "category_or_service_ids": list(services), "overwrite": True}))

    def restored(self, backup, services=("all",)):
        """The configuration after an undisturbed restore of `services` from "after"."""
        large_config(self.app, 5000, 500, 200, "after")
        cfx_id = self.upload(backup)
        began = time.monotonic()
        self.restore(cfx_id, services)
        final = poll(lambda: self.app.call(RESTORE_API, 1, "status", {"task_id": cfx_id}),
                     300, 0.01)
        self.span = time.monotonic() - began
        self.assertTrue(ok(self, final)["finish"], final)
        return config(self.app)["services"]

    def test_runner_killed_anywhere_leaves_each_service_whole_or_untouched(self):
        app = self.app
        # The backup: one large configuration; the appliance then holds another.
        large_config(app, 8000, 800, 300, "before")
        task_id = ok(self, app.call(BACKUP_API, 1, "start"))["task_id"]
        poll(lambda: app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        backup = app.call(BACKUP_API, 1, "download", {"task_id": task_id}).body
        order = [s["id"] for s in ok(self, app.call(BACKUP_API, 1, "list"))["services"]]

        # The runner applies the services in this order, each in one transaction,
        # so a killed restore must leave the result of some first k of them.
        whole = self.restored(backup)
        span = self.span
        allowed = [self.restored(backup, order[:k]) for k in range(len(order))] + [whole]
        for k in range(len(order)):
            self.assertNotEqual(allowed[k], allowed[k + 1], "restoring %s changes nothing"
                                % order[k])

        killed, completed, reached = 0, 0, set()
        for _ in range(RESTORE_RUNS):
            large_config(app, 5000, 500, 200, "after")
            self.assertTrue(config(app)["services"] == allowed[0])
            cfx_id = self.upload(backup)
            self.restore(cfx_id)
            pid = records(app, cfx_id)[cfx_id]["pid"]
            time.sleep(random.uniform(0, 1.3 * span))
            kill(app, pid)
            final = poll(lambda: app.call(RESTORE_API, 1, "status", {"task_id": cfx_id}), 300)
            if final.code is None:
                self.assertTrue(ok(self, final)["finish"])
                completed += 1
            else:
                self.assertEqual(final.code, 4401, final)
                killed += 1
            now = config(app)["services"]
            matches = [k for k, state in enumerate(allowed) if state == now]
            if not matches:
                broken = [s for s in order if all(now[s] != state[s] for state in allowed)]
                self.fail("a killed restore left services half-restored: %s" % broken)
            reached.add(matches[0])
            # The final answer was given once.
            self.assertEqual(app.call(RESTORE_API, 1, "status", {"task_id": cfx_id}).code, 4401)

        # After all that, a restore works from start to end.
        self.assertTrue(self.restored(backup) == whole)
        print("\nrestore runner: %d runs, %d killed mid-restore (status 4401), %d completed; "
              "each left the first k of %d services restored and the rest untouched "
              "(k seen: %s), 0 services half-restored"
              % (RESTORE_RUNS, killed, completed, len(order), sorted(reached)))


if __name__ == "__main__":
    unittest.main()
