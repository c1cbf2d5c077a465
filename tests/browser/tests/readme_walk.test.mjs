// The README's curl walk, read from README.md itself and run with bash against
// `./dev run`, as a new user would: it must work, keep every download, and stop
// with a clear message on a failure. Also `./dev run` on a port already taken.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { BUILD, ROOT } from "../lib/appliance.mjs";

// The setup block and the two walks that follow "Set these once in the shell".
function readmeWalk() {
  const text = readFileSync(join(ROOT, "README.md"), "utf8");
  const from = text.indexOf("Set these once in the shell");
  assert.ok(from > 0, "README.md has the walk's setup");
  const blocks = [...text.slice(from).matchAll(/```sh\n([\s\S]*?)```/g)].map((m) => m[1]);
  assert.ok(blocks.length >= 3, "README.md has the setup, backup and restore blocks");
  return { setup: blocks[0], backup: blocks[1], restore: blocks[2] };
}

// The setup as the README tells the reader to adapt it: the printed password
// and, with --port, the address.
function adapted(setup, password, url) {
  const pw = "PW='the-printed-password'";
  const address = "http://127.0.0.1:8080/";
  assert.ok(setup.includes(pw) && setup.includes(address), "the setup names the password and address to change");
  return setup.replace(pw, `PW='${password}'`).replace(address, url);
}

// The setup run in the checkout, as the README says, then the walk in `dir`.
function inCheckout(setup, dir, walk) {
  assert.match(setup, /^V=\$PWD\b/m, "the setup names the checkout as the folder it runs in");
  return `cd '${ROOT}'\n${setup}\ncd '${dir}'\n${walk}`;
}

function bash(script, cwd) {
  return new Promise((ok) => {
    execFile("bash", ["-c", script], { cwd, timeout: 120_000 }, (err, stdout, stderr) =>
      ok({ code: err ? (err.code ?? 1) : 0, stdout, stderr }),
    );
  });
}

async function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

// `./dev run` with documented options only; resolves once it is ready, or to
// its exit when it ends first.
function devRun(args, password) {
  const state = args[args.indexOf("--state") + 1];
  const child = spawn(join(ROOT, "dev"), ["run", "--build", BUILD, ...args], {
    cwd: ROOT,
    // Its record of a running appliance stays beside its state, in the test's folder.
    env: { ...process.env, VELT_ADMIN_PASSWORD: password, VELT_RUN_DIR: `${state}-running` },
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  const run = { child, stdout: "", stderr: "", exit: null };
  child.stdout.on("data", (d) => (run.stdout += d));
  child.stderr.on("data", (d) => (run.stderr += d));
  run.ended = new Promise((ok) =>
    child.on("exit", (code, signal) => {
      run.exit = { code, signal };
      ok(run.exit);
    }),
  );
  run.stop = async () => {
    if (run.exit === null) {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {
        /* gone already */
      }
      await run.ended;
    }
  };
  return run;
}

async function waitReady(run, readyFile) {
  const end = Date.now() + 180_000;
  while (Date.now() < end && run.exit === null) {
    if (existsSync(readyFile) && readFileSync(readyFile, "utf8").trim()) return readFileSync(readyFile, "utf8").trim();
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`./dev run did not get ready: ${JSON.stringify(run.exit)}\n${run.stdout}\n${run.stderr}`);
}

const backups = (dir) => readdirSync(dir).filter((n) => /^backup-.*\.cfx$/.test(n));

describe("the README walk against ./dev run", { timeout: 400_000 }, () => {
  const password = `walk-${process.pid}-${Date.now()}`;
  let work;
  let state;
  let port;
  let url;
  let server;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "velt-walk-"));
    state = join(work, "state");
    port = await freePort();
    const readyFile = join(work, "ready");
    server = devRun(["--port", String(port), "--state", state, "--ready-file", readyFile], password);
    url = (await waitReady(server, readyFile)).replace(/\/?$/, "/");
  });

  after(async () => {
    await server?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  it("backs up twice on one day, keeps both files, restores the newest by its task id", async () => {
    const walk = readmeWalk();
    const dir = mkdtempSync(join(work, "walk-"));
    const setup = adapted(walk.setup, password, url);
    const result = await bash(inCheckout(setup, dir, `${walk.backup}\n${walk.backup}\n${walk.restore}`), dir);
    assert.equal(result.code, 0, `the walk ran through:\n${result.stdout}\n${result.stderr}`);
    const files = backups(dir);
    assert.equal(files.length, 2, `both downloads are kept: ${files}`);
    for (const name of files) {
      const head = readFileSync(join(dir, name)).subarray(0, 2);
      assert.deepEqual([...head], [0x1f, 0x8b], `${name} is the gzip backup file`);
    }
    assert.match(result.stdout, /restore confbkp_rst_\S+/);
    // The restore's final status came from polling the start's task id.
    assert.match(result.stdout, /"finish":true/);
    assert.equal(result.stderr, "");
  });

  it("stops with one line in words on a wrong password and keeps no file", async () => {
    const walk = readmeWalk();
    const dir = mkdtempSync(join(work, "wrong-"));
    const result = await bash(inCheckout(adapted(walk.setup, "not-the-password", url), dir, walk.backup), dir);
    assert.notEqual(result.code, 0);
    assert.equal(result.stderr, "list: the appliance refused the password for admin\n");
    assert.doesNotMatch(result.stdout, /export /);
    assert.deepEqual(backups(dir), []);
  });

  it("says that nothing answers when no appliance runs at the address", async () => {
    const walk = readmeWalk();
    const dir = mkdtempSync(join(work, "nothing-"));
    const nowhere = `http://127.0.0.1:${await freePort()}/`;
    const result = await bash(inCheckout(adapted(walk.setup, password, nowhere), dir, walk.backup), dir);
    assert.notEqual(result.code, 0);
    assert.equal(result.stderr, `list: nothing answers at ${nowhere}webapi/entry: is \`./dev run\` running?\n`);
    assert.deepEqual(backups(dir), []);
  });

  it("says that the request got no answer when something there closes it unanswered", async () => {
    const walk = readmeWalk();
    const dir = mkdtempSync(join(work, "closed-"));
    const closer = createServer((socket) => socket.destroy());
    await new Promise((ok) => closer.listen(0, "127.0.0.1", ok));
    try {
      const there = `http://127.0.0.1:${closer.address().port}/`;
      const result = await bash(inCheckout(adapted(walk.setup, password, there), dir, walk.backup), dir);
      assert.notEqual(result.code, 0);
      assert.match(result.stderr, /^list: the request got no answer \(curl's exit status (52|56): see man curl\)\n$/);
    } finally {
      await new Promise((ok) => closer.close(ok));
    }
  });

  it("stops when a download is refused, showing the refusal and keeping nothing", async () => {
    const walk = readmeWalk();
    const dir = mkdtempSync(join(work, "refused-"));
    // Someone else takes the one-time download first; the walk's own is then an error reply.
    const first = 'curl -sS -u "admin:$PW" -o /dev/null "$E?api=$B&version=1&method=download&task_id=$T"';
    assert.match(walk.backup, /F=\$\(mktemp/, "the walk makes its download file with mktemp");
    const walkTaken = walk.backup.replace(/F=\$\(mktemp/, `${first}\n  F=$(mktemp`);
    const result = await bash(inCheckout(adapted(walk.setup, password, url), dir, walkTaken), dir);
    assert.notEqual(result.code, 0, result.stdout);
    assert.match(result.stderr, /^download: code 4401: The operation failed\.\n$/m);
    assert.equal(result.stderr.split("\n").filter((l) => l.startsWith("download")).length, 1, result.stderr);
    assert.deepEqual(backups(dir), []);
  });

  // The restore walk on a file of its own as the newest: a refusal is told as
  // the admin page tells it at upload.
  const ctl = (...args) =>
    bash(`VELT_SANDBOX_STATE='${state}' '${join(BUILD, "bin", "sandboxctl")}' ${args.map((a) => `'${a}'`).join(" ")}`, work);
  async function restoreOf(dir, setup) {
    const walk = readmeWalk();
    return bash(inCheckout(setup ?? adapted(walk.setup, password, url), dir, walk.restore), dir);
  }

  it("says the page's meaning when the newest file is no backup file", async () => {
    const dir = mkdtempSync(join(work, "text-"));
    writeFileSync(join(dir, "backup-notes.cfx"), "a text file, not a backup\n");
    const result = await restoreOf(dir);
    assert.notEqual(result.code, 0);
    assert.equal(
      result.stderr,
      "upload: code 4401: The upload failed. The appliance could not open backup-notes.cfx as a backup file: " +
        "it is damaged, or not a backup file of this kind.\n",
    );
  });

  it("names both versions when the newest file is newer, and says format for a newer format", async () => {
    const walk = readmeWalk();
    const dir = mkdtempSync(join(work, "newer-"));
    const setup = adapted(walk.setup, password, url);
    const made = await bash(inCheckout(setup, dir, walk.backup), dir);
    assert.equal(made.code, 0, made.stderr);
    const [file] = backups(dir);
    const manifest = JSON.parse((await bash(`tar -xzOf '${file}' manifest.json`, dir)).stdout);

    const ours = JSON.parse((await ctl("config", "show", "settings")).stdout).version;
    assert.equal((await ctl("config", "set", "version", "1.0-1")).code, 0);
    try {
      const result = await restoreOf(dir, setup);
      assert.notEqual(result.code, 0);
      assert.equal(
        result.stderr,
        `upload: code 4429: The upload failed. ${file} comes from system version ${manifest.cfx_version}, ` +
          "newer than this appliance's 1.0-1, and cannot be restored here.\n",
      );
    } finally {
      assert.equal((await ctl("config", "set", "version", ours)).code, 0);
    }

    // The same file with a newer format, packed as docs/backup-format.md allows.
    const repack = [
      "mkdir unpacked",
      `tar -xzf '${file}' -C unpacked`,
      `sed -i 's/"format_version":${manifest.format_version}/"format_version":${manifest.format_version + 1}/' unpacked/manifest.json`,
      "tar -czf backup-zz-newer.cfx -C unpacked manifest.json services",
      "rm -r unpacked",
      "touch -d '+1 minute' backup-zz-newer.cfx",
    ].join(" && ");
    assert.equal((await bash(repack, dir)).code, 0);
    const result = await restoreOf(dir, setup);
    assert.notEqual(result.code, 0);
    assert.equal(
      result.stderr,
      `upload: code 4429: The upload failed. backup-zz-newer.cfx is in backup format ${manifest.format_version + 1}, ` +
        `newer than this appliance's format ${manifest.format_version}, and cannot be restored here.\n`,
    );
  });

  // A refusal shows what its code means: the entry's codes from the table in
  // docs/wire.md, the module's in the admin page's own words.
  const refusals = [
    {
      name: "a number out of range (the entry's code, HTTP 400)",
      call: `api $B 1 status -H 'Content-Type: application/json' --data '{"task_id": 1e999}'`,
      says: /^status: code 107: The request was malformed \(the number 1e999 in the JSON body is out of range\)\.$/,
    },
    {
      name: "a missing parameter (the module's code, HTTP 200)",
      call: "api $B 1 status",
      says: /^status: code 120: The request was refused: parameter "task_id" is missing\.$/,
    },
    {
      name: "another site's request (the entry's code, HTTP 403)",
      call: "api $B 1 list -H 'Sec-Fetch-Site: cross-site'",
      // No words of the page's for it: the table's.
      says: /^list: code 110: made for another site's page: Sec-Fetch-Site or Origin/,
    },
  ];
  for (const c of refusals) {
    it(`says what the code of ${c.name} means`, async () => {
      const walk = readmeWalk();
      const dir = mkdtempSync(join(work, "meaning-"));
      const result = await bash(inCheckout(adapted(walk.setup, password, url), dir, c.call), dir);
      assert.notEqual(result.code, 0, result.stdout);
      assert.match(result.stderr, /^[^\n]*\n$/, "one line");
      assert.match(result.stderr.trimEnd(), c.says);
      assert.equal(result.stdout, "");
    });
  }

  // A second ./dev run that cannot get its address: the port the first one
  // holds, or an address of no interface here (TEST-NET-1, off loopback).
  const unstartable = [
    { name: "the port in use", args: () => ["--port", String(port)], says: () => `port ${port} on 127.0.0.1 is in use by another program` },
    {
      name: "an address not of this machine",
      args: () => ["--host", "192.0.2.1", "--port", String(port)],
      says: () => "192.0.2.1 is not an address of this machine",
    },
  ];
  for (const c of unstartable) {
    it(`./dev run on ${c.name} says so and ends non-zero without the ready banner`, async () => {
      const second = devRun([...c.args(), "--state", join(work, `state-${c.name.replace(/\W/g, "-")}`)], "x");
      const { code } = await Promise.race([
        second.ended,
        new Promise((_, fail) => setTimeout(() => fail(new Error("the second ./dev run did not end")), 120_000)),
      ]).catch(async (err) => {
        await second.stop();
        throw err;
      });
      assert.notEqual(code, 0);
      assert.match(second.stderr, /the sandbox appliance did not start/);
      assert.ok(second.stderr.includes(c.says()), second.stderr);
      assert.doesNotMatch(second.stdout, /sandbox appliance at|press Ctrl-C/);
      // The first appliance still answers.
      const probe = await bash(`curl -s -o /dev/null -w '%{http_code}' -u 'admin:${password}' ${url}`, work);
      assert.equal(probe.stdout, "200");
    });
  }
});
