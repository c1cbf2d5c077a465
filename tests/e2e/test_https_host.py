"""`./dev run --host` on an address other than loopback: HTTPS only, with a
self-signed certificate made once per state folder whose printed SHA-256
fingerprint is what the server presents; plain HTTP only with --insecure-http."""

import base64
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import tempfile
import time
import unittest

from appliance import BACKUP_API, BUILD, ROOT

PASSWORD = "https-Secret-1"


def machine_address():
    """An address of this machine other than loopback that a server can bind, or None."""
    found = []
    for family in ("-4", "-6"):
        try:
            out = subprocess.run(["ip", "-o", family, "addr", "show", "scope", "global"],
                                 capture_output=True, text=True, timeout=10).stdout
        except (OSError, subprocess.SubprocessError):
            break
        for line in out.splitlines():
            match = re.search(r"\binet6? ([0-9a-fA-F.:]+)/", line)
            if match and "tentative" not in line:
                found.append(match.group(1))
    try:  # without iproute2: what the host name resolves to
        found += [info[4][0] for info in socket.getaddrinfo(socket.gethostname(), None)]
    except OSError:
        pass
    for address in found:
        if address.startswith("127.") or address == "::1" or address.startswith("fe80"):
            continue
        try:
            free_port(address)
        except OSError:
            continue
        return address
    return None


def free_port(address):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


class Run:
    """tools/run.sh with the given options on `state`, until stop()."""

    def __init__(self, state, *options):
        self.ready = os.path.join(state, "ready")
        self.output_path = os.path.join(state, "run.out")
        with open(self.output_path, "w") as out:
            self.process = subprocess.Popen(
                [os.path.join(ROOT, "tools", "run.sh"), "--build", BUILD, "--state", state,
                 "--ready-file", self.ready, *options],
                env=dict(os.environ, VELT_ADMIN_PASSWORD=PASSWORD,
                         VELT_RUN_DIR=os.path.join(state, "running")), stdout=out,
                stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.ready) and self.process.poll() is None:
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if not os.path.exists(self.ready):
            self.stop()
            raise AssertionError("run.sh did not start:\n" + self.output())
        with open(self.ready) as f:
            self.url = f.read().strip()

    def output(self):
        with open(self.output_path) as f:
            return f.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()


class HttpsHostTest(unittest.TestCase):
    def setUp(self):
        self.address = machine_address()
        if self.address is None:
            self.skipTest("this machine has no address other than loopback")
        self.state = tempfile.mkdtemp(prefix="velt_https_")
        self.addCleanup(shutil.rmtree, self.state, True)
        self.port = free_port(self.address)
        self.host = "[%s]" % self.address if ":" in self.address else self.address

    def start(self, *options):
        run = Run(self.state, "--host", self.address, "--port", str(self.port), *options)
        self.addCleanup(run.stop)
        return run

    def pinned_call(self, fingerprint):
        """A backup list over HTTPS, trusting exactly the certificate with `fingerprint`."""
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        connection = http.client.HTTPSConnection(self.address, self.port, context=context,
                                                 timeout=30)
        try:
            connection.connect()
            presented = hashlib.sha256(connection.sock.getpeercert(binary_form=True)).hexdigest()
            self.assertEqual(presented, fingerprint.replace(":", "").lower())
            token = base64.b64encode(("admin:" + PASSWORD).encode()).decode()
            connection.request("GET", "/webapi/entry?api=%s&version=1&method=list" % BACKUP_API,
                               headers={"Authorization": "Basic " + token})
            answer = connection.getresponse()
            return answer.status, json.loads(answer.read())
        finally:
            connection.close()

    def test_off_loopback_serves_https_with_the_printed_fingerprint(self):
        run = self.start()
        self.assertEqual(run.url, "https://%s:%d/" % (self.host, self.port))
        match = re.search(r"certificate SHA-256 fingerprint: ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})",
                          run.output())
        self.assertIsNotNone(match, run.output())
        fingerprint = match.group(1)
        key = os.path.join(self.state, "tls", "key.pem")
        self.assertEqual(stat.S_IMODE(os.stat(key).st_mode), 0o600)

        status, reply = self.pinned_call(fingerprint)
        self.assertEqual(status, 200)
        self.assertIs(reply["success"], True, reply)

        # Plain HTTP on that port gets no answer of the appliance.
        plain = http.client.HTTPConnection(self.address, self.port, timeout=10)
        try:
            plain.request("GET", "/")
            status = plain.getresponse().status
        except (OSError, http.client.HTTPException):
            status = None
        finally:
            plain.close()
        self.assertNotIn(status, (200, 401))

        # The certificate is made once: a restart presents the same one.
        run.stop()
        again = self.start()
        self.assertIn(fingerprint, again.output())
        self.assertEqual(self.pinned_call(fingerprint)[0], 200)

    def test_plain_http_off_loopback_only_when_asked(self):
        run = self.start("--insecure-http")
        self.assertEqual(run.url, "http://%s:%d/" % (self.host, self.port))
        self.assertIn("plain HTTP on %s" % self.address, run.output())
        self.assertNotIn("fingerprint", run.output())
        self.assertFalse(os.path.exists(os.path.join(self.state, "tls")))


if __name__ == "__main__":
    unittest.main()
