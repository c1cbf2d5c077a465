#!/usr/bin/env python3
"""HTTP benchmark of the sandbox appliance, on one lighttpd started through
tools/run.sh (loopback only, every loop bounded in count and time):

  1. status polls per second through the entry, beside a trivial CGI program
     that prints a fixed JSON reply and a static file of the same size, with
     one client and with 8 connections (wrk), interleaved, medians;
  2. download throughput through the entry (forked from its template, as
     lighttpd runs it), beside the same file served statically, at three
     sizes, with the entry's peak resident memory (one more download run
     directly under a wrapper, and the forked ones sampled) and what the web
     server holds of it (memory, temporary folder);
  3. time from restore "start" to its reply with an idle job queue;
  4. the web server's resident memory growth per request over 20,000 polls
     of the entry, beside a static file and the trivial CGI program, and the
     memory of the entry's backend (keeper, template) and of one request's
     process, beside the entry run directly;
  5. the cost of one entry process by how far a request gets, run directly
     and forked from the template (an SCGI request on its socket).

usage: bench/http/bench_http.py [--build DIR] [--users N] [--seconds S]
"""

import argparse
import re
import threading
import base64
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.dont_write_bytecode = True  # no __pycache__ in the checkout


class Client:
    """One keep-alive connection with basic authentication; reconnects when the
    server closes it."""

    def __init__(self, port, password):
        self.port = port
        self.auth = "Basic " + base64.b64encode(("admin:" + password).encode()).decode()
        self.conn = None

    def get(self, path, body=None, content_type=None):
        headers = {"Authorization": self.auth}
        if content_type:
            headers["Content-Type"] = content_type
        for attempt in (1, 2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
            try:
                self.conn.request("GET" if body is None else "POST", path, body=body,
                                  headers=headers)
                r = self.conn.getresponse()
                body = r.read()
                if r.getheader("Connection", "").lower() == "close":
                    self.close()
                return r.status, body
            except (http.client.HTTPException, ConnectionError):
                self.close()
                if attempt == 2:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


def entry(api, method, **params):
    query = {"api": api, "version": 1, "method": method}
    query.update({k: json.dumps(v) for k, v in params.items()})
    return "/webapi/entry?" + urllib.parse.urlencode(query)


def ok(status, body):
    reply = json.loads(body)
    if status != 200 or not reply.get("success"):
        raise RuntimeError("unexpected reply %d %r" % (status, body[:300]))
    return reply["data"]


def rate(client, path, seconds, limit):
    """Requests per second of GET `path`, at most `limit` requests or `seconds`."""
    client.get(path)  # warm up: page cache, first connection
    n = 0
    start = time.monotonic()
    while n < limit and time.monotonic() - start < seconds:
        status, _ = client.get(path)
        if status != 200:
            raise RuntimeError("%s answered %d" % (path, status))
        n += 1
    return n / (time.monotonic() - start), n


def export(client, backup_api):
    task = ok(*client.get(entry(backup_api, "start")))["task_id"]
    deadline = time.monotonic() + 300
    while not ok(*client.get(entry(backup_api, "status", task_id=task)))["finish"]:
        if time.monotonic() > deadline:
            raise RuntimeError("export did not finish")
        time.sleep(0.05)
    return task


def wrk(port, auth, path, threads, connections, seconds):
    """Requests per second of GET `path` with wrk; raises on any non-2xx answer."""
    done = subprocess.run(
        ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % max(1, round(seconds)),
         "-H", "Authorization: " + auth, "http://127.0.0.1:%d%s" % (port, path)],
        capture_output=True, text=True, timeout=seconds + 60)
    if done.returncode != 0 or "Non-2xx" in done.stdout or "Socket errors" in done.stdout:
        raise RuntimeError("wrk on %s: %s%s" % (path, done.stdout, done.stderr))
    return float(re.search(r"Requests/sec:\s+([0-9.]+)", done.stdout).group(1))


def curl_seconds(port, password, path):
    """Seconds curl takes to fetch `path` into /dev/null, and the bytes it got."""
    done = subprocess.run(
        ["curl", "-sS", "-u", "admin:" + password, "-o", "/dev/null", "-w",
         "%{http_code} %{size_download} %{time_total}", "http://127.0.0.1:%d%s" % (port, path)],
        capture_output=True, text=True, timeout=600, check=True)
    code, size, seconds = done.stdout.split()
    if code != "200":
        raise RuntimeError("%s answered %s" % (path, code))
    return float(seconds), int(size)


class ServerWatch:
    """Samples, while running, the web server's resident memory and the bytes
    in its temporary folder; keeps the largest of each."""

    def __init__(self, pid, folder):
        self.pid, self.folder = pid, folder
        self.rss_kib = self.tmp_bytes = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while not self.stop.is_set():
            try:
                with open("/proc/%d/status" % self.pid) as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            self.rss_kib = max(self.rss_kib, int(line.split()[1]))
                used = 0
                for name in os.listdir(self.folder):
                    try:
                        used += os.stat(os.path.join(self.folder, name)).st_size
                    except FileNotFoundError:
                        pass
                self.tmp_bytes = max(self.tmp_bytes, used)
            except FileNotFoundError:
                pass
            time.sleep(0.002)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


class ChildWatch:
    """Samples, while running, the peak resident memory (VmHWM) of every
    request process (a spare of the template once it has a connection, a
    child of the keeper); keeps the largest seen."""

    def __init__(self, keeper):
        self.keeper = keeper
        self.hwm_kib = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        children_file = "/proc/%d/task/%d/children" % (self.keeper, self.keeper)
        while not self.stop.is_set():
            try:
                with open(children_file) as f:
                    children = f.read().split()
            except OSError:
                children = []
            for child in children:
                try:
                    with open("/proc/%s/comm" % child) as f:
                        if f.read().strip() != "velt-entry":
                            continue
                    with open("/proc/%s/status" % child) as f:
                        for line in f:
                            if line.startswith("VmHWM:"):
                                self.hwm_kib = max(self.hwm_kib, int(line.split()[1]))
                except OSError:
                    pass
            time.sleep(0.001)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()


def backend_pids(server):
    """(keeper, template): the entry's backend that lighttpd (`server`) started,
    and the template it keeps (among the keeper's children, by its name)."""
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    argv = f.read().split(b"\0")
            except OSError:
                continue
            if parent == server and argv[1:2] == [b"--serve"]:
                keeper = int(name)
                with open("/proc/%d/task/%d/children" % (keeper, keeper)) as f:
                    for child in f.read().split():
                        with open("/proc/%s/comm" % child) as c:
                            if c.read().strip() == "velt-template":
                                return keeper, int(child)
    raise RuntimeError("no entry backend under lighttpd")


def memory_kib(pid):
    """(resident, proportional) memory of `pid` in KiB."""
    with open("/proc/%d/status" % pid) as f:
        rss = int([l for l in f if l.startswith("VmRSS:")][0].split()[1])
    with open("/proc/%d/smaps_rollup" % pid) as f:
        pss = int([l for l in f if l.startswith("Pss:")][0].split()[1])
    return rss, pss


def growth_per_request(client, server, path, count):
    """Bytes the web server's resident memory grows by per request of `path`,
    over `count` requests (after a warm-up)."""
    for _ in range(1000):
        client.get(path)
    before = memory_kib(server)[0]
    for _ in range(count):
        status, _ = client.get(path)
        if status != 200:
            raise RuntimeError("%s answered %d" % (path, status))
    return (memory_kib(server)[0] - before) * 1024 / count


def server_pid(parent):
    """The lighttpd process that run.sh (`parent`) started."""
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/comm" % name) as f:
                    comm = f.read().strip()
            except OSError:
                continue
            if int(fields[1]) == parent and comm == "lighttpd":
                return int(name)
    raise RuntimeError("no lighttpd under run.sh")


def cfx_path(app, task):
    """The export file of task `task`, from its record."""
    for line in app.ctl("tasks").stdout.splitlines():
        if line.startswith(task + " "):
            return json.loads(line[line.index("{"):])["cfx_path"]
    raise RuntimeError("no record of " + task)


def peaks_in(rss_file, count):
    """The first `count` peak-memory figures of the wrapper's file, waiting for
    the last ones: the wrapper writes after its entry exits, which may be just
    after the client has the whole response."""
    deadline = time.monotonic() + 30
    while True:
        try:
            with open(rss_file) as f:
                peaks = [int(line) for line in f if line.strip()]
        except FileNotFoundError:
            peaks = []
        if len(peaks) >= count or time.monotonic() > deadline:
            return peaks[:count]
        time.sleep(0.01)


def app_module(build):
    return os.path.join(build, "lib", "libwebapi-VELT-Backup-Config.so")


def ratio_line(label, entry_value, base_label, base_value, unit):
    print("  %-34s %9.1f %s   %-22s %9.1f %s   ratio %5.2f"
          % (label, entry_value, unit, base_label, base_value, unit, entry_value / base_value))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--users", type=int, default=200000,
                        help="users of the generated configuration for the download")
    parser.add_argument("--seconds", type=float, default=5.0, help="length of each rate loop")
    parser.add_argument("--repeat", type=int, default=5, help="downloads and restores timed")
    parser.add_argument("--runs", type=int, default=50, help="direct runs of each stage")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved runs of each rate")
    parser.add_argument("--sizes", default="3,256",
                        help="MiB of the synthetic download files, comma-separated")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    os.environ["VELT_BUILD_DIR"] = build

    import appliance  # after VELT_BUILD_DIR is set
    from appliance import BACKUP_API, RESTORE_API

    # Extra locations in the same lighttpd: the trivial CGI, the entry wrapped
    # to report its peak memory, and a static folder. run.sh fills in @STATE@
    # and the other names as it does in the rest of the configuration.
    work = os.path.join("/tmp", "velt_bench_http_%d" % os.getpid())
    os.makedirs(os.path.join(work, "static"))
    rss_file = os.path.join(work, "entry_rss")
    extra = """
server.modules += ( "mod_cgi" )
$HTTP["url"] == "/bench/fixed" {
  alias.url = ( "/bench/fixed" => "%(bin)s/bench_fixed_reply_cgi" )
  cgi.assign = ( "" => "" )
}
$HTTP["url"] == "/bench/entry-rss" {
  alias.url = ( "/bench/entry-rss" => "%(bin)s/bench_peak_rss_cgi" )
  cgi.assign = ( "" => "" )
  setenv.set-environment = (
    "VELT_SANDBOX_STATE"  => "@STATE@",
    "VELT_MODULE"         => "@MODULE@",
    "VELT_UPLOAD_LIMIT"   => "@UPLOAD_LIMIT@",
    "VELT_BENCH_ENTRY"    => "%(bin)s/velt-entry",
    "VELT_BENCH_RSS_FILE" => "%(rss)s",
    "PATH"                => "/usr/local/bin:/usr/bin:/bin",
  )
}
$HTTP["url"] =~ "^/bench/static/" {
  alias.url = ( "/bench/static/" => "%(static)s/" )
}
""" % {"bin": os.path.join(build, "bin"), "rss": rss_file,
       "static": os.path.join(work, "static")}
    os.environ["VELT_LIGHTTPD_EXTRA"] = extra

    app = appliance.Appliance(journal=False)  # as ./dev run has it
    client = Client(app.port, app.password)
    try:
        print("HTTP benchmark: lighttpd at %s, build %s" % (app.url, build))

        lighttpd = server_pid(app.process.pid)
        keeper, template = backend_pids(lighttpd)

        # 1. Status polls: the entry, the trivial CGI and a static file of the
        # same size, on the same server and login, interleaved, medians.
        task = export(client, BACKUP_API)
        status_path = entry(BACKUP_API, "status", task_id=task)
        status_reply = client.get(status_path)[1]
        with open(os.path.join(work, "static", "status.json"), "wb") as f:
            f.write(status_reply)
        targets = [("entry", status_path), ("trivial", "/bench/fixed"),
                   ("static", "/bench/static/status.json")]
        loads = [("one client (wrk -t1 -c1)", 1, 1), ("8 connections (wrk -t2 -c8)", 2, 8)]
        print("\nstatus polls per second (a %d-byte reply), median of %d interleaved runs of %.0f s"
              % (len(status_reply), args.rounds, args.seconds))
        if shutil.which("wrk") is None:
            print("  wrk is not installed (./dev installs it): skipped")
        else:
            for label, threads, connections in loads:
                got = {name: [] for name, _ in targets}
                for _ in range(args.rounds):
                    for name, path in targets:
                        got[name].append(wrk(app.port, client.auth, path, threads, connections,
                                             args.seconds))
                rates = {name: statistics.median(v) for name, v in got.items()}
                print(" ", label)
                ratio_line("backup status through the entry", rates["entry"],
                           "trivial CGI", rates["trivial"], "/s")
                ratio_line("", rates["entry"], "static file", rates["static"], "/s")

        # 4. Memory: the web server's growth per request, the backend's and a
        # request's own.
        polls = 20000
        with ChildWatch(keeper) as poll_watch:
            grown = growth_per_request(client, lighttpd, status_path, polls)
        grown_static = growth_per_request(client, lighttpd, "/bench/static/status.json", polls)
        grown_cgi = growth_per_request(client, lighttpd, "/bench/fixed", polls)
        print("\nweb server resident memory growth per request over %d requests" % polls)
        print("  %-34s %9.2f B    %-22s %9.2f B" % ("backup status through the entry", grown,
                                                   "static file", grown_static))
        print("  %-34s %9s      %-22s %9.2f B" % ("", "", "trivial CGI", grown_cgi))
        status, _ = client.get("/bench/entry-rss?" + status_path.split("?")[1])
        if status != 200:
            raise RuntimeError("status answered %d" % status)
        direct_peak = max(peaks_in(rss_file, 1))
        print("entry memory")
        for label, pid in (("backend: its keeper", keeper), ("backend: the template", template)):
            rss, pss = memory_kib(pid)
            print("  %-34s %9d KiB resident, %d KiB proportional" % (label, rss, pss))
        ratio_line("a status poll's process, peak", poll_watch.hwm_kib, "run directly, peak",
                   direct_peak, "KiB")

        # 3. Restore start with an idle queue (on the small sample configuration).
        status, cfx = client.get(entry(BACKUP_API, "download", task_id=task))
        if status != 200:
            raise RuntimeError("download answered %d" % status)
        starts = []
        for _ in range(args.repeat):
            up = app.upload("bench.cfx", cfx)
            cfx_id = up.json["data"]["cfx_id"]
            path = entry(RESTORE_API, "start", cfx_id=cfx_id,
                         category_or_service_ids=["all"], overwrite=True)
            t0 = time.monotonic()
            ok(*client.get(path))
            starts.append((time.monotonic() - t0) * 1000)
            deadline = time.monotonic() + 120
            while True:
                status, body = client.get(entry(RESTORE_API, "status", task_id=cfx_id))
                reply = json.loads(body)
                if not reply["success"] or reply["data"].get("finish"):
                    break
                if time.monotonic() > deadline:
                    raise RuntimeError("restore did not finish")
                time.sleep(0.05)
        print("\nrestore start to its reply, idle queue (%d runs)" % len(starts))
        print("  median %.1f ms, min %.1f ms, max %.1f ms"
              % (statistics.median(starts), min(starts), max(starts)))

        # 2. Download throughput on a generated configuration.
        app.ctl("config", "generate", "--users", str(args.users), "--groups",
                str(max(1, args.users // 10)), "--shares", str(max(1, args.users // 20)))
        app.ctl("config", "user", "add", "admin", "1024", "--admin")  # replaced with the users
        times, size, body = [], 0, b""
        with ChildWatch(keeper) as forked_watch:
            for _ in range(args.repeat):
                task = export(client, BACKUP_API)
                t0 = time.monotonic()
                status, body = client.get(entry(BACKUP_API, "download", task_id=task))
                times.append(time.monotonic() - t0)
                if status != 200:
                    raise RuntimeError("download answered %d" % status)
                size = len(body)
        # Once more run directly under the wrapper, for the exact peak of a process.
        task = export(client, BACKUP_API)
        status, _ = client.get(
            "/bench/entry-rss?" + entry(BACKUP_API, "download", task_id=task).split("?")[1])
        if status != 200:
            raise RuntimeError("download answered %d" % status)
        with open(os.path.join(work, "static", "backup.cfx"), "wb") as f:
            f.write(body)
        static_times = []
        for _ in range(args.repeat):
            t0 = time.monotonic()
            status, got = client.get("/bench/static/backup.cfx")
            static_times.append(time.monotonic() - t0)
            if status != 200 or got != body:
                raise RuntimeError("static download differs")
        rss_count = 2  # the status poll's above, and this one
        peaks = peaks_in(rss_file, rss_count)[1:]
        mib = size / (1 << 20)
        entry_speed = mib / statistics.median(times)
        static_speed = mib / statistics.median(static_times)
        print("\ndownload of a %.2f MiB backup file (%d users), median of %d"
              % (mib, args.users, len(times)))
        print("  through the entry:   %8.1f MiB/s  (%.1f ms)"
              % (entry_speed, 1000 * statistics.median(times)))
        print("  served statically:   %8.1f MiB/s  (%.1f ms)"
              % (static_speed, 1000 * statistics.median(static_times)))
        print("  ratio entry/static:  %8.2f" % (entry_speed / static_speed))
        print("  entry peak resident memory: %d KiB run directly; forked, sampled: max %d KiB"
              % (max(peaks), forked_watch.hwm_kib))

        # Downloads of files of set sizes: an export's file replaced by that
        # many bytes, through the entry (under the peak-memory wrapper) and
        # served statically, interleaved; meanwhile the web server's memory
        # and temporary folder are watched.
        tmp_folder = os.path.join(app.state, "lighttpd-tmp")
        block = os.urandom(1 << 20)
        print("\ndownloads of files of set sizes (curl into /dev/null), median of %d" % args.repeat)
        for mib in [int(x) for x in args.sizes.split(",") if x.strip()]:
            static_file = os.path.join(work, "static", "big.bin")
            with open(static_file, "wb") as f:
                for _ in range(mib):
                    f.write(block)
            os.sync()
            entry_times, static_times = [], []
            peaks_before = rss_count
            with ServerWatch(lighttpd, tmp_folder) as watch, ChildWatch(keeper) as forked_watch:
                # The last round runs the entry directly under the wrapper, for
                # the exact peak of a process; it is not timed.
                for round_number in range(args.repeat + 1):
                    direct = round_number == args.repeat
                    task = export(client, BACKUP_API)
                    shutil.copyfile(static_file, cfx_path(app, task))
                    os.sync()  # no write-back of the fresh copy during the timed download
                    path = entry(BACKUP_API, "download", task_id=task)
                    if direct:
                        path = "/bench/entry-rss?" + path.split("?")[1]
                    seconds, got = curl_seconds(app.port, app.password, path)
                    if got != mib << 20:
                        raise RuntimeError("the entry sent %d bytes of %d" % (got, mib << 20))
                    if direct:
                        rss_count += 1
                        continue
                    entry_times.append(seconds)
                    seconds, got = curl_seconds(app.port, app.password, "/bench/static/big.bin")
                    static_times.append(seconds)
            peaks = peaks_in(rss_file, rss_count)[peaks_before:]
            os.unlink(static_file)
            print("  %d MiB" % mib)
            ratio_line("through the entry", mib / statistics.median(entry_times),
                       "served statically", mib / statistics.median(static_times), "MiB/s")
            print("    entry peak resident memory %d KiB run directly, forked max %d KiB (sampled);"
                  " web server resident memory max %d KiB, its temporary folder max %d KiB"
                  % (max(peaks), forked_watch.hwm_kib, watch.rss_kib, watch.tmp_bytes // 1024))

        # The same file uploaded: streamed to disk, then opened as a restore session.
        content_type, form = appliance.multipart({}, "cfx_file", "bench.cfx", body)
        upload_path = "/bench/entry-rss?" + urllib.parse.urlencode(
            {"api": RESTORE_API, "version": 1, "method": "upload"})
        upload_times = []
        for _ in range(args.repeat):
            t0 = time.monotonic()
            cfx_id = ok(*client.get(upload_path, form, content_type))["cfx_id"]
            upload_times.append(time.monotonic() - t0)
            ok(*client.get(entry(RESTORE_API, "delete", cfx_id=cfx_id)))
        # Only the entry's part: the gate refuses at once, after the entry has
        # streamed the file to disk.
        app.ctl("fault", "add", "System::canRestore", '{"result": false, "out": {"action": 1}}',
                str(args.repeat))
        refused_times = []
        for _ in range(args.repeat):
            t0 = time.monotonic()
            status, reply = client.get(upload_path, form, content_type)
            refused_times.append(time.monotonic() - t0)
            if json.loads(reply)["error"]["code"] != 4409:
                raise RuntimeError("unexpected upload reply %r" % reply[:200])
        all_peaks = peaks_in(rss_file, rss_count + 2 * args.repeat)[rss_count:]
        opened, streamed = all_peaks[:args.repeat], all_peaks[args.repeat:]
        print("\nupload of the same file, median of %d" % len(upload_times))
        print("  opened as a restore session: %7.1f ms, entry peak memory max %d KiB"
              % (1000 * statistics.median(upload_times), max(opened)))
        print("  only streamed to disk:       %7.1f ms, entry peak memory max %d KiB"
              % (1000 * statistics.median(refused_times), max(streamed)))

        # The content listing as the page asks for it (version 2, with the
        # shared folders) on a session of the same file: the whole call through
        # lighttpd and a child forked from the template.
        upload = "/webapi/entry?" + urllib.parse.urlencode(
            {"api": RESTORE_API, "version": 1, "method": "upload"})
        cfx_id = ok(*client.get(upload, form, content_type))["cfx_id"]
        listing = "/webapi/entry?" + urllib.parse.urlencode(
            {"api": RESTORE_API, "version": 2, "method": "list", "cfx_id": json.dumps(cfx_id),
             "is_show_shared_folder": "true"})
        ok(*client.get(listing))  # the first call plans what changed since the upload
        list_times, list_bytes = [], 0
        for _ in range(args.repeat):
            t0 = time.monotonic()
            status, reply = client.get(listing)
            list_times.append(time.monotonic() - t0)
            ok(status, reply)
            list_bytes = len(reply)
        ok(*client.get(entry(RESTORE_API, "delete", cfx_id=cfx_id)))
        print("\ncontent listing v2 with the shared folders, whole call over HTTP, median of %d"
              % len(list_times))
        print("  %.1f ms (min %.1f, max %.1f), reply %.2f MiB"
              % (1000 * statistics.median(list_times), 1000 * min(list_times),
                 1000 * max(list_times), list_bytes / (1 << 20)))

        # 5. Where an entry process spends its time, no HTTP: run directly, and
        # forked from the template for one SCGI request on its socket.
        from entry_backend import read_to_end, scgi_head
        import socket as sockets
        print("\none process, no HTTP (mean of %d runs)" % args.runs)
        bin_dir = os.path.join(build, "bin")
        base = dict(os.environ, VELT_SANDBOX_STATE=app.state, REQUEST_METHOD="GET")
        stages = [
            ("trivial CGI program", "bench_fixed_reply_cgi", {}),
            ("entry, refused before any work (PUT)", "velt-entry", {"REQUEST_METHOD": "PUT"}),
            ("entry, + login check (not an administrator)", "velt-entry",
             {"REMOTE_USER": "nobody"}),
            ("entry, + module loaded, unknown api", "velt-entry",
             {"REMOTE_USER": "admin", "QUERY_STRING": "api=X&version=1&method=list"}),
            ("entry, + backup status handled", "velt-entry",
             {"REMOTE_USER": "admin",
              "QUERY_STRING": urllib.parse.urlencode(
                  {"api": BACKUP_API, "version": 1, "method": "status", "task_id": "none"})}),
        ]
        socket_path = os.path.join(app.state, "entry.sock-0")
        scgi_base = {"VELT_SANDBOX_STATE": app.state, "VELT_MODULE": app_module(build),
                     "REQUEST_METHOD": "GET", "QUERY_STRING": "", "PATH": "/usr/bin:/bin"}

        def forked(env):
            with sockets.socket(sockets.AF_UNIX, sockets.SOCK_STREAM) as conn:
                conn.connect(socket_path)
                conn.sendall(scgi_head(dict(scgi_base, CONTENT_LENGTH="0", SCGI="1", **env)))
                if not read_to_end(conn).startswith(b"Status: "):
                    raise RuntimeError("no answer from the template")

        def direct(program, env):
            subprocess.run([os.path.join(bin_dir, program)], env=dict(base, **env),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

        runs = []
        for label, program, env in stages:
            runs.append(((label, "direct"), lambda p=program, e=env: direct(p, e)))
            if program == "velt-entry":
                runs.append(((label, "forked"), lambda e=env: forked(e)))
        # Interleaved, so that a noisy neighbour spreads over every stage alike.
        totals = [0.0] * len(runs)
        for _ in range(args.runs):
            for i, (_, run) in enumerate(runs):
                t0 = time.perf_counter()
                run()
                totals[i] += time.perf_counter() - t0
        ms = {key: 1000 * total / args.runs for (key, _), total in zip(runs, totals)}
        print("  %-46s %9s %9s   %9s %9s" % ("stage the request reaches", "direct", "added",
                                             "forked", "added"))
        previous = {}
        for label, program, _ in stages:
            row = "  %-46s" % label
            for way in ("direct", "forked") if program == "velt-entry" else ("direct",):
                here = ms[(label, way)]
                added = "" if way not in previous else "%+8.2f" % (here - previous[way])
                row += " %6.2f ms %9s  " % (here, added)
                previous[way] = here
            if program != "velt-entry":
                previous["forked"] = previous["direct"]
            print(row.rstrip())
    except Exception:
        print("\nserver log (tail):\n" + app.error_log()[-3000:], file=sys.stderr)
        print("task records:\n" + app.ctl("tasks", check=False).stdout[-2000:], file=sys.stderr)
        raise
    finally:
        client.close()
        app.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
