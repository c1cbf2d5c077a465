"""Requests forked from the entry's template: each is still a process of its
own, with the front's environment, descriptors and folder and nothing of the
template's; the front runs the entry itself when the template is gone or
refuses; the template ends with run.sh."""

import base64
import gzip
import json
import re
import os
import resource
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from appliance import BACKUP_API, BUILD, RESTORE_API, Appliance, multipart

ENTRY = os.path.join(BUILD, "bin", "velt-entry")
FRONT = os.path.join(BUILD, "bin", "velt-entry-front")
MODULE = os.path.join(BUILD, "lib", "libwebapi-VELT-Backup-Config.so")
EXIT_GATE = os.path.join(BUILD, "lib", "libvelt_exit_gate.so")
LIST = "api=%s&version=1&method=list" % BACKUP_API
# entry/handoff.h
HANDOFF_MARK = 0x56454C54
HANDOFF_CHILD, HANDOFF_STATUS = 1, 2
REQUEST_FIXED = struct.Struct("=4I32Q")
REPLY = struct.Struct("=ii")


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


def can_raise_hard_limits():
    probe = ("import resource\n"
             "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 128))\n"
             "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 256))\n")
    return subprocess.run(["python3", "-c", probe], capture_output=True).returncode == 0


def wait_for(condition, seconds=20, pause=0.02):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True


def template_pids(socket_path, spares_too=False):
    """Live template processes serving `socket_path`; their spare children
    (which share their command line) only when asked."""
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                argv = f.read().split(b"\0")
            with open("/proc/%s/stat" % name) as f:
                state, parent = f.read().rsplit(")", 1)[1].split()[:2]
        except OSError:
            continue
        if state != "Z" and b"--serve" in argv and socket_path.encode() in argv:
            found[int(name)] = int(parent)
    return [pid for pid, parent in found.items() if spares_too or parent not in found]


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


class Template:
    """A template started by this test (as run.sh starts one), on its own socket."""

    def __init__(self, folder, preexec_fn=None, **env):
        self.socket = os.path.join(folder, "entry.sock")
        self.errors = open(os.path.join(folder, "template.err"), "w+")
        full = dict(os.environ, VELT_MODULE=MODULE)
        full.update(env)
        # Its parent is this test process, which it outlives by nothing.
        self.process = subprocess.Popen(
            [ENTRY, "--serve", self.socket, "--parent", str(os.getpid())], env=full,
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self.errors,
            preexec_fn=preexec_fn)
        if not wait_for(lambda: os.path.exists(self.socket) or self.process.poll() is not None):
            raise AssertionError("the template did not start")
        if self.process.poll() is not None:
            raise AssertionError("the template ended: " + self.log())

    def log(self):
        self.errors.seek(0)
        return self.errors.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        self.errors.close()


class ForkedRequestTest(unittest.TestCase):
    """The template and the front on their own, run as the web server runs them."""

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

    def front(self, query=LIST, body=b"", content_type="", socket_path=None, extra_env=None,
              cwd=None):
        """One request through the front; returns (CompletedProcess, envelope or None)."""
        env = {"PATH": "/usr/bin:/bin", "VELT_SANDBOX_STATE": self.state, "VELT_MODULE": MODULE,
               "REQUEST_METHOD": "POST" if body else "GET", "QUERY_STRING": query,
               "REMOTE_USER": "admin", "CONTENT_TYPE": content_type,
               "CONTENT_LENGTH": str(len(body)) if body else ""}
        if socket_path is not None:
            env["VELT_ENTRY_SOCKET"] = socket_path
        env.update(extra_env or {})
        done = subprocess.run([FRONT], input=body, env=env, capture_output=True, timeout=60,
                              cwd=cwd)
        head, _, payload = done.stdout.partition(b"\r\n\r\n")
        try:
            return done, json.loads(payload)
        except ValueError:
            return done, None

    def test_a_request_answers_the_same_forked_and_run_directly(self):
        template = self.start_template()
        for label, socket_path in [("forked", template.socket), ("no template", None),
                                   ("socket absent", os.path.join(self.folder, "none.sock"))]:
            with self.subTest(label):
                done, reply = self.front(socket_path=socket_path)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(reply and reply["success"], done.stdout[:300])
                self.assertTrue(reply["data"]["services"])
        self.assertEqual(template.log(), "")

    def test_a_stuck_template_makes_the_front_run_the_request_once_itself(self):
        template = self.start_template()
        self.assertTrue(wait_for(lambda: self.children(template.process.pid)))
        env = {"PATH": "/usr/bin:/bin", "VELT_SANDBOX_STATE": self.state, "VELT_MODULE": MODULE,
               "REQUEST_METHOD": "GET", "QUERY_STRING": LIST, "REMOTE_USER": "admin",
               "VELT_ENTRY_SOCKET": template.socket}
        template.process.send_signal(signal.SIGSTOP)
        front = subprocess.Popen([FRONT], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # The front gives up on the template and answers itself, and the
            # answer ends while the template is still stopped: nothing of the
            # request (no descriptor) was sent before a child confirmed.
            answer, _ = front.communicate(timeout=30)
            self.assertEqual(front.returncode, 0)
        finally:
            template.process.send_signal(signal.SIGCONT)
            if front.poll() is None:
                front.kill()
                front.communicate()
        self.assertTrue(answer.startswith(b"Status: 200"), answer[:300])
        self.assertEqual(answer.count(b"Status: "), 1, answer[:600])
        self.assertIn(b'"success":true', answer)
        # The template serves the next request as before.
        done, reply = self.front(socket_path=template.socket)
        self.assertTrue(reply and reply["success"], done.stdout[:300])

    def test_spares_that_die_are_replaced_and_requests_still_answered(self):
        template = self.start_template()
        self.assertTrue(wait_for(lambda: self.children(template.process.pid)))
        for round_number in range(3):
            with self.subTest(round=round_number):
                spares = self.children(template.process.pid)
                for spare in spares:
                    try:
                        os.kill(spare, signal.SIGKILL)
                    except ProcessLookupError:
                        pass  # the child of the last round, gone since it was listed
                done, reply = self.front(socket_path=template.socket)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(reply and reply["success"], done.stdout[:300])
                self.assertIsNone(template.process.poll(), template.log())
                self.assertTrue(wait_for(lambda: set(self.children(template.process.pid))
                                         - set(spares)), "no new spare")

    def test_the_request_sees_the_fronts_environment_never_the_templates_or_anothers(self):
        # The template runs with a state folder and an upload limit of its own;
        # every request must use the front's, and one request's variables must
        # not reach the next request.
        template = self.start_template(VELT_SANDBOX_STATE=os.path.join(self.folder, "other"),
                                       VELT_UPLOAD_LIMIT="10")
        content_type, body = multipart({"api": RESTORE_API, "version": "1", "method": "upload"},
                                       "cfx_file", "x.cfx", gzip.compress(os.urandom(4096)))
        small = {"VELT_UPLOAD_LIMIT": "100"}
        cases = [
            # extra environment of the front, error code expected
            (small, 108),   # over the front's own limit: too large
            ({}, None),     # no limit given: the default, and the file is read
            (small, 108),
            ({}, None),
        ]
        for extra, code in cases:
            with self.subTest(extra=extra):
                done, reply = self.front("", body, content_type, template.socket, extra)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIsNotNone(reply, done.stdout[:300])
                if code is None:
                    # Read as a file (and found no backup inside), not refused by size.
                    self.assertFalse(reply["success"])
                    self.assertNotEqual(reply["error"]["code"], 108, reply)
                else:
                    self.assertEqual(reply["error"]["code"], code, reply)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "other")))

    def test_a_request_uses_its_own_state_folder_whatever_the_spares_opened(self):
        # The spares open the template's state ahead; in that state alice is
        # an administrator, in the request's she is not.
        other = os.path.join(self.folder, "other")
        ctl = os.path.join(BUILD, "bin", "sandboxctl")
        for command in (["init"], ["config", "user", "add", "alice", "1100", "--admin"]):
            subprocess.run([ctl, *command], env=dict(os.environ, VELT_SANDBOX_STATE=other),
                           check=True, capture_output=True)
        template = self.start_template(VELT_SANDBOX_STATE=other)
        cases = [
            # state folder of the request, HTTP-level code expected (None: allowed)
            (self.state, 105),
            (other, None),
            (self.state, 105),
        ]
        for state, code in cases:
            with self.subTest(state=os.path.basename(state)):
                done, reply = self.front(socket_path=template.socket,
                                         extra_env={"REMOTE_USER": "alice",
                                                    "VELT_SANDBOX_STATE": state})
                self.assertIsNotNone(reply, done.stderr)
                if code is None:
                    self.assertTrue(reply["success"], reply)
                else:
                    self.assertEqual(reply["error"]["code"], code, reply)

    def test_the_request_process_has_the_fronts_descriptors_folder_umask_and_limits(self):
        template = self.start_template()
        probe = os.path.join(self.folder, "probe")
        os.mkdir(probe)

        def as_a_web_server_might_start_it():
            os.umask(0o027)
            resource.setrlimit(resource.RLIMIT_NOFILE, (200, 300))

        # A request that waits for its body, so that its process can be looked at.
        env = {"PATH": "/usr/bin:/bin", "VELT_SANDBOX_STATE": self.state, "VELT_MODULE": MODULE,
               "REQUEST_METHOD": "POST", "QUERY_STRING": LIST, "REMOTE_USER": "admin",
               "CONTENT_TYPE": "application/x-www-form-urlencoded", "CONTENT_LENGTH": "100",
               "VELT_ENTRY_SOCKET": template.socket}
        front = subprocess.Popen([FRONT], env=env, cwd=probe, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 preexec_fn=as_a_web_server_might_start_it)
        try:
            self.assertTrue(wait_for(lambda: self.request_process(template, front)),
                            "no request process under the template")
            child = self.request_process(template, front)
            proc = "/proc/%d" % child
            self.assertTrue(wait_for(lambda: os.readlink(proc + "/cwd") == probe))
            self.assertEqual(os.readlink(proc + "/fd/0"),
                             "pipe:[%d]" % os.fstat(front.stdin.fileno()).st_ino)
            self.assertEqual(os.readlink(proc + "/fd/1"),
                             "pipe:[%d]" % os.fstat(front.stdout.fileno()).st_ino)
            # Nothing of the template's: no socket, no signal descriptor (the
            # request's own files, the state database, are there by now).
            held = [os.readlink("%s/fd/%s" % (proc, fd)) for fd in os.listdir(proc + "/fd")]
            self.assertEqual([t for t in held if t.startswith(("socket:", "anon_inode:"))], [],
                             held)
            with open(proc + "/status") as f:
                self.assertIn("Umask:\t0027", f.read())
            with open(proc + "/limits") as f:
                self.assertRegex(f.read(), r"Max open files\s+200\s+300\s")
            # Once the child has confirmed, the front holds the request's output
            # no more: only the child ends it (the child waits for its body here).
            output = "pipe:[%d]" % os.fstat(front.stdout.fileno()).st_ino
            self.assertTrue(wait_for(lambda: output not in [
                os.readlink("/proc/%d/fd/%s" % (front.pid, fd))
                for fd in os.listdir("/proc/%d/fd" % front.pid)]), "the front kept the output")
            # A signal the web server sends the front ends the request, and the
            # front ends as the request did.
            front.send_signal(signal.SIGINT)
            front.wait(timeout=20)
            self.assertEqual(front.returncode, -signal.SIGINT, front.stderr.read())
            self.assertTrue(wait_for(lambda: self.zombie(child)))
        finally:
            if front.poll() is None:
                front.kill()
                front.wait()
            for stream in (front.stdin, front.stdout, front.stderr):
                stream.close()

    def held_request(self, template, preexec_fn=None):
        """Starts a request through the front that waits for its body; returns
        (front, its request process under the template)."""
        env = {"PATH": "/usr/bin:/bin", "VELT_SANDBOX_STATE": self.state, "VELT_MODULE": MODULE,
               "REQUEST_METHOD": "POST", "QUERY_STRING": LIST, "REMOTE_USER": "admin",
               "CONTENT_TYPE": "application/x-www-form-urlencoded", "CONTENT_LENGTH": "100",
               "VELT_ENTRY_SOCKET": template.socket}
        front = subprocess.Popen([FRONT], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, preexec_fn=preexec_fn)

        def end():
            if front.poll() is None:
                front.kill()
                front.wait()
            for stream in (front.stdin, front.stdout, front.stderr):
                stream.close()
        self.addCleanup(end)
        self.assertTrue(wait_for(lambda: self.request_process(template, front)),
                        "no request process under the template")
        child = self.request_process(template, front)
        self.assertTrue(wait_for(lambda: reading_its_body(child)), "the request never read")
        return front, child

    def test_the_request_process_starts_with_default_signals_whatever_the_templates(self):
        def as_run_sh_might_start_it():
            # Ignored dispositions survive exec; the template blocks SIGCHLD itself.
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
            signal.signal(signal.SIGUSR1, signal.SIG_IGN)
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR2})

        template = self.start_template(as_run_sh_might_start_it)
        sets = signal_sets(template.process.pid)
        self.assertTrue(sets["SigBlk"] & mask(signal.SIGCHLD, signal.SIGUSR2), sets)
        self.assertTrue(sets["SigIgn"] & mask(signal.SIGHUP, signal.SIGUSR1), sets)
        front, child = self.held_request(template)
        sets = signal_sets(child)
        # What programs the module runs inherit: nothing blocked or ignored;
        # caught only what the request path itself handles (exec resets those).
        self.assertEqual(sets["SigBlk"], 0, sets)
        self.assertEqual(sets["SigIgn"], 0, sets)
        self.assertEqual(sets["SigCgt"], mask(signal.SIGTERM, signal.SIGPIPE), sets)

    def test_the_request_process_has_the_fronts_soft_and_hard_limits(self):
        template = self.start_template(
            lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 4096)))
        root = can_raise_hard_limits()
        cases = [
            # the front's (soft, hard) open files, the request process's expected
            ((200, 300), (200, 300)),     # both lower
            ((1024, 2048), (1024, 2048)),  # the soft one as the template's
            ((512, 4096), (512, 4096)),   # the hard one as the template's
            # above the template's hard limit: only a privileged template may
            # raise it; else the nearest, the template's hard limit
            ((3000, 8192), (3000, 8192) if root else (3000, 4096)),
            ((6000, 8192), (6000, 8192) if root else (4096, 4096)),
        ]
        for front_limits, expected in cases:
            with self.subTest(front=front_limits):
                front, child = self.held_request(
                    template, lambda: resource.setrlimit(resource.RLIMIT_NOFILE, front_limits))
                with open("/proc/%d/limits" % child) as f:
                    self.assertRegex(f.read(), r"Max open files\s+%d\s+%d\s" % expected)
                front.kill()
                front.wait()

    def handoff(self, template, cuts, fixed=None):
        """Hands a request over as a front does, the fixed part cut at `cuts`
        (sent in separate writes, apart in time); returns (reply bytes, the
        child's wait status)."""
        stdin_r, stdin_w = os.pipe()
        stdout_r, stdout_w = os.pipe()
        folder = os.open(self.folder, os.O_PATH | os.O_DIRECTORY)
        env = ("PATH=/usr/bin:/bin\0VELT_SANDBOX_STATE=%s\0VELT_MODULE=%s\0REQUEST_METHOD=GET\0"
               "QUERY_STRING=%s\0REMOTE_USER=admin\0" % (self.state, MODULE, LIST)).encode()
        if fixed is None:
            fixed = REQUEST_FIXED.pack(HANDOFF_MARK, 0o022, len(env), 0, *([0] * 32))
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.settimeout(20)
        try:
            conn.connect(template.socket)
            hello, fds, _, _ = socket.recv_fds(conn, REPLY.size, 1)
            self.assertEqual(REPLY.unpack(hello)[0], HANDOFF_CHILD)
            for fd in fds:
                os.close(fd)
            pieces = [fixed[a:b] for a, b in zip([0] + cuts, cuts + [len(fixed)])]
            socket.send_fds(conn, [pieces[0]], [stdin_r, stdout_w, 2, folder])
            for piece in pieces[1:]:
                time.sleep(0.05)
                conn.sendall(piece)
            time.sleep(0.05)
            conn.sendall(env)
            for fd in (stdin_r, stdout_w, folder):
                os.close(fd)
            os.close(stdin_w)
            with os.fdopen(stdout_r, "rb") as out:
                stdout_r = None
                answer = out.read()
            kind, status = REPLY.unpack(conn.recv(REPLY.size, socket.MSG_WAITALL))
            self.assertEqual(kind, HANDOFF_STATUS)
            return answer, status
        finally:
            conn.close()
            for fd in (stdin_r, stdin_w, stdout_r, stdout_w, folder):
                try:
                    if fd is not None:
                        os.close(fd)
                except OSError:
                    pass

    def test_a_request_whose_fixed_part_arrives_in_pieces_is_read_whole(self):
        template = self.start_template()
        for cuts in ([], [1], [4, 136], [REQUEST_FIXED.size - 1]):
            with self.subTest(cuts=cuts):
                answer, status = self.handoff(template, cuts)
                self.assertEqual(status, 0)
                self.assertIn(b'"success":true', answer.replace(b" ", b""))

    def test_a_template_that_cannot_make_its_socket_ends_with_the_reason(self):
        kept = os.path.join(self.folder, "kept")
        with open(kept, "w") as f:
            f.write("not a socket")
        cases = [
            # socket path, what the line says
            (os.path.join(self.folder, "x" * 120), r"a socket path has 1 to 107 bytes, this one 1\d\d"),
            (os.path.join(self.folder, "missing", "entry.sock"), r"bind: No such file or directory"),
            (kept, r"a file that is not a socket is there"),
        ]
        for path, reason in cases:
            with self.subTest(reason=reason):
                done = subprocess.run([ENTRY, "--serve", path, "--parent", str(os.getpid())],
                                      env=dict(os.environ, VELT_MODULE=MODULE),
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=30)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertRegex(done.stderr, r"velt-entry\[\d+\]: cannot listen on %s: %s; not started"
                                 % (re.escape(path), reason))
        with open(kept) as f:
            self.assertEqual(f.read(), "not a socket")

    def test_the_response_ends_when_the_answer_is_written_not_at_exit(self):
        template = self.start_template(LD_PRELOAD=EXIT_GATE)
        gate = os.path.join(self.folder, "gate")
        env = {"PATH": "/usr/bin:/bin", "VELT_SANDBOX_STATE": self.state, "VELT_MODULE": MODULE,
               "REQUEST_METHOD": "GET", "QUERY_STRING": LIST, "REMOTE_USER": "admin",
               "VELT_TEST_EXIT_GATE": gate}
        cases = [
            # way of running, program, environment added
            ("direct", ENTRY, {"LD_PRELOAD": EXIT_GATE}),
            ("forked", FRONT, {"VELT_ENTRY_SOCKET": template.socket}),
        ]
        for label, program, extra in cases:
            with self.subTest(label):
                open(gate, "w").close()
                process = subprocess.Popen([program], env=dict(env, **extra),
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                try:
                    answer = process.stdout.read()  # to the end of the response
                    self.assertIsNone(process.poll(), "the response ended only at exit")
                    self.assertIn(b'"success":true', answer.replace(b" ", b""))
                finally:
                    os.unlink(gate)
                    process.wait(timeout=30)
                    process.stdout.close()
                    process.stderr.close()
                self.assertEqual(process.returncode, 0)

    def test_a_client_gone_before_the_reply_leaves_the_request_to_finish(self):
        template = self.start_template()
        env = {"PATH": "/usr/bin:/bin", "VELT_SANDBOX_STATE": self.state, "VELT_MODULE": MODULE,
               "REQUEST_METHOD": "GET", "QUERY_STRING": LIST, "REMOTE_USER": "admin"}
        for label, program, extra in [("direct", ENTRY, {}),
                                      ("forked", FRONT, {"VELT_ENTRY_SOCKET": template.socket})]:
            with self.subTest(label):
                read_end, write_end = os.pipe()
                os.close(read_end)  # the client has gone
                try:
                    done = subprocess.run([program], env=dict(env, **extra),
                                          stdin=subprocess.DEVNULL, stdout=write_end,
                                          stderr=subprocess.PIPE, timeout=60, text=True)
                finally:
                    os.close(write_end)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr.count("the answer was not sent: Broken pipe"), 1,
                                 done.stderr)

    def request_process(self, template, front):
        """The template's child that holds `front`'s standard input: the
        process of its request (the other children are spares)."""
        pipe = "pipe:[%d]" % os.fstat(front.stdin.fileno()).st_ino
        for child in self.children(template.process.pid):
            try:
                if os.readlink("/proc/%d/fd/0" % child) == pipe:
                    return child
            except OSError:
                pass
        return None

    @staticmethod
    def children(pid):
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                return [int(p) for p in f.read().split()]
        except OSError:
            return []

    @staticmethod
    def zombie(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True

    def test_a_peer_of_another_user_is_refused_and_its_request_runs_directly(self):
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
                 "sys.stdout.write(repr(s.recv(64)))\n")
        done = subprocess.run(["python3", "-c", probe, template.socket], user=65534,
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        # Closed without a reply: no request process was given the connection.
        self.assertEqual(done.stdout, "b''")
        self.assertRegex(template.log(), r"refused a request from uid 65534")

    def test_a_template_gone_mid_request_leaves_the_front_waiting_for_its_process(self):
        template = self.start_template()
        env = {"PATH": "/usr/bin:/bin", "VELT_SANDBOX_STATE": self.state, "VELT_MODULE": MODULE,
               "REQUEST_METHOD": "POST", "QUERY_STRING": LIST, "REMOTE_USER": "admin",
               "CONTENT_TYPE": "application/x-www-form-urlencoded", "CONTENT_LENGTH": "1",
               "VELT_ENTRY_SOCKET": template.socket}
        front = subprocess.Popen([FRONT], env=env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(wait_for(lambda: self.request_process(template, front)))
            template.process.kill()
            template.process.wait()
            time.sleep(0.2)
            self.assertIsNone(front.poll(), "the front ended before its request")
            out, err = front.communicate(b"x", timeout=30)
            # The request still answered, on the front's standard output.
            self.assertIn(b'"success":true', out.replace(b" ", b""))
            self.assertIn(b"exit status is unknown", err)
            self.assertEqual(front.returncode, 1, err)
        finally:
            if front.poll() is None:
                front.kill()
                front.communicate()


class ApplianceTemplateTest(unittest.TestCase):
    """The template as run.sh starts it, behind lighttpd."""

    def setUp(self):
        self.app = Appliance(journal=False)
        self.addCleanup(self.app.stop)
        self.socket = os.path.join(self.app.state, "entry.sock")

    def ok(self, reply):
        self.assertEqual(reply.status, 200, reply)
        self.assertIs(reply.json and reply.json.get("success"), True, reply)
        return reply.json["data"]

    def test_requests_are_answered_with_and_without_the_template(self):
        pids = template_pids(self.socket)
        self.assertEqual(len(pids), 1, "run.sh started no template")
        self.assertTrue(self.ok(self.app.call(BACKUP_API, 1, "list"))["services"])
        os.kill(pids[0], signal.SIGKILL)
        self.assertTrue(wait_for(lambda: not template_pids(self.socket)))
        self.assertTrue(self.ok(self.app.call(BACKUP_API, 1, "list"))["services"])
        reply = self.app.call(BACKUP_API, 1, "status", {"task_id": "no-such-task"})
        self.assertEqual(reply.code, 4401, reply)
        # The module's log line still reaches the server's log from the direct run.
        self.assertRegex(self.app.error_log(), r"velt-entry\[\d+\]: .*no-such-task")

    def status_calls(self, label, count):
        """`count` status calls over HTTP for tasks that do not exist; returns
        their times in seconds. Each is answered 4401, and its task id is in
        the server log as often as a request run normally logs it: a request
        that ran twice would log it twice."""
        control = "control-" + os.urandom(4).hex()
        self.assertEqual(self.app.call(BACKUP_API, 1, "status", {"task_id": control}).code, 4401)
        times, ids = [], []
        for i in range(count):
            task_id = "%s-%d-%s" % (label, i, os.urandom(4).hex())
            started = time.monotonic()
            reply = self.app.call(BACKUP_API, 1, "status", {"task_id": task_id})
            times.append(time.monotonic() - started)
            self.assertEqual(reply.code, 4401, reply)
            ids.append(task_id)
        log = self.app.error_log()
        once = log.count(control)
        self.assertGreaterEqual(once, 1)
        for task_id in ids:
            self.assertEqual(log.count(task_id), once, task_id)
        print("\n  %s: %d requests, slowest %.0f ms, median %.0f ms"
              % (label, count, 1000 * max(times), 1000 * sorted(times)[count // 2]))
        # The front used to wait 10 s for a spare that never confirmed; the
        # fallback now comes within a few hundred milliseconds, so half of
        # that old wait is far above any machine's noise.
        self.assertLess(max(times), 5, times)
        return times

    def test_stopped_spares_are_killed_and_replaced_and_no_request_runs_twice(self):
        template = template_pids(self.socket)[0]
        children = ForkedRequestTest.children
        self.assertTrue(wait_for(lambda: len(children(template)) >= 4))
        stopped = children(template)
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        try:
            self.status_calls("every spare stopped", 8)
            # Spares are given connections oldest first, so each stopped one
            # has had one, did not take it, and was killed.
            self.assertTrue(wait_for(lambda: all(ForkedRequestTest.zombie(p) for p in stopped)),
                            "a stopped spare is still there")
            self.assertRegex(self.app.error_log(),
                             r"velt-entry\[%d\]: request process \d+ did not take its request"
                             r" in time; killed it" % template)
            self.assertEqual(template_pids(self.socket), [template])
            self.assertTrue(wait_for(lambda: len(children(template)) >= 4), "no new spares")
        finally:
            for pid in stopped:
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass

    @staticmethod
    def end_if_left(pid):
        if not ForkedRequestTest.zombie(pid):
            os.kill(pid, signal.SIGKILL)

    def test_a_killed_or_stopped_template_is_started_again(self):
        cases = [
            # what happens to the template, the server log's line about it
            ("template killed", signal.SIGKILL, r"ended with status 137; starting it again"),
            ("template stopped", signal.SIGSTOP, r"stopped answering; starting it again"),
        ]
        for label, how, line in cases:
            with self.subTest(label):
                old = template_pids(self.socket)[0]
                spares = ForkedRequestTest.children(old)
                self.assertTrue(spares)
                # A stopped spare waits on its channel no more: it must die
                # with its template all the same.
                os.kill(spares[0], signal.SIGSTOP)
                self.addCleanup(self.end_if_left, spares[0])
                os.kill(old, how)
                self.status_calls(label, 3)
                self.assertTrue(wait_for(lambda: (lambda pids: pids and old not in pids)(
                    template_pids(self.socket)), 30), "no new template")
                self.assertRegex(self.app.error_log(),
                                 r"\d: \(run\.sh\) the entry's template \(pid %d\) %s" % (old, line))
                # Neither the old template nor any of its spares is left.
                self.assertTrue(wait_for(lambda: all(ForkedRequestTest.zombie(p)
                                                     for p in [old] + spares)))
                new = template_pids(self.socket)[0]
                self.assertTrue(wait_for(lambda: ForkedRequestTest.children(new)))
                self.status_calls(label + ", then started again", 3)

    def test_a_download_ends_when_the_file_is_sent_while_its_process_cleans_up(self):
        task_id = self.ok(self.app.call(BACKUP_API, 1, "start"))["task_id"]
        self.assertTrue(wait_for(lambda: self.ok(self.app.call(
            BACKUP_API, 1, "status", {"task_id": task_id}))["finish"], 60))
        # A file larger than the pipes between, so that the request is still
        # sending when the test takes the state database's write lock: that
        # stalls the clean-up (removing the record), which follows the send.
        size = 24 << 20
        with open(self.cfx_path(task_id), "wb") as f:
            f.write(os.urandom(1 << 20) * 24)
        url = self.app.url.rstrip("/") + "/webapi/entry?" + urllib.parse.urlencode(
            {"api": BACKUP_API, "version": 1, "method": "download",
             "task_id": json.dumps(task_id)})
        request = urllib.request.Request(url, headers={"Authorization": "Basic " + base64.b64encode(
            ("admin:" + self.app.password).encode()).decode()})
        db = sqlite3.connect(os.path.join(self.app.state, "sandbox.db"), timeout=30,
                             isolation_level=None)
        try:
            with urllib.request.urlopen(request, timeout=60) as response:
                self.assertEqual(response.status, 200)
                got = len(response.read(1 << 16))
                db.execute("BEGIN IMMEDIATE")
                while True:
                    chunk = response.read(1 << 20)
                    if not chunk:
                        break
                    got += len(chunk)
            self.assertEqual(got, size)
            still = db.execute("SELECT count(*) FROM task WHERE id = ?", (task_id,)).fetchone()
            self.assertEqual(still[0], 1, "the record went before the response ended")
        finally:
            if db.in_transaction:
                db.execute("ROLLBACK")
            db.close()
        gone = lambda: self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}).code == 4401
        self.assertTrue(wait_for(gone, 60), "the download's clean-up never ran")

    def cfx_path(self, task_id):
        for line in self.app.ctl("tasks").stdout.splitlines():
            if line.startswith(task_id + " "):
                return json.loads(line[line.index("{"):])["cfx_path"]
        raise AssertionError("no record of " + task_id)

    def test_the_export_worker_holds_nothing_of_the_template_or_the_front(self):
        # Big enough that the export is still running when "start" has answered.
        self.app.ctl("config", "generate", "--users", "150000", "--groups", "100",
                     "--shares", "100")
        self.app.ctl("config", "user", "add", "admin", "1024", "--admin")
        template = template_pids(self.socket)[0]
        held_by_template = sockets_of(template)
        self.assertTrue(held_by_template)
        started = time.monotonic()
        task_id = self.ok(self.app.call(BACKUP_API, 1, "start"))["task_id"]
        answered = time.monotonic() - started
        status = self.ok(self.app.call(BACKUP_API, 1, "status", {"task_id": task_id}))
        if status["finish"]:
            self.skipTest("the export ended before it could be looked at (%.2f s)" % answered)
        workers = [pid for pid in self.processes_of_state() if pid != template
                   and not self.is_server(pid)]
        self.assertTrue(workers, "no export worker found")
        for pid in workers:
            self.assertEqual(sockets_of(pid) & held_by_template, set(), pid)
            for fd in (0, 1):
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), "/dev/null")
        self.assertTrue(wait_for(lambda: self.ok(self.app.call(
            BACKUP_API, 1, "status", {"task_id": task_id}))["finish"], 120))

    def processes_of_state(self):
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
            if needle in env and comm.startswith("velt-entry"):
                found.append(int(name))
        return found

    @staticmethod
    def is_server(pid):
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip() == "lighttpd"


class TemplateLifetimeTest(unittest.TestCase):
    def test_the_template_ends_with_run_sh_however_run_sh_ends(self):
        for how in ("SIGTERM", "SIGKILL"):
            with self.subTest(how):
                app = Appliance(journal=False)
                try:
                    socket_path = os.path.join(app.state, "entry.sock")
                    pids = template_pids(socket_path)
                    self.assertEqual(len(pids), 1)
                    app.process.send_signal(getattr(signal, how))
                    app.process.wait(timeout=20)
                    self.assertTrue(wait_for(lambda: not template_pids(socket_path, True)),
                                    "the template or a spare outlived run.sh (%s)" % how)
                    if how == "SIGTERM":
                        self.assertFalse(os.path.exists(socket_path))
                finally:
                    # A killed run.sh leaves its web server to the process group.
                    try:
                        os.killpg(app.process.pid, signal.SIGTERM)
                    except ProcessLookupError:
                        pass
                    app.stop()


if __name__ == "__main__":
    unittest.main()
