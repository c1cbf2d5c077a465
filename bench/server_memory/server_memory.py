#!/usr/bin/env python3
"""How much lighttpd's resident memory grows per request, by what serves it:
a static file (the baseline), a CGI program whose reply ends as it exits, one
that exits a moment after its reply has ended (lighttpd's mod_cgi loses a few
bytes for each of those), and the appliance's own API call, which lighttpd
passes to the entry's backend over SCGI. One connection per request, loopback
only, every loop bounded in count.

usage: bench/server_memory/server_memory.py [--build DIR] [--requests N]
"""

import argparse
import base64
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.dont_write_bytecode = True  # no __pycache__ in the checkout

REPLY = "printf 'Content-Type: text/plain\\r\\n\\r\\nok\\n'"
SCRIPTS = {
    "ends.sh": "#!/bin/sh\n%s\n" % REPLY,
    # The reply ends when standard output closes; the process lives on briefly.
    "outlives.sh": "#!/bin/sh\n%s\nexec >&-\nsleep 0.01\n" % REPLY,
}


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


def growth(pid, port, path, requests, auth=None):
    """Bytes of resident memory gained per request over `requests`, after as
    many again to warm up."""
    head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" % path
    if auth:
        head += "Authorization: Basic %s\r\n" % auth
    data = (head + "\r\n").encode()

    def run(n):
        for _ in range(n):
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(data)
                first = s.recv(65536)
                if not first.startswith(b"HTTP/1.1 200"):
                    raise RuntimeError("%s answered %r" % (path, first[:80]))
                while s.recv(65536):
                    pass

    run(min(requests, 2000))
    before = rss_kib(pid)
    started = time.monotonic()
    run(requests)
    seconds = time.monotonic() - started
    return (rss_kib(pid) - before) * 1024.0 / requests, requests / seconds


def server_pid(state):
    conf = os.path.join(state, "lighttpd.conf").encode()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    args = f.read().split(b"\0")
            except OSError:
                continue
            if conf in args and b"-D" in args:
                return int(entry)
    raise RuntimeError("no lighttpd for " + state)


def line(label, per_request, rate, base):
    ratio = "ratio %6.1f" % (per_request / base) if base > 0.5 else "ratio n/a (baseline below 0.5 B)"
    print("  %-44s %7.1f B/request  %6.0f requests/s   %s" % (label, per_request, rate, ratio))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--requests", type=int, default=20000)
    args = parser.parse_args()
    os.environ["VELT_BUILD_DIR"] = os.path.abspath(args.build)
    import appliance  # after VELT_BUILD_DIR is set

    lighttpd = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
    work = tempfile.mkdtemp(prefix="velt_bench_memory_")
    server = None
    try:
        with open(os.path.join(work, "index.html"), "w") as f:
            f.write("ok\n")
        for name, text in SCRIPTS.items():
            path = os.path.join(work, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        port = appliance.free_port()
        conf = os.path.join(work, "lighttpd.conf")
        with open(conf, "w") as f:
            f.write('server.modules = ( "mod_cgi" )\nserver.document-root = "%s"\n'
                    'server.bind = "127.0.0.1"\nserver.port = %d\n'
                    'server.errorlog = "%s/error.log"\ncgi.assign = ( ".sh" => "" )\n'
                    % (work, port, work))
        server = subprocess.Popen([lighttpd, "-D", "-f", conf])
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    raise RuntimeError("lighttpd did not start")
                time.sleep(0.05)

        n = args.requests
        print("lighttpd resident memory per request (%s), %d requests each after a warm-up, "
              "one connection a request" % (subprocess.run([lighttpd, "-v"], capture_output=True,
                                                            text=True).stdout.split()[0], n))
        base, rate = growth(server.pid, port, "/index.html", n)
        print(" a six-line configuration:")
        line("static file (baseline)", base, rate, base)
        for name, label in (("ends.sh", "CGI, reply ends as it exits"),
                            ("outlives.sh", "CGI, exits after its reply ended")):
            per, rate = growth(server.pid, port, "/" + name, n)
            line(label, per, rate, base)
        server.terminate()
        server.wait(timeout=10)
        server = None

        app = appliance.Appliance(journal=False)
        try:
            pid = server_pid(app.state)
            auth = base64.b64encode(("admin:" + app.password).encode()).decode()
            print(" the appliance (tools/run.sh):")
            base, rate = growth(pid, app.port, "/", n, auth)
            line("admin page (baseline)", base, rate, base)
            per, rate = growth(pid, app.port,
                               "/webapi/entry?api=VELT.Backup.Config.Backup&version=1&method=list",
                               n, auth)
            line("API call through the entry (SCGI)", per, rate, base)
        finally:
            app.stop()
    finally:
        if server is not None:
            server.kill()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
