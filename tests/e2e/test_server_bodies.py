"""Request bodies the web server buffers in the state's lighttpd-tmp: a server
killed in the middle of an upload leaves its part of the body there, the next
start empties the folder, and reclaiming removes a body nobody touched for an
hour while the server runs."""

import base64
import os
import signal
import socket
import subprocess
import time
import unittest

from appliance import BUILD, RESTORE_API, ROOT, Appliance, free_port


def folder_bytes(folder):
    total = 0
    for name in os.listdir(folder):
        try:
            total += os.lstat(os.path.join(folder, name)).st_size
        except FileNotFoundError:
            pass
    return total


def server_pid(state):
    """The lighttpd serving `state`, by its configuration file."""
    conf = os.path.join(state, "lighttpd.conf").encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if conf in args and os.path.basename(args[0]) == b"lighttpd" and b"-D" in args:
            return int(entry)
    return None


class ServerBodiesTest(unittest.TestCase):
    def setUp(self):
        self.app = Appliance(journal=False)
        self.addCleanup(self.app.stop)
        self.tmp = os.path.join(self.app.state, "lighttpd-tmp")

    def restart(self):
        """run.sh again on the same state, as `./dev run --state` would; the
        appliance's stop() ends it with the state."""
        ready = os.path.join(self.app.state, "ready")
        self.app.port = free_port()
        self.app.process = subprocess.Popen(
            [os.path.join(ROOT, "tools", "run.sh"), "--build", BUILD, "--state", self.app.state,
             "--port", str(self.app.port), "--ready-file", ready],
            stdout=self.app.output, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            self.assertIsNone(self.app.process.poll(), self.app.run_output())
            self.assertLess(time.monotonic(), deadline, "no restart")
            time.sleep(0.05)
        with open(ready) as f:
            self.app.url = f.read().strip()

    def test_a_body_cut_off_by_a_killed_server_is_gone_once_it_is_started_again(self):
        declared, sent = 24 << 20, 12 << 20
        pid = server_pid(self.app.state)
        self.assertIsNotNone(pid)
        login = base64.b64encode(("admin:" + self.app.password).encode())
        with socket.create_connection(("127.0.0.1", self.app.port), timeout=30) as s:
            s.sendall(b"POST /webapi/entry?api=%s&version=1&method=upload HTTP/1.1\r\n"
                      b"Host: 127.0.0.1\r\nAuthorization: Basic %s\r\n"
                      b"Content-Type: multipart/form-data; boundary=x\r\n"
                      b"Content-Length: %d\r\n\r\n" % (RESTORE_API.encode(), login, declared))
            chunk = b"\0" * (1 << 20)
            for _ in range(sent // len(chunk)):
                s.sendall(chunk)
            deadline = time.monotonic() + 30
            while folder_bytes(self.tmp) < sent // 2:
                self.assertLess(time.monotonic(), deadline, "the server buffered nothing")
                time.sleep(0.05)
            os.kill(pid, signal.SIGKILL)
        # run.sh starts the server again, and empties the folder first.
        deadline = time.monotonic() + 30
        while "supervisor: lighttpd started" not in self.app.error_log():
            self.assertLess(time.monotonic(), deadline, "the server was not started again")
            time.sleep(0.05)
        self.assertEqual(os.listdir(self.tmp), [])
        # The folder still takes the next body.
        reply = self.app.upload("x.cfx", b"not a backup file" * 100000)
        self.assertEqual(reply.status, 200, reply)
        self.assertIs(reply.json["success"], False)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_a_body_an_ended_appliance_left_is_gone_at_the_next_start(self):
        self.app.process.send_signal(signal.SIGTERM)
        self.app.process.wait(timeout=30)
        with open(os.path.join(self.tmp, "lighttpd-upload-left"), "wb") as f:
            f.write(b"part of a body")
        self.restart()
        self.assertEqual(os.listdir(self.tmp), [])
        # The folder still takes the next body.
        reply = self.app.upload("x.cfx", b"not a backup file" * 100000)
        self.assertEqual(reply.status, 200, reply)
        self.assertIs(reply.json["success"], False)
        self.assertEqual(os.listdir(self.tmp), [])

    def test_reclaiming_removes_a_body_untouched_for_an_hour_while_the_server_runs(self):
        stale = os.path.join(self.tmp, "lighttpd-upload-left")
        fresh = os.path.join(self.tmp, "lighttpd-upload-fresh")
        for path in (stale, fresh):
            with open(path, "wb") as f:
                f.write(b"part of a body")
        now = int(time.time())
        os.utime(stale, (now - 3600, now - 3600))
        out = self.app.ctl("reclaim", "--now", str(now)).stdout
        self.assertIn("removed request body " + stale, out)
        self.assertNotIn(fresh, out)
        self.assertEqual(os.listdir(self.tmp), [os.path.basename(fresh)])


if __name__ == "__main__":
    unittest.main()
