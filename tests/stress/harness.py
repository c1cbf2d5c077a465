"""What the stress, fault and security tests share: the end-to-end appliance
harness of tests/e2e, and direct looks at the appliance's state database."""

import json
import os
import sqlite3
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

from appliance import (BACKUP_API, BUILD, RESTORE_API, ROOT, Appliance,  # noqa: E402,F401
                       Hold, Reply, last_caller, multipart, wait_for_end)

GATE_CODES = {4407, 4408, 4409, 4431}


def database(app, writable=False):
    """A connection to the appliance's state database (read-only unless asked)."""
    path = os.path.join(app.state, "sandbox.db")
    mode = "rw" if writable else "ro"
    return sqlite3.connect("file:%s?mode=%s" % (path, mode), uri=True, timeout=60)


def records(app, prefix=""):
    """Task records by id: {"pid", "finished", "props"} with the properties decoded."""
    found = {}
    with database(app) as db:
        for task_id, pid, finished in db.execute(
                "SELECT id, create_pid, finished FROM task WHERE id LIKE ?", (prefix + "%",)):
            found[task_id] = {"pid": pid, "finished": bool(finished), "props": {}}
        for task_id, name, value in db.execute(
                "SELECT task_id, name, value FROM task_property WHERE task_id LIKE ?",
                (prefix + "%",)):
            if task_id in found:
                found[task_id]["props"][name] = json.loads(value)
    return found


def download(app, task_id):
    """Downloads a finished export and waits for its task to go: the download
    ends the task after its reply is out, so a look at the records straight
    after the reply could still catch it; once the request's child (the
    journal's caller of the download) has ended, the task is gone."""
    reply = app.call(BACKUP_API, 1, "download", {"task_id": task_id})
    if reply.status != 200:
        raise AssertionError("download failed: %r" % (reply,))
    child = last_caller(app.state, "APIDownload::Output")
    if child <= 0:
        raise AssertionError("the download is not in the journal (is it on?)")
    wait_for_end(child)
    if task_id in records(app, task_id):
        raise AssertionError("a downloaded export kept its task: %s" % task_id)
    return reply


def put_record(app, task_id, props, finished=True, pid=0):
    """Writes a task record as a tampering process with access to the state would."""
    with database(app, writable=True) as db:
        db.execute("DELETE FROM task WHERE id = ?", (task_id,))
        db.execute("INSERT INTO task(id, owner, create_pid, finished) VALUES(?, ?, ?, ?)",
                   (task_id, "@administrators", pid, int(finished)))
        for name, value in props.items():
            db.execute("INSERT INTO task_property(task_id, name, value) VALUES(?, ?, ?)",
                       (task_id, name, json.dumps(value)))


def ok(test, reply):
    test.assertEqual(reply.status, 200, reply)
    test.assertIs(reply.json and reply.json.get("success"), True, reply)
    return reply.json["data"]


def poll(call, seconds=60, pause=0.05):
    """Calls `call` until its reply is final: an error, or success with finish true."""
    deadline = time.monotonic() + seconds
    while True:
        reply = call()
        if reply.code is not None or (reply.json and reply.json.get("data", {}).get("finish")):
            return reply
        if time.monotonic() > deadline:
            raise AssertionError("never finished: %r" % (reply,))
        time.sleep(pause)


def config(app):
    """The system configuration as JSON."""
    return json.loads(app.ctl("config", "show").stdout)


def ours(app, pid):
    """True when `pid` is a live process of this appliance (its state in the
    environment), so that a test never signals a process that reused the id."""
    try:
        with open("/proc/%d/environ" % pid, "rb") as f:
            env = f.read().split(b"\0")
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z" and ("VELT_SANDBOX_STATE=" + app.state).encode() in env


def private_volume(test):
    """A fresh /volumeN folder for this test's export folders, removed at the end;
    skips the test where the root folder cannot be written."""
    import random
    import shutil
    for _ in range(20):
        path = "/volume%d" % random.randint(100000, 999999)
        try:
            os.mkdir(path, 0o755)
        except FileExistsError:
            continue
        except OSError as e:
            test.skipTest("cannot make a volume folder in /: %s" % e)
        test.addCleanup(shutil.rmtree, path, True)
        return path
    test.skipTest("no free /volumeN name")


def use_volume(app, volume):
    """Makes every export of `app` put its folder on `volume`."""
    app.ctl("fault", "add", "TempManager::maxVolume", json.dumps({"out": {"path": volume}}), "0")


def gone(app, task_id, seconds=60):
    """Polls backup status until the record is gone (the download's clean-up ends
    after the response); returns the last reply."""
    deadline = time.monotonic() + seconds
    while True:
        reply = app.call(BACKUP_API, 1, "status", {"task_id": task_id})
        if reply.code is not None or time.monotonic() > deadline:
            return reply
        time.sleep(0.05)
