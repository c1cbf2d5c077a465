// Starts the sandbox appliance the way `./dev run` does (tools/run.sh) on a
// fresh state folder and a free port, and drives its sandboxctl.
import { execFile, spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const run = promisify(execFile);

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../../..");
export const BUILD = process.env.VELT_BUILD_DIR ? resolve(process.env.VELT_BUILD_DIR) : join(ROOT, "build");
export const USER = "admin";

const READY_TIMEOUT_MS = 60_000;

async function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.unref();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

async function waitFor(predicate, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
}

// Starts an appliance; resolves once it answers. Call stop() when done.
// `runArgs` go to tools/run.sh as they are (e.g. ["--upload-limit", "65536"]).
export async function startAppliance({ password = `pw-${process.pid}-${Date.now()}`, runArgs = [] } = {}) {
  const state = mkdtempSync(join(tmpdir(), "velt-browser-"));
  const readyFile = join(state, "ready-url");
  const port = await freePort();
  const env = {
    ...process.env,
    VELT_ADMIN_PASSWORD: password,
    VELT_SANDBOX_STATE: state,
    VELT_BUILD_DIR: BUILD,
    // Its record of a running appliance stays in its own state folder.
    VELT_RUN_DIR: join(state, "running"),
  };
  const args = ["--port", String(port), "--state", state, "--build", BUILD, "--ready-file", readyFile, ...runArgs];
  const child = spawn(join(ROOT, "tools/run.sh"), args, { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  let exited = null;
  child.on("exit", (code, signal) => (exited = { code, signal }));

  const stop = async () => {
    if (exited === null) {
      try {
        process.kill(-child.pid, "SIGTERM");
      } catch {
        /* already gone */
      }
      await waitFor(() => exited !== null, 10_000, "the appliance to stop").catch(() => {
        try {
          process.kill(-child.pid, "SIGKILL");
        } catch {
          /* already gone */
        }
      });
    }
    // Exports a failed test left undownloaded would outlive the state in /tmp.
    await run("python3", [join(ROOT, "tests", "e2e", "appliance.py"), "--remove-export-folders", state]).catch(
      (e) => console.error(`removing the export folders of ${state}: ${e.message}`),
    );
    rmSync(state, { recursive: true, force: true });
  };

  try {
    await waitFor(() => exited !== null || existsSync(readyFile), READY_TIMEOUT_MS, "the appliance's ready file");
    if (exited !== null) throw new Error(`tools/run.sh ended early (${JSON.stringify(exited)}):\n${output}`);
    await waitFor(() => readFileSync(readyFile, "utf8").trim() !== "", 5_000, "the ready file's URL");
  } catch (err) {
    await stop();
    throw err;
  }
  const url = readFileSync(readyFile, "utf8").trim().replace(/\/?$/, "/");

  const sandboxctl = async (...argv) => {
    const { stdout } = await run(join(BUILD, "bin/sandboxctl"), argv, {
      env: { ...process.env, VELT_SANDBOX_STATE: state },
      timeout: 20_000,
    });
    return stdout;
  };
  // Tests read the platform calls; a new state does not record them.
  try {
    await sandboxctl("journal", "--on");
  } catch (err) {
    await stop();
    throw err;
  }

  // The web server's process (lighttpd, a child of tools/run.sh).
  const webServerPid = async () => {
    const { stdout } = await run("pgrep", ["-P", String(child.pid), "-x", "lighttpd"]);
    const pids = stdout.split("\n").filter(Boolean).map(Number);
    if (pids.length !== 1) throw new Error(`expected one lighttpd under ${child.pid}, found ${pids.length}`);
    return pids[0];
  };

  // The run script, which also restarts a server that ends or stops answering.
  const supervisorPid = child.pid;
  return { url, port, state, user: USER, password, sandboxctl, stop, webServerPid, supervisorPid, output: () => output };
}
