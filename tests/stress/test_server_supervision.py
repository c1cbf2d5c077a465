"""haproxy, lighttpd and the entry's backend keeper killed or stopped in turn
while 8 pollers and 4 exporters run: every request is answered right or
refused cleanly, the service comes back within the run script's bounds, and
the server log says what ended; a restore runs on across a server's restart."""

import http.client
import json
import os
import re
import signal
import threading
import time
import unittest

from harness import (BACKUP_API, GATE_CODES, RESTORE_API, Appliance, Hold, config, ok, ours,
                     poll, private_volume, use_volume)

POLLERS = 8
EXPORTERS = 4
# tools/supervise.sh: a server that ended is started again at once; one that
# stopped answering is killed after three checks of a second each, each
# bounded by a second (docs/reliability.md).
BACK_AFTER_END = 3
BACK_AFTER_STOP = 10
HEADERS = ("X-Content-Type-Options", "X-Frame-Options", "Content-Security-Policy")


def server_pid(app, config_name):
    """The pid of the server reading STATE/config_name, or 0."""
    wanted = os.path.join(app.state, config_name).encode()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if wanted in args and ours(app, int(entry)):
                return int(entry)
    return 0


def keeper_pid(app):
    server = server_pid(app, "lighttpd.conf")
    try:
        with open("/proc/%d/task/%d/children" % (server, server)) as f:
            children = [int(p) for p in f.read().split()]
    except OSError:
        return 0
    for pid in children:
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if f.read().split(b"\0")[1:2] == [b"--serve"]:
                    return pid
        except OSError:
            continue
    return 0


VICTIMS = {
    "haproxy": lambda app: server_pid(app, "haproxy.cfg"),
    "lighttpd": lambda app: server_pid(app, "lighttpd.conf"),
    "keeper": keeper_pid,
}


class Outcomes:
    """Every request's outcome, by kind: right answers, clean refusals, and
    anything else (a wrong answer), kept for the assertion."""

    def __init__(self):
        self.lock = threading.Lock()
        self.answered = 0
        self.refused = 0
        self.wrong = []

    def take(self, call, check):
        try:
            reply = call()
        except (OSError, http.client.HTTPException):
            with self.lock:
                self.refused += 1
            # No faster than a client that retries would.
            time.sleep(0.01)
            return None
        if reply.status >= 500:
            with self.lock:
                if all(reply.headers.get(h) for h in HEADERS):
                    self.refused += 1
                else:
                    self.wrong.append(("5xx without the headers", reply))
            return None
        problem = check(reply)
        with self.lock:
            if problem:
                self.wrong.append((problem, reply))
            else:
                self.answered += 1
        return None if problem else reply


def finished_status(task_id):
    def check(reply):
        if reply.status != 200 or not reply.json or reply.json.get("success") is not True:
            return "not the finished export's status"
        if reply.json["data"].get("finish") is not True:
            return "a finished export read as running"
    return check


def api_answer(reply):
    if reply.status != 200 or not reply.json or not isinstance(reply.json.get("success"), bool):
        return "not an API answer"
    if reply.json["success"] is False and reply.json["error"]["code"] not in GATE_CODES | {4401}:
        return "an unexpected error code"


def whole_file(reply):
    if reply.status != 200 or reply.json is not None or not reply.body:
        return "not a backup file"


class ServerSupervisionTest(unittest.TestCase):
    def setUp(self):
        # One appliance each: the back-off counts a server's ends in a row.
        self.app = Appliance()
        self.addCleanup(self.app.stop)
        use_volume(self.app, private_volume(self))
        self.addCleanup(self.app.ctl, "fault", "clear")

    def export(self):
        task_id = ok(self, self.app.call(BACKUP_API, 1, "start"))["task_id"]
        ok(self, poll(lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id})))
        return task_id

    def back(self, seconds):
        """Seconds until a status call is answered again, at most `seconds`."""
        began = time.monotonic()
        while time.monotonic() - began < seconds:
            try:
                if self.app.call(BACKUP_API, 1, "status", {"task_id": "none"}).status == 200:
                    return time.monotonic() - began
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.05)
        self.fail("the service did not come back within %d s" % seconds)

    def log_line(self, text, since):
        """Waits (on the log's growth) for a supervisor line holding `text`."""
        deadline = time.monotonic() + BACK_AFTER_STOP
        while time.monotonic() < deadline:
            if text in self.app.error_log()[since:]:
                return
            time.sleep(0.05)
        self.fail("no log line %r:\n%s" % (text, self.app.error_log()[since:]))

    def test_each_server_killed_or_stopped_under_load(self):
        app = self.app
        polled = self.export()
        outcomes = Outcomes()
        stop = threading.Event()

        def poller():
            while not stop.is_set():
                outcomes.take(lambda: app.call(BACKUP_API, 1, "status", {"task_id": polled}),
                              finished_status(polled))

        def exporter():
            while not stop.is_set():
                started = outcomes.take(lambda: app.call(BACKUP_API, 1, "start"), api_answer)
                if not started or started.code is not None:
                    continue
                task_id = started.json["data"]["task_id"]
                status = None
                while not stop.is_set():
                    status = outcomes.take(
                        lambda: app.call(BACKUP_API, 1, "status", {"task_id": task_id}), api_answer)
                    if status and (status.code is not None or status.json["data"]["finish"]):
                        break
                if not status or status.code is not None or not status.json["data"]["finish"]:
                    continue
                outcomes.take(lambda: app.call(BACKUP_API, 1, "download", {"task_id": task_id}),
                              whole_file)

        threads = [threading.Thread(target=poller) for _ in range(POLLERS)]
        threads += [threading.Thread(target=exporter) for _ in range(EXPORTERS)]
        for thread in threads:
            thread.start()
        figures = []
        try:
            for name, find in VICTIMS.items():
                for sig in (signal.SIGKILL, signal.SIGSTOP):
                    with self.subTest(victim=name, signal=sig.name):
                        pid = find(app)
                        self.assertTrue(pid, "no %s to signal" % name)
                        since = len(app.error_log())
                        began = time.monotonic()
                        os.kill(pid, sig)
                        try:
                            if sig == signal.SIGSTOP:
                                self.log_line("(pid %d) has" % pid, since)
                        finally:
                            if sig == signal.SIGSTOP and ours(app, pid):
                                os.kill(pid, signal.SIGCONT)
                        bound = BACK_AFTER_STOP if sig == signal.SIGSTOP else BACK_AFTER_END
                        self.back(bound - (time.monotonic() - began))
                        figures.append("%s %s: back in %.2f s"
                                       % (name, sig.name, time.monotonic() - began))
                        ended = "child signalled: 9" if name == "keeper" else "(pid %d) killed" % pid
                        self.log_line(ended, since)
                        # The next fault on a server that serves again.
                        answered = outcomes.answered
                        deadline = time.monotonic() + 60
                        while outcomes.answered < answered + POLLERS:
                            self.assertLess(time.monotonic(), deadline, "the pollers got no answer")
                            time.sleep(0.05)
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        self.assertEqual(outcomes.wrong, [])
        self.assertGreater(outcomes.answered, 0)
        print("\n%d answers, %d clean refusals; %s"
              % (outcomes.answered, outcomes.refused, "; ".join(figures)))

    def test_a_restore_runs_on_across_a_server_restart(self):
        app = self.app
        task_id = self.export()
        backup = app.call(BACKUP_API, 1, "download", {"task_id": task_id}).body
        restored = config(app)
        cfx_id = ok(self, app.upload("b.cfx", backup))["cfx_id"]
        app.ctl("config", "set-service", "network",
                json.dumps({"hostname": "changed", "dns": ["192.0.2.9"], "web_port": 5002}))
        with Hold() as hold:
            app.ctl("fault", "add", "restore.applyService", json.dumps({"hold": hold.path}), "1")
            ok(self, app.call(RESTORE_API, 1, "start",
                              {"cfx_id": cfx_id, "category_or_service_ids": ["all"]}))
            hold.reached()
            since = len(app.error_log())
            for name in ("lighttpd", "haproxy"):
                pid = VICTIMS[name](app)
                os.kill(pid, signal.SIGKILL)
                self.log_line("(pid %d) killed" % pid, since)
                self.back(BACK_AFTER_END)
            hold.release()
        final = poll(lambda: app.call(RESTORE_API, 1, "status", {"task_id": cfx_id}), 60)
        self.assertTrue(ok(self, final)["finish"], final)
        self.assertEqual(config(app), restored)

    def test_a_server_that_cannot_start_backs_off_and_says_so(self):
        app = self.app
        conf = os.path.join(app.state, "lighttpd.conf")
        with open(conf) as f:
            good = f.read()
        since = len(app.error_log())
        try:
            with open(conf, "w") as f:
                f.write("server.no-such-setting = (\n")
            pid = VICTIMS["lighttpd"](app)
            os.kill(pid, signal.SIGKILL)
            self.log_line("starting it again in 2 s", since)
            log = app.error_log()[since:]
            self.assertIn("lighttpd (pid %d) killed by signal 9 (KILL)" % pid, log)
            # Each start that fails waits twice as long as the one before.
            waits = re.findall(r"lighttpd \(pid \d+\) exited with status 255, \d+ times in a row "
                               r"within 3 s of its start; starting it again in (\d+) s", log)
            self.assertEqual(waits[-2:], ["1", "2"], log)
        finally:
            with open(conf, "w") as f:
                f.write(good)
        self.back(BACK_AFTER_STOP)


if __name__ == "__main__":
    unittest.main()
