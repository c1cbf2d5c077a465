"""Requests forked from the entry's template, lighttpd's SCGI backend: each is
a process of its own, with the request's variables and nothing of the
template's; the template is replaced when it dies, a stopped request holds
no other, and every request is answered once."""

import base64
import gzip
import json
import os
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

from appliance import BACKUP_API, BUILD, RESTORE_API, Appliance, multipart
from entry_backend import (ENTRY, MODULE, Template, children, comm, read_to_end, split_answer,
                           wait_for, zombie)

EXIT_GATE = os.path.join(BUILD, "lib", "libvelt_exit_gate.so")
LIST = "api=%s&version=1&method=list" % BACKUP_API


def signal_sets(pid):
    """The blocked, ignored and caught signal masks of `pid`."""
    with open("/proc/%d/status" % pid) as f:
        fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
    return {name: int(fields[name], 16) for name in ("SigBlk", "SigIgn", "SigCgt")}


def mask(*signals):
    return sum(1 << (s - 1) for s in signals)


def reading_its_body(pid):
    """True while `pid` waits in read(2) on its standard input: a request
    process that has set itself up and reads the body."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[:2] == ["0", "0x0"]
    except OSError:
        return False


def serving(state):
    """(keepers, templates): the live processes of `state`'s backend that
    lighttpd started, and the templates they keep (not their spares or
    requests, which are the keepers' children too)."""
    found = {}
    needle = ("VELT_SANDBOX_STATE=" + state).encode()
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%s/environ" % name, "rb") as f:
                env = f.read().split(b"\0")
            with open("/proc/%s/stat" % name) as f:
                state_letter, parent = f.read().rsplit(")", 1)[1].split()[:2]
        except OSError:
            continue
        if state_letter != "Z" and argv[1:2] == [b"--serve"] and needle in env:
            found[int(name)] = int(parent)
    keepers = [pid for pid, parent in found.items() if parent not in found]
    return keepers, [pid for pid, parent in found.items()
                     if parent in keepers and comm(pid) == "velt-template"]


def template_pids(state):
    return serving(state)[1]


def waiting_for_connections(pid):
    """True while `pid` waits in poll(2): a template that has loaded all."""
    try:
        with open("/proc/%d/syscall" % pid) as f:
            return f.read().split()[0] == "7"
    except (OSError, IndexError):
        return False


def sockets_of(pid):
    """The socket inodes `pid` holds open."""
    held = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:"):
                held.add(target)
    except OSError:
        pass
    return held


class ForkedRequestTest(unittest.TestCase):
    """The template on its own, sent requests as lighttpd sends them."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="velt_template_")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.state = os.path.join(self.folder, "state")
        subprocess.run([os.path.join(BUILD, "bin", "sandboxctl"), "init"],
                       env=dict(os.environ, VELT_SANDBOX_STATE=self.state),
                       check=True, capture_output=True)

    def start_template(self, preexec_fn=None, **env):
        template = Template(self.folder, preexec_fn, **env)
        self.addCleanup(template.stop)
        return template

    def variables(self, query=LIST, body=b"", content_type="", **extra):
        found = {"PATH": "/usr/bin:/bin", "VELT_SANDBOX_STATE": self.state, "VELT_MODULE": MODULE,
                 "REQUEST_METHOD": "POST" if body else "GET", "QUERY_STRING": query,
                 "REMOTE_USER": "admin", "CONTENT_TYPE": content_type}
        found.update(extra)
        return found

    def envelope(self, answer):
        status, head, body = split_answer(answer)
        self.assertIsNotNone(status, answer[:300])
        return json.loads(body)

    def held_request(self, template):
        """A request that waits for its body; returns (connection, its process)."""
        conn = template.connect(self.variables(
            body=b"x", content_type="application/x-www-form-urlencoded"), b"x", content_length=100)
        self.addCleanup(conn.close)
        self.assertTrue(wait_for(lambda: len(template.requests()) == 1),
                        "no request process under the template")
        child = template.requests()[0]
        self.assertTrue(wait_for(lambda: reading_its_body(child)), "the request never read")
        return conn, child

    def test_a_request_answers_the_same_forked_and_run_directly(self):
        template = self.start_template()
        forked = self.envelope(template.request(self.variables()))
        direct = subprocess.run([ENTRY], env=dict(self.variables(), CONTENT_LENGTH=""),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual(direct.returncode, 0, direct.stderr)
        self.assertTrue(forked["success"], forked)
        self.assertEqual(forked, self.envelope(direct.stdout))
        self.assertEqual(template.log(), "")
        # One process per request, gone once it has answered.
        self.assertTrue(wait_for(lambda: template.requests() == []))

    def test_the_request_sees_its_own_variables_never_the_templates_or_anothers(self):
        # The template runs with a state folder and an upload limit of its own;
        # every request must use its own, and one request's variables must
        # not reach the next request.
        template = self.start_template(VELT_SANDBOX_STATE=os.path.join(self.folder, "other"),
                                       VELT_UPLOAD_LIMIT="10")
        content_type, body = multipart({"api": RESTORE_API, "version": "1", "method": "upload"},
                                       "cfx_file", "x.cfx", gzip.compress(os.urandom(4096)))
        small = {"VELT_UPLOAD_LIMIT": "100"}
        cases = [
            # variables added to the request's, error code expected
            (small, 108),   # over the request's own limit: too large
            ({}, None),     # no limit given: the default, and the file is read
            (small, 108),
            ({}, None),
        ]
        for extra, code in cases:
            with self.subTest(extra=extra):
                reply = self.envelope(template.request(
                    self.variables("", body, content_type, **extra), body))
                if code is None:
                    # Read as a file (and found no backup inside), not refused by size.
                    self.assertFalse(reply["success"])
                    self.assertNotEqual(reply["error"]["code"], 108, reply)
                else:
                    self.assertEqual(reply["error"]["code"], code, reply)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "other")))

    def test_a_request_uses_its_own_state_folder_not_the_templates(self):
        # In the template's state alice is an administrator, in the request's not.
        other = os.path.join(self.folder, "other")
        ctl = os.path.join(BUILD, "bin", "sandboxctl")
        for command in (["init"], ["config", "user", "add", "alice", "1100", "--admin"]):
            subprocess.run([ctl, *command], env=dict(os.environ, VELT_SANDBOX_STATE=other),
                           check=True, capture_output=True)
        template = self.start_template(VELT_SANDBOX_STATE=other)
        for state, code in [(self.state, 105), (other, None), (self.state, 105)]:
            with self.subTest(state=os.path.basename(state)):
                reply = self.envelope(template.request(
                    self.variables(REMOTE_USER="alice", VELT_SANDBOX_STATE=state)))
                if code is None:
                    self.assertTrue(reply["success"], reply)
                else:
                    self.assertEqual(reply["error"]["code"], code, reply)

    def test_the_request_process_has_the_connection_default_signals_and_the_servers_limits(self):
        def as_a_web_server_might_start_it():
            # Ignored dispositions survive exec; the template blocks SIGCHLD itself.
            os.umask(0o027)
            resource.setrlimit(resource.RLIMIT_NOFILE, (200, 300))
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.signal(signal.SIGUSR1, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})

        template = self.start_template(as_a_web_server_might_start_it)
        sets = signal_sets(template.worker())
        self.assertTrue(sets["SigBlk"] & mask(signal.SIGCHLD), sets)
        self.assertTrue(sets["SigBlk"] & mask(signal.SIGUSR2), sets)
        self.assertTrue(sets["SigIgn"] & mask(signal.SIGHUP, signal.SIGUSR1), sets)
        conn, child = self.held_request(template)
        proc = "/proc/%d" % child
        # Its standard input and output are the connection, and it holds
        # nothing else of the template's: no listener, no signal descriptor.
        held = [os.readlink("%s/fd/%s" % (proc, fd)) for fd in os.listdir(proc + "/fd")]
        sockets = [t for t in held if t.startswith(("socket:", "anon_inode:"))]
        self.assertEqual(os.readlink(proc + "/fd/0"), os.readlink(proc + "/fd/1"))
        self.assertEqual(sockets, [os.readlink(proc + "/fd/0")] * 2, held)
        self.assertNotIn(os.readlink("/proc/%d/fd/0" % template.worker()), held)
        with open(proc + "/status") as f:
            self.assertIn("Umask:\t0027", f.read())
        with open(proc + "/limits") as f:
            self.assertRegex(f.read(), r"Max open files\s+200\s+300\s")
        # What programs the module runs inherit: nothing blocked or ignored;
        # caught only what the request path itself handles (exec resets those).
        sets = signal_sets(child)
        self.assertEqual(sets["SigBlk"], 0, sets)
        self.assertEqual(sets["SigIgn"], 0, sets)
        self.assertEqual(sets["SigCgt"], mask(signal.SIGTERM, signal.SIGPIPE), sets)
        # The rest of the body, and the answer on the same connection.
        conn.sendall(b"y" * 99)
        reply = self.envelope(read_to_end(conn))
        self.assertTrue(reply["success"], reply)

    def test_a_stopped_request_process_holds_only_its_own_request(self):
        template = self.start_template()
        conn, child = self.held_request(template)
        os.kill(child, signal.SIGSTOP)
        try:
            for _ in range(3):
                reply = self.envelope(template.request(self.variables()))
                self.assertTrue(reply["success"], reply)
        finally:
            os.kill(child, signal.SIGCONT)
        conn.sendall(b"y" * 99)
        self.assertTrue(self.envelope(read_to_end(conn))["success"])

    def test_a_connection_without_a_whole_head_ends_unanswered_and_the_next_is_served(self):
        template = self.start_template()
        cases = [
            # bytes sent, then the connection is closed for writing
            (b"12:SCGI\x001\x00", "the stream ended inside the head"),
            (b"GET / HTTP/1.1\r\n\r\n", "not a netstring's length"),
            (b"7:SCGI\x001\x00,", "no CONTENT_LENGTH"),
        ]
        for sent, reason in cases:
            with self.subTest(reason):
                with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as conn:
                    conn.settimeout(30)
                    conn.connect(template.socket)
                    conn.sendall(sent)
                    conn.shutdown(socket.SHUT_WR)
                    try:
                        answer = read_to_end(conn)
                    except ConnectionResetError:  # closed with bytes left unread
                        answer = b""
                    self.assertEqual(answer, b"")
                self.assertTrue(wait_for(lambda: reason in template.log()), template.log())
                self.assertTrue(self.envelope(template.request(self.variables()))["success"])

    def test_a_killed_template_is_replaced_at_once_and_its_request_finishes(self):
        template = self.start_template()
        for round_number in range(3):
            with self.subTest(round=round_number):
                conn, child = self.held_request(template)
                old = template.worker()
                os.kill(old, signal.SIGKILL)
                # The next request is served by a new template, while the
                # killed one's request still runs and then answers.
                self.assertTrue(self.envelope(template.request(self.variables()))["success"])
                self.assertTrue(wait_for(lambda: zombie(old)))
                self.assertNotEqual(template.worker(), old)
                self.assertFalse(zombie(child), "the request ended with its template")
                conn.sendall(b"y" * 99)
                self.assertTrue(self.envelope(read_to_end(conn))["success"])
                self.assertRegex(template.log(), r"velt-entry\[%d\]: the template \(pid %d\) was"
                                 r" killed by signal 9; starting another"
                                 % (template.process.pid, old))

    def test_a_stopped_template_leaves_its_spares_serving_then_the_backlog_holds_the_rest(self):
        template = self.start_template()
        worker = template.worker()
        self.assertTrue(wait_for(lambda: len(template.spares()) == 4))
        os.kill(worker, signal.SIGSTOP)
        try:
            # Each spare answers one request; none is replaced meanwhile.
            for _ in range(4):
                self.assertTrue(self.envelope(template.request(self.variables()))["success"])
            self.assertEqual(template.spares(), [])
            waiting = template.connect(self.variables())
            self.addCleanup(waiting.close)
        finally:
            os.kill(worker, signal.SIGCONT)
        # The connection waited in the backlog for a new spare.
        self.assertTrue(self.envelope(read_to_end(waiting))["success"])
        self.assertEqual(template.worker(), worker)

    def test_a_killed_templates_waiting_spares_end_and_the_next_ones_serve(self):
        template = self.start_template()
        self.assertTrue(wait_for(lambda: len(template.spares()) == 4))
        old_worker, old_spares = template.worker(), template.spares()
        os.kill(old_worker, signal.SIGKILL)
        self.assertTrue(wait_for(lambda: all(zombie(p) for p in old_spares)),
                        "a spare outlived its template")
        self.assertTrue(self.envelope(template.request(self.variables()))["success"])
        self.assertNotEqual(template.worker(), old_worker)

    def test_the_template_ends_with_its_keeper_and_leaves_the_request_to_finish(self):
        template = self.start_template()
        conn, child = self.held_request(template)
        worker = template.worker()
        template.process.kill()
        template.process.wait()
        self.assertTrue(wait_for(lambda: zombie(worker)), "the template outlived its keeper")
        self.assertFalse(zombie(child), "the request ended with its template")
        conn.sendall(b"y" * 99)
        self.assertTrue(self.envelope(read_to_end(conn))["success"])

    def test_a_template_without_a_listening_socket_ends_with_the_reason(self):
        for label, stdin in [("nothing", subprocess.DEVNULL), ("a pipe", subprocess.PIPE)]:
            with self.subTest(label):
                done = subprocess.run([ENTRY, "--serve"], env=dict(os.environ, VELT_MODULE=MODULE),
                                      stdin=stdin, capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stderr, r"^velt-entry\[\d+\]: not started: standard input"
                                              r" is not a listening socket\n$")

    def test_a_body_larger_than_a_request_process_may_hold_goes_to_disk(self):
        template = self.start_template()
        worker = template.worker()
        self.assertTrue(wait_for(lambda: waiting_for_connections(worker)))
        self.assertTrue(wait_for(lambda: len(template.spares()) == 4))
        # Every request process may map 32 MiB more than it holds before its
        # request; the upload is three times that. The spares are forked
        # already, so each gets the limit too.
        for pid in [worker] + template.spares():
            with open("/proc/%d/status" % pid) as f:
                data_kib = int([l for l in f.read().splitlines()
                                if l.startswith("VmData:")][0].split()[1])
            room = (data_kib << 10) + (32 << 20)
            resource.prlimit(pid, resource.RLIMIT_DATA, (room, room))
            with open("/proc/%d/limits" % pid) as f:
                self.assertRegex(f.read(), r"Max data size\s+%d\s" % room)
        content_type, body = multipart({"api": RESTORE_API, "version": "1", "method": "upload"},
                                       "cfx_file", "big.cfx", os.urandom(96 << 20))
        reply = self.envelope(template.request(
            self.variables("", body, content_type, VELT_UPLOAD_LIMIT=str(128 << 20)), body))
        # Read whole and refused as no backup file, not for want of memory (109).
        self.assertFalse(reply["success"], reply)
        self.assertNotIn(reply["error"]["code"], (108, 109), reply)
        self.assertEqual(os.listdir(os.path.join(self.state, "uploads")), [])

    def test_the_response_ends_when_the_answer_is_written_not_at_exit(self):
        template = self.start_template(LD_PRELOAD=EXIT_GATE)
        gate = os.path.join(self.folder, "gate")
        for label in ("direct", "forked"):
            with self.subTest(label):
                open(gate, "w").close()
                try:
                    if label == "forked":
                        answer = template.request(self.variables(VELT_TEST_EXIT_GATE=gate))
                        # read to the end of the stream, while the process waits at exit
                        self.assertEqual(len(template.requests()), 1)
                        process = None
                    else:
                        process = subprocess.Popen(
                            [ENTRY], env=dict(self.variables(VELT_TEST_EXIT_GATE=gate),
                                              LD_PRELOAD=EXIT_GATE),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
                        answer = process.stdout.read()
                        self.assertIsNone(process.poll(), "the response ended only at exit")
                    self.assertTrue(self.envelope(answer)["success"])
                finally:
                    os.unlink(gate)
                    if process is not None:
                        process.wait(timeout=30)
                        process.stdout.close()
                self.assertTrue(wait_for(lambda: template.requests() == []))

    def test_a_client_gone_before_the_reply_leaves_the_request_to_finish(self):
        template = self.start_template()
        # Direct: the pipe's reader has gone.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = subprocess.run([ENTRY], env=dict(self.variables(), CONTENT_LENGTH=""),
                                  stdin=subprocess.DEVNULL, stdout=write_end,
                                  stderr=subprocess.PIPE, timeout=60, text=True)
        finally:
            os.close(write_end)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr.count("the answer was not sent: Broken pipe"), 1, done.stderr)
        # Forked: the connection is closed once the request is sent.
        template.connect(self.variables()).close()
        self.assertTrue(wait_for(lambda: "the answer was not sent" in template.log()))
        self.assertTrue(wait_for(lambda: template.requests() == []))
        self.assertEqual(template.log().count("the answer was not sent: Broken pipe"), 1,
                         template.log())

    def test_a_peer_of_another_user_is_refused_without_a_request_process(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to connect as another user")
        template = self.start_template()
        # Reachable by anyone for this test only, so that the check that counts
        # is the template's own.
        os.chmod(self.folder, 0o755)
        os.chmod(template.socket, 0o777)
        probe = ("import socket, sys\n"
                 "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                 "s.settimeout(20)\n"
                 "s.connect(sys.argv[1])\n"
                 "try:\n"
                 "    s.sendall(bytes.fromhex(sys.argv[2]))\n"
                 "    got = s.recv(64)\n"
                 "except (BrokenPipeError, ConnectionResetError):\n"
                 "    got = b''\n"
                 "sys.stdout.write(repr(got))\n")
        head = b"24:CONTENT_LENGTH\x000\x00SCGI\x001\x00,".hex()
        done = subprocess.run(["python3", "-c", probe, template.socket, head], user=65534,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, "b''")
        self.assertRegex(template.log(), r"refused a request from uid 65534")
        self.assertNotIn("velt-entry", "".join(
            open("/proc/%d/comm" % c).read() for c in template.requests()))


class ApplianceTemplateTest(unittest.TestCase):
    """The template as lighttpd starts it, behind haproxy."""

    def setUp(self):
        self.app = Appliance()
        self.addCleanup(self.app.stop)

    def ok(self, reply):
        self.assertEqual(reply.status, 200, reply)
        self.assertIs(reply.json and reply.json.get("success"), True, reply)
        return reply.json["data"]

    def template(self):
        self.assertTrue(wait_for(lambda: len(template_pids(self.app.state)) == 1), "no template")
        return template_pids(self.app.state)[0]

    def test_a_killed_backend_is_replaced_within_a_second(self):
        cases = [
            # what is killed, how long the appliance may answer 5xx after it
            ("template", 1.0),
            ("template", 1.0),
            ("template", 1.0),
            # lighttpd starts its backend again at its next second's tick, once
            # no request it sent there is left
            ("keeper", 10.0),
        ]
        times = []
        for label, bound in cases:
            with self.subTest(label):
                self.assertTrue(self.ok(self.app.call(BACKUP_API, 1, "list"))["services"])
                keepers, templates = serving(self.app.state)
                self.assertEqual((len(keepers), len(templates)), (1, 1))
                old = templates[0] if label == "template" else keepers[0]
                os.kill(old, signal.SIGKILL)
                killed = time.monotonic()
                self.assertTrue(wait_for(lambda: zombie(old)))
                reply = self.app.call(BACKUP_API, 1, "list")
                while reply.status != 200 and time.monotonic() - killed < 2 * bound:
                    self.assertEqual(reply.headers.get("X-Content-Type-Options"), "nosniff")
                    reply = self.app.call(BACKUP_API, 1, "list")
                replaced = time.monotonic() - killed
                self.ok(reply)
                self.assertNotIn(old, sum(serving(self.app.state), []))
                self.assertLess(replaced, bound, "answered again only after %.2f s" % replaced)
                times.append("%s %.0f ms" % (label, 1000 * replaced))
        print("\n  answered again after: " + ", ".join(times))
        self.assertRegex(self.app.error_log(), r"the template \(pid \d+\) was killed by signal 9;"
                                               r" starting another")
        self.assertRegex(self.app.error_log(), r"child signalled: 9")

    def download(self, task_id, read_first=None, between=None):
        """Downloads the export of `task_id`; `between` runs once `read_first`
        bytes have come. Returns (status, body)."""
        url = self.app.url.rstrip("/") + "/webapi/entry?" + urllib.parse.urlencode(
            {"api": BACKUP_API, "version": 1, "method": "download",
             "task_id": json.dumps(task_id)})
        request = urllib.request.Request(url, headers={"Authorization": "Basic " + base64.b64encode(
            ("admin:" + self.app.password).encode()).decode()})
        try:
            with urllib.request.urlopen(request, timeout=120) as response:
                first = response.read(read_first) if read_first else b""
                if between:
                    between()
                return response.status, first + response.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def cfx_path(self, task_id):
        for line in self.app.ctl("tasks").stdout.splitlines():
            if line.startswith(task_id + " "):
                return json.loads(line[line.index("{"):])["cfx_path"]
        raise AssertionError("no record of " + task_id)

    def export(self, size=0):
        """Starts an export and waits for it; returns (task id, the file's
        bytes), the file first grown to `size` bytes when asked."""
        task_id = self.ok(self.app.call(BACKUP_API, 1, "start"))["task_id"]
        self.assertTrue(wait_for(lambda: self.ok(self.app.call(
            BACKUP_API, 1, "status", {"task_id": task_id}))["finish"], 60))
        path = self.cfx_path(task_id)
        if size:
            with open(path, "wb") as f:
                f.write(os.urandom(size))
        with open(path, "rb") as f:
            return task_id, f.read()

    def test_one_answer_per_request_while_the_backend_is_killed_and_a_child_stopped(self):
        # 8 pollers and 4 exporters call at once while the template is killed
        # three times and a download's process is stopped half way. Every
        # request gets one answer: the module's, or lighttpd's 5xx (with the
        # page's headers) for one in flight; none runs twice.
        stop = threading.Event()
        lock = threading.Lock()
        polls, answers, failures, exports = [], [], [], []

        def poller(n):
            i = 0
            while not stop.is_set():
                task_id = "poll-%d-%d-%s" % (n, i, os.urandom(3).hex())
                i += 1
                reply = self.app.call(BACKUP_API, 1, "status", {"task_id": task_id})
                with lock:
                    answers.append(reply)
                    if reply.code == 4401:
                        polls.append(task_id)
                    elif reply.status < 500:
                        failures.append(reply)

        def exporter():
            while not stop.is_set():
                try:
                    task_id, expected = self.export()
                    status, body = self.download(task_id)
                    with lock:
                        exports.append((status, body == expected, len(body)))
                except AssertionError as e:  # a call cut off by a kill: the next round
                    with lock:
                        exports.append((None, False, str(e)[:200]))

        threads = [threading.Thread(target=poller, args=(n,)) for n in range(8)]
        threads += [threading.Thread(target=exporter) for _ in range(4)]
        for t in threads:
            t.start()
        try:
            for _ in range(3):
                seen = len(answers)
                self.assertTrue(wait_for(lambda: len(answers) >= seen + 40, 60))
                old = self.template()
                os.kill(old, signal.SIGKILL)
                self.assertTrue(wait_for(lambda: template_pids(self.app.state) not in ([], [old])))
            # A download stopped half way: the others go on meanwhile.
            task_id, expected = self.export(24 << 20)

            def stop_and_let_others_run():
                child = [p for p in self.processes_of_state() if self.sends_download(p)]
                self.assertEqual(len(child), 1, child)
                os.kill(child[0], signal.SIGSTOP)
                try:
                    seen = len(answers)
                    self.assertTrue(wait_for(lambda: len(answers) >= seen + 40, 60),
                                    "a stopped request held the others")
                finally:
                    os.kill(child[0], signal.SIGCONT)

            status, body = self.download(task_id, 1 << 16, stop_and_let_others_run)
            self.assertEqual(status, 200)
            self.assertTrue(body == expected, "the download's bytes differ from the file")
        finally:
            stop.set()
            for t in threads:
                t.join(timeout=120)
        self.assertEqual(failures, [])
        for reply in answers:
            if reply.status >= 500:
                self.assertEqual(reply.headers.get("X-Content-Type-Options"), "nosniff", reply)
        self.assertTrue(exports)
        self.assertTrue(all(same for status, same, _ in exports if status == 200), exports)
        self.assertGreater(len(polls), 100)
        # The journal: each poll's task looked up once, by a process that
        # answered once.
        journal = self.app.ctl("journal").stdout.splitlines()
        looked_up, answered = {}, {}
        for line in journal:
            seq, pid, call, args = line.split(" ", 3)
            if call == "ConfigRestore::taskGet":
                looked_up.setdefault(json.loads(args)["id"], []).append(pid)
            elif call in ("APIResponse::SetError", "APIResponse::SetSuccess"):
                answered[pid] = answered.get(pid, 0) + 1
        for task_id in polls:
            self.assertEqual(len(looked_up.get(task_id, [])), 1, task_id)
            self.assertEqual(answered.get(looked_up[task_id][0]), 1, task_id)
        print("\n  %d polls answered, %d by lighttpd (5xx), %d exports"
              % (len(polls), sum(1 for r in answers if r.status >= 500), len(exports)))

    def sends_download(self, pid):
        """True for a request process writing a download into its connection."""
        try:
            with open("/proc/%d/syscall" % pid) as f:
                number = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return False
        return number in (40, 275, 1)  # sendfile, splice, write

    def test_a_download_ends_when_the_file_is_sent_while_its_process_cleans_up(self):
        task_id, expected = self.export(24 << 20)
        db_path = os.path.join(self.app.state, "sandbox.db")
        import sqlite3
        db = sqlite3.connect(db_path, timeout=30, isolation_level=None)
        try:
            # The database's write lock, taken once the download has begun,
            # stalls its clean-up (removing the record), which follows the send.
            status, body = self.download(task_id, 1 << 16, lambda: db.execute("BEGIN IMMEDIATE"))
            self.assertEqual(status, 200)
            self.assertTrue(body == expected, "the download's bytes differ from the file")
            still = db.execute("SELECT count(*) FROM task WHERE id = ?", (task_id,)).fetchone()
            self.assertEqual(still[0], 1, "the record went before the response ended")
        finally:
            if db.in_transaction:
                db.execute("ROLLBACK")
            db.close()
        gone = lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}).code == 4401
        self.assertTrue(wait_for(gone, 60), "the download's clean-up never ran")

    def test_the_export_worker_holds_nothing_of_the_backend_or_the_connection(self):
        # Big enough that the export is still running when "start" has answered.
        self.app.ctl("config", "generate", "--users", "150000", "--groups", "100",
                     "--shares", "100")
        self.app.ctl("config", "user", "add", "admin", "1024", "--admin")
        self.template()
        backend = sum(serving(self.app.state), [])
        held_by_backend = set().union(*(sockets_of(pid) for pid in backend))
        self.assertTrue(held_by_backend)
        started = time.monotonic()
        task_id = self.ok(self.app.call(BACKUP_API, 1, "start"))["task_id"]
        answered = time.monotonic() - started
        status = self.ok(self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        if status["finish"]:
            self.skipTest("the export ended before it could be looked at (%.2f s)" % answered)
        workers = [pid for pid in self.processes_of_state() if pid not in backend]
        self.assertTrue(workers, "no export worker found")
        looked_at = 0
        for pid in workers:
            try:
                held = sockets_of(pid)
                streams = [os.readlink("/proc/%d/fd/%d" % (pid, fd)) for fd in (0, 1)]
            except FileNotFoundError:
                continue  # a request's process that ended since it was listed
            looked_at += 1
            self.assertEqual(held & held_by_backend, set(), pid)
            self.assertEqual(streams, ["/dev/null", "/dev/null"], pid)
        self.assertTrue(looked_at, "every process found ended before it could be looked at")
        self.assertTrue(wait_for(lambda: self.ok(self.app.call(
            BACKUP_API, 1, "status", {"task_id": task_id}))["finish"], 120))

    def processes_of_state(self):
        """The entry's processes of this appliance (the template and its children)."""
        needle = ("VELT_SANDBOX_STATE=" + self.app.state).encode()
        found = []
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % name, "rb") as f:
                    env = f.read().split(b"\0")
                with open("/proc/%s/comm" % name) as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if needle in env and comm.startswith("velt-entry") and not zombie(int(name)):
                found.append(int(name))
        return found


class TemplateLifetimeTest(unittest.TestCase):
    def test_the_template_ends_with_run_sh_however_run_sh_ends(self):
        for how in ("SIGTERM", "SIGKILL"):
            with self.subTest(how):
                app = Appliance(journal=False)
                try:
                    self.assertEqual(len(template_pids(app.state)), 1)
                    app.process.send_signal(getattr(signal, how))
                    app.process.wait(timeout=20)
                    self.assertTrue(wait_for(lambda: not template_pids(app.state)),
                                    "the template outlived run.sh (%s)" % how)
                    if how == "SIGTERM":
                        self.assertFalse([n for n in os.listdir(app.state)
                                          if n.startswith("entry.sock")])
                finally:
                    # A killed run.sh leaves its web server to the process group.
                    try:
                        os.killpg(app.process.pid, signal.SIGTERM)
                    except ProcessLookupError:
                        pass
                    app.stop()


if __name__ == "__main__":
    unittest.main()
