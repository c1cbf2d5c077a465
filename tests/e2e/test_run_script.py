"""tools/run.sh as a person meets it: the first run makes and shows a password
that is stored only hashed, a second run on the same state keeps it."""

import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from appliance import BUILD, ROOT, free_port


class RunScriptTest(unittest.TestCase):
    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="velt_run_")

    def tearDown(self):
        shutil.rmtree(self.state, ignore_errors=True)

    def start(self):
        """Runs tools/run.sh until it is ready; returns the process."""
        ready = os.path.join(self.state, "ready")
        self.port = free_port()
        env = {k: v for k, v in os.environ.items() if k != "VELT_ADMIN_PASSWORD"}
        proc = subprocess.Popen(
            [os.path.join(ROOT, "tools", "run.sh"), "--build", BUILD, "--state", self.state,
             "--port", str(self.port), "--ready-file", ready],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            self.assertIsNone(proc.poll(), proc.stdout.read() if proc.poll() is not None else "")
            self.assertLess(time.monotonic(), deadline, "not ready in time")
            time.sleep(0.05)
        return proc

    def stop(self, proc):
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=10)
        self.assertFalse(os.path.exists(os.path.join(self.state, "ready")))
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


if __name__ == "__main__":
    unittest.main()
