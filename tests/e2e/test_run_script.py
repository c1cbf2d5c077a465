"""tools/run.sh as a person meets it: the first run makes and shows a password
that is stored only hashed, a second run on the same state keeps it."""

import base64
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from appliance import BUILD, ROOT, free_port

CTL = os.path.join(BUILD, "bin", "sandboxctl")
VELT_CALL = os.path.join(BUILD, "bin", "velt-call")


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="velt_run_")

        self.run_dir = os.path.join(self.state, "running")
        # The tools see only the appliances of this test.
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("VELT_ADMIN_PASSWORD", "VELT_SANDBOX_STATE")}
        self.env["VELT_RUN_DIR"] = self.run_dir

    def tearDown(self):
        shutil.rmtree(self.state, ignore_errors=True)

    def start(self, state=None, port=None):
        """Runs tools/run.sh until it is ready; returns the process."""
        state = state or self.state
        ready = os.path.join(state, "ready")
        self.port = port or free_port()
        proc = subprocess.Popen(
            [os.path.join(ROOT, "tools", "run.sh"), "--build", BUILD, "--state", state,
             "--port", str(self.port), "--ready-file", ready],
            env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            self.assertIsNone(proc.poll(), proc.stdout.read() if proc.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline, "not ready in time")
            time.sleep(0.05)
        return proc

    def stop(self, proc, state=None):
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=15)
        self.assertFalse(os.path.exists(os.path.join(state or self.state, "ready")))
        # Ctrl-C stopped the server too: nothing listens on the port any more.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=2).close()
        return out

    def test_first_run_shows_a_password_once_and_keeps_it_hashed(self):
        first = self.stop(self.start())
        match = re.search(r"password: (\S+)\s+\(shown only now", first)
        self.assertIsNotNone(match, first)
        password = match.group(1)
        self.assertGreaterEqual(len(password), 16)
        self.assertIn("login:    admin", first)

        # Nowhere in the state folder in the clear; the password file holds a $6$ hash.
        for dirpath, _, filenames in os.walk(self.state):
            for name in filenames:
                with open(os.path.join(dirpath, name), "rb") as f:
                    self.assertNotIn(password.encode(), f.read(), name)
        with open(os.path.join(self.state, "htpasswd")) as f:
            self.assertRegex(f.read(), r"^admin:\$6\$")
        self.assertEqual(os.stat(os.path.join(self.state, "htpasswd")).st_mode & 0o777, 0o600)

        # A second run keeps the state and the password, and says how to change it.
        second = self.stop(self.start())
        self.assertNotIn(password, second)
        self.assertIn("sandboxctl passwd admin", second)


    def banner(self, proc):
        """The lines run.sh prints up to "press Ctrl-C to stop"."""
        lines = []
        while not lines or not lines[-1].startswith("press Ctrl-C"):
            line = proc.stdout.readline()
            self.assertTrue(line, "run.sh ended: %s" % "".join(lines))
            lines.append(line)
        return "".join(lines)

    def logs_in(self, password):
        token = base64.b64encode(("admin:" + password).encode()).decode()
        request = urllib.request.Request(
            "http://127.0.0.1:%d/webapi/entry?api=VELT.Backup.Config.Backup&version=1"
            "&method=list" % self.port, headers={"Authorization": "Basic " + token})
        try:
            with urllib.request.urlopen(request, timeout=30) as reply:
                return reply.status == 200 and b'"success":true' in reply.read()
        except urllib.error.HTTPError:
            return False

    def test_a_first_start_that_cannot_serve_keeps_no_password_for_the_next(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            failed = subprocess.run(
                [os.path.join(ROOT, "tools", "run.sh"), "--build", BUILD, "--state", self.state,
                 "--port", str(port)], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertNotEqual(failed.returncode, 0)
        self.assertIn("in use", failed.stderr)
        self.assertIn("the new password was not shown", failed.stderr)
        self.assertNotIn("password: ", failed.stdout)

        # The first start that serves shows a password, and it logs in.
        proc = self.start()
        try:
            shown = re.search(r"password: (\S+)\s+\(shown only now", self.banner(proc))
            self.assertIsNotNone(shown)
            self.assertTrue(self.logs_in(shown.group(1)))
            self.assertFalse(self.logs_in(shown.group(1) + "x"))
        finally:
            self.stop(proc)
        self.assertIn("as set before", self.stop(self.start()))

    def tool(self, *args, state=None):
        env = dict(self.env)
        if state:
            env["VELT_SANDBOX_STATE"] = state
        return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=60)

    def test_the_tools_follow_the_one_running_appliance_and_say_so(self):
        # A record left by an appliance killed outright: pid 1 runs, but did not start then.
        os.mkdir(self.run_dir, 0o700)
        with open(os.path.join(self.run_dir, "1"), "w") as f:
            f.write("1\n%s\n" % os.path.join(self.state, "long-gone"))
        proc = self.start()
        try:
            self.banner(proc)
            done = self.tool(CTL, "config", "show")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("on %s (the running appliance's state)" % self.state, done.stderr)
            self.assertIn('"admin"', done.stdout)
            done = self.tool(VELT_CALL, "VELT.Backup.Config.Backup", "1", "list")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("velt-call: on %s" % self.state, done.stderr)

            # Two appliances: the tools do not guess, and one named is used.
            other = os.path.join(self.state, "other")
            second = self.start(other)
            try:
                self.banner(second)
                done = self.tool(CTL, "tasks")
                self.assertEqual(done.returncode, 1)
                self.assertIn("several appliances run", done.stderr)
                self.assertIn(self.state + "\n", done.stderr)
                self.assertIn(other + "\n", done.stderr)
                done = self.tool(CTL, "--state", other, "tasks")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertNotIn("on ", done.stderr)
            finally:
                self.stop(second, other)
        finally:
            self.stop(proc)
        self.assertEqual(os.listdir(self.run_dir), [])

    def test_a_read_makes_no_state_and_a_state_that_cannot_serve_is_refused(self):
        empty = os.path.join(self.state, "empty")
        os.mkdir(empty)
        for command in (["config", "show"], ["tasks"], ["journal", "--on"], ["check"]):
            with self.subTest(command=command):
                done = self.tool(CTL, *command, state=empty)
                self.assertEqual(done.returncode, 1, done)
                self.assertIn("no state in " + empty, done.stderr)
                self.assertEqual(os.listdir(empty), [])

        no_admin = os.path.join(self.state, "no_admin")
        self.assertEqual(self.tool(CTL, "init", state=no_admin).returncode, 0)
        self.assertEqual(self.tool(CTL, "config", "user", "del", "admin",
                                   state=no_admin).returncode, 0)
        not_a_database = os.path.join(self.state, "garbage")
        os.mkdir(not_a_database)
        with open(os.path.join(not_a_database, "sandbox.db"), "wb") as f:
            f.write(b"this is not a database" * 100)
        cases = [(no_admin, "(105)"), (not_a_database, "not a database")]
        for state, reason in cases:
            with self.subTest(state=os.path.basename(state)):
                port = free_port()
                done = subprocess.run(
                    [os.path.join(ROOT, "tools", "run.sh"), "--build", BUILD, "--state", state,
                     "--port", str(port)], env=self.env, capture_output=True, text=True,
                    timeout=60)
                self.assertEqual(done.returncode, 1, done)
                self.assertIn("holds a state that cannot serve", done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertFalse(os.path.exists(os.path.join(state, "htpasswd")))
                with self.assertRaises(ConnectionRefusedError):
                    socket.create_connection(("127.0.0.1", port), timeout=2).close()


if __name__ == "__main__":
    unittest.main()
