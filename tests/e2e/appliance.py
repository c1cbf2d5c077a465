"""A sandbox appliance for one test class: lighttpd on a free loopback port with
a fresh state folder, started through tools/run.sh exactly as `./dev run` does."""

import base64
import json
import os
import resource
import select
import shutil
import signal
import sqlite3
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("VELT_BUILD_DIR", os.path.join(ROOT, "build"))

BACKUP_API = "VELT.Backup.Config.Backup"
RESTORE_API = "VELT.Backup.Config.Restore"


def poll(call, attempts=300, pause=0.1):
    """Calls `call` until its reply is final: an error, or success with finish true."""
    for _ in range(attempts):
        reply = call()
        if reply.code is not None or reply.json["data"].get("finish"):
            return reply
        time.sleep(pause)
    raise AssertionError("never finished: %r" % (reply,))


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Reply:
    """One HTTP answer: status, headers, raw body and the JSON envelope if any."""

    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body
        try:
            self.json = json.loads(body.decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            self.json = None

    @property
    def code(self):
        """The error code of a failure envelope, None for a success."""
        if not self.json or self.json.get("success"):
            return None
        return self.json["error"]["code"]

    def __repr__(self):
        return "Reply(%d, %r)" % (self.status, self.body[:300])


def multipart(fields, file_field=None, file_name=None, file_bytes=b""):
    """A multipart/form-data body shaped like a browser's; returns (content type, body)."""
    boundary = "----WebKitFormBoundary" + uuid.uuid4().hex[:16]
    parts = []
    for name, value in fields.items():
        parts.append(
            ('--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n'
             % (boundary, name, value)).encode())
    if file_field:
        parts.append(
            ('--%s\r\nContent-Disposition: form-data; name="%s"; filename="%s"\r\n'
             'Content-Type: application/octet-stream\r\n\r\n'
             % (boundary, file_field, file_name)).encode() + file_bytes + b"\r\n")
    parts.append(("--%s--\r\n" % boundary).encode())
    return "multipart/form-data; boundary=" + boundary, b"".join(parts)


def export_folders(state):
    """The export folders this state made or names: its recorded temporary folders
    and the "cfx_folder" of its export records."""
    path = os.path.join(state, "sandbox.db")
    if not os.path.exists(path):
        return []
    folders = set()
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=10)
    try:
        for query in ("SELECT path FROM temp_folder",
                      "SELECT value FROM task_property WHERE name = 'cfx_folder'"):
            try:
                for (value,) in db.execute(query):
                    folders.add(json.loads(value) if value.startswith('"') else value)
            except sqlite3.OperationalError:  # no such table yet
                pass
    finally:
        db.close()
    return sorted(folders)


def export_workers(state):
    """The export workers of `state` that still run: the creators of its export
    records that are live processes of this state (a process id used again by
    another program is never one)."""
    path = os.path.join(state, "sandbox.db")
    if not os.path.exists(path):
        return []
    db = sqlite3.connect("file:%s?mode=ro" % path, uri=True, timeout=60)
    try:
        pids = [pid for (pid,) in db.execute(
            "SELECT create_pid FROM task WHERE id LIKE 'confbkp_bkp_%' AND create_pid > 0")]
    except sqlite3.OperationalError:  # no such table yet
        pids = []
    finally:
        db.close()
    needle = ("VELT_SANDBOX_STATE=" + state).encode()
    live = []
    for pid in pids:
        try:
            with open("/proc/%d/environ" % pid, "rb") as f:
                if needle in f.read().split(b"\0"):
                    live.append(pid)
        except OSError:
            pass
    return live


def remove_export_folders(state):
    """A test that fails half way leaves exports nobody downloaded: their folders,
    whole copies of the configuration, must not outlive the test's state."""
    for folder in export_folders(state):
        name = os.path.basename(folder)
        if (name.startswith("config_export") and os.path.isdir(folder)
                and not os.path.islink(folder)):
            shutil.rmtree(folder, ignore_errors=True)


def creator(state, task_id):
    """The creator process id of task record `task_id` of `state` (the export
    worker or the restore runner), 0 when there is no such record."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(state, "sandbox.db"), uri=True,
                         timeout=60)
    try:
        row = db.execute("SELECT create_pid FROM task WHERE id = ?", (task_id,)).fetchone()
    finally:
        db.close()
    return row[0] if row else 0


def last_caller(state, call):
    """The process that made the latest journalled `call` in `state` (0 for
    none): for a request, the child of the entry that served it."""
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(state, "sandbox.db"), uri=True,
                         timeout=60)
    try:
        row = db.execute("SELECT pid FROM journal WHERE call = ? ORDER BY seq DESC LIMIT 1",
                         (call,)).fetchone()
    finally:
        db.close()
    return row[0] if row else 0


def wait_for_end(pid):
    """Returns once process `pid` (no child of the test's) has ended: its
    process descriptor polls readable then."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return
    try:
        watch = select.poll()
        watch.register(fd, select.POLLIN)
        watch.poll()
    finally:
        os.close(fd)


class Hold:
    """A point where a planned call waits for the test ({"hold": hold.path} in
    a fault's answer): reached() returns once a call is held there, release()
    lets it go. The fifo lives in a folder of its own, outside any state, and
    close() lets go a call held now or one that comes while it ends."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="velt_hold_")
        self.path = os.path.join(self.folder, "hold")
        os.mkfifo(self.path, 0o600)
        self._writer = None

    def reached(self):
        # Opening a fifo for writing waits for its reader: the held call.
        if self._writer is None:
            self._writer = os.open(self.path, os.O_WRONLY)

    def release(self):
        if self._writer is not None:
            os.close(self._writer)
            self._writer = None

    def close(self):
        if not os.path.exists(self.folder):
            return
        if self._writer is None:
            self._writer = os.open(self.path, os.O_RDWR | os.O_NONBLOCK)
        os.unlink(self.path)
        self.release()
        os.rmdir(self.folder)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Appliance:
    """Starts tools/run.sh on a fresh state; stop() ends it and removes the state."""

    def __init__(self, password="e2e-Secret-1", upload_limit=None, journal=True, run_args=(),
                 umask=None, descriptors=None):
        self.password = password
        self.state = tempfile.mkdtemp(prefix="velt_e2e_")
        self.ready_file = os.path.join(self.state, "ready")
        self.output = open(os.path.join(self.state, "run.out"), "w+")
        # A free port can be taken by a parallel test before lighttpd binds it;
        # then run.sh ends at once and another port is tried.
        for attempt in range(3):
            self.port = free_port()
            args = [os.path.join(ROOT, "tools", "run.sh"), "--build", BUILD, "--state",
                    self.state, "--port", str(self.port), "--ready-file", self.ready_file]
            if upload_limit is not None:
                args += ["--upload-limit", str(upload_limit)]
            args += list(run_args)
            # Its own record of running appliances, so that the tools of a
            # developer (or of another test) never take this one for theirs.
            env = dict(os.environ, VELT_ADMIN_PASSWORD=password,
                       VELT_RUN_DIR=os.path.join(self.state, "running"))
            self.process = subprocess.Popen(
                args, env=env, stdout=self.output, stderr=subprocess.STDOUT,
                start_new_session=True, preexec_fn=self._limits(umask, descriptors))
            deadline = time.monotonic() + 30
            while not os.path.exists(self.ready_file) and self.process.poll() is None:
                if time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            if os.path.exists(self.ready_file):
                break
            if self.process.poll() is None or "Address already in use" not in self.error_log():
                break
        if not os.path.exists(self.ready_file):
            self.output.seek(0)
            log = self.output.read()
            self.stop()
            raise RuntimeError("the appliance did not start:\n" + log)
        with open(self.ready_file) as f:
            self.url = f.read().strip()
        if journal:  # tests read the platform calls; a new state does not record them
            try:
                self.ctl("journal", "--on")
            except Exception:
                self.stop()
                raise

    @staticmethod
    def _limits(umask, descriptors):
        """What the run script starts with: a umask, and a descriptor limit
        (soft and hard) that the appliance's connection limits follow."""
        if umask is None and descriptors is None:
            return None

        def apply():
            if umask is not None:
                os.umask(umask)
            if descriptors is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, descriptors))
        return apply

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.output.close()
        # An export still at work would write into a state that is going: its
        # folder goes with it only once it has ended.
        for pid in export_workers(self.state):
            wait_for_end(pid)
        remove_export_folders(self.state)
        shutil.rmtree(self.state, ignore_errors=True)

    def run_output(self):
        with open(os.path.join(self.state, "run.out")) as f:
            return f.read()

    def error_log(self):
        try:
            with open(os.path.join(self.state, "lighttpd-error.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    # --- HTTP -------------------------------------------------------------

    def request(self, query=None, body=None, content_type=None, auth=("admin", None),
                http_method=None, path="/webapi/entry", timeout=60, headers=None):
        """Sends one request; auth is (user, password) with None for the admin's, or None;
        `headers` are added as they are."""
        url = self.url.rstrip("/") + path
        if query:
            url += "?" + (query if isinstance(query, str) else urllib.parse.urlencode(query))
        req = urllib.request.Request(url, data=body, method=http_method)
        if content_type:
            req.add_header("Content-Type", content_type)
        for name, value in (headers or {}).items():
            req.add_header(name, value)
        if auth is not None:
            user, password = auth
            token = "%s:%s" % (user, self.password if password is None else password)
            req.add_header("Authorization", "Basic " + base64.b64encode(token.encode()).decode())
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return Reply(r.status, r.headers, r.read())
        except urllib.error.HTTPError as e:
            return Reply(e.code, e.headers, e.read())

    def call(self, api, version, method, params=None, auth=("admin", None)):
        """Calls a method the way the admin page does: names in the query, every
        parameter as JSON text in an urlencoded body."""
        query = {"api": api, "version": version, "method": method}
        form = {k: json.dumps(v) for k, v in (params or {}).items()}
        return self.request(query, urllib.parse.urlencode(form).encode(),
                            "application/x-www-form-urlencoded", auth)

    def upload(self, file_name, data, fields=None):
        """Restore upload as a browser form sends it."""
        all_fields = {"api": RESTORE_API, "version": "1", "method": "upload"}
        all_fields.update(fields or {})
        content_type, body = multipart(all_fields, "cfx_file", file_name, data)
        return self.request(None, body, content_type)

    # --- sandboxctl ---------------------------------------------------------

    def ctl(self, *args, input=None, check=True):
        env = dict(os.environ, VELT_SANDBOX_STATE=self.state)
        done = subprocess.run([os.path.join(BUILD, "bin", "sandboxctl"), *args], env=env,
                              input=input, capture_output=True, text=True, timeout=60)
        if check and done.returncode != 0:
            raise AssertionError("sandboxctl %s failed: %s%s" % (args, done.stdout, done.stderr))
        return done

    def upload_folder_entries(self):
        top = os.path.join(self.state, "uploads")
        found = []
        for dirpath, dirnames, filenames in os.walk(top):
            found += [os.path.join(dirpath, n) for n in dirnames + filenames]
        return found


if __name__ == "__main__":
    # `appliance.py --remove-export-folders STATE`: the same clean-up for the
    # browser tests' appliances.
    import sys
    if len(sys.argv) != 3 or sys.argv[1] != "--remove-export-folders":
        sys.exit("usage: appliance.py --remove-export-folders STATE")
    remove_export_folders(sys.argv[2])
