"""The entry's template started as lighttpd starts its SCGI backend (the
listening socket as standard input), and requests sent to it as lighttpd
sends them."""

import os
import socket
import subprocess
import time

from appliance import BUILD

ENTRY = os.path.join(BUILD, "bin", "velt-entry")
MODULE = os.path.join(BUILD, "lib", "libwebapi-VELT-Backup-Config.so")


def wait_for(condition, seconds=20, pause=0.02):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(pause)
    return True


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def zombie(pid):
    """True when `pid` has ended (reaped or not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def scgi_head(variables):
    """The netstring of `variables`, CONTENT_LENGTH first as lighttpd sends it."""
    pairs = sorted(variables.items(), key=lambda item: item[0] != "CONTENT_LENGTH")
    content = b"".join(b"%s\0%s\0" % (k.encode(), v.encode()) for k, v in pairs)
    return b"%d:%s," % (len(content), content)


def split_answer(answer):
    """(status, headers text, body) of a CGI answer."""
    head, _, body = answer.partition(b"\r\n\r\n")
    first = head.split(b"\r\n")[0]
    status = int(first.split()[1]) if first.startswith(b"Status: ") else None
    return status, head.decode(errors="replace"), body


class Template:
    """velt-entry --serve on a socket of its own in `folder`: `process` is the
    one started (the keeper), which keeps the template proper (worker()); the
    template's spares and the request processes they become are the keeper's
    children too."""

    def __init__(self, folder, preexec_fn=None, **env):
        self.socket = os.path.join(folder, "entry.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(self.socket)
        listener.listen(64)
        self.errors = open(os.path.join(folder, "template.err"), "w+")
        full = dict(os.environ, VELT_MODULE=MODULE)
        full.update(env)
        try:
            self.process = subprocess.Popen(
                [ENTRY, "--serve"], env=full, stdin=listener.fileno(),
                stdout=subprocess.DEVNULL, stderr=self.errors, preexec_fn=preexec_fn)
        finally:
            listener.close()  # the template's alone, as lighttpd leaves it

    def worker(self):
        """The template proper, the child that the started process keeps."""
        found = []
        if not wait_for(lambda: found.extend(p for p in children(self.process.pid)
                                             if not zombie(p) and comm(p) == "velt-template")
                        or found):
            raise AssertionError("no template under " + str(self.process.pid))
        return found[0]

    def requests(self):
        """The request processes (not the spares)."""
        return self.kind("velt-entry")

    def spares(self):
        return self.kind("velt-spare")

    def kind(self, name):
        return [p for p in children(self.process.pid) if not zombie(p) and comm(p) == name]

    def log(self):
        self.errors.seek(0)
        return self.errors.read()

    def connect(self, variables, body=b"", content_length=None):
        """Sends one request (a body shorter than `content_length` leaves the
        rest to come); returns the connection, to read the answer from."""
        conn = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        conn.settimeout(60)
        conn.connect(self.socket)
        length = len(body) if content_length is None else content_length
        conn.sendall(scgi_head(dict(variables, CONTENT_LENGTH=str(length), SCGI="1")) + body)
        return conn

    def request(self, variables, body=b""):
        """One request; returns the whole answer, read to the end of the stream."""
        with self.connect(variables, body) as conn:
            return read_to_end(conn)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=10)
        self.errors.close()


def read_to_end(conn):
    parts = []
    while True:
        part = conn.recv(1 << 16)
        if not part:
            return b"".join(parts)
        parts.append(part)
