// A restore that can be undone and is seen when the appliance stops: the
// confirmation backs up the configuration it replaces first (the outcome names
// the file), and a status poll that gets no answer is shown as such.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { basename, join } from "node:path";
import { describe, it } from "node:test";

import { applianceFixture, DESKTOP, PHONE } from "../lib/fixture.mjs";
import { uploadThroughPage } from "../lib/page_helpers.mjs";

// The network document inside a backup file, as text.
function networkDocument(file) {
  const entries = execFileSync("tar", ["-tzf", file], { encoding: "utf8" }).split("\n").filter(Boolean);
  const member = entries.find((e) => /network/.test(e));
  assert.ok(member, `the backup holds a network document: ${entries}`);
  return execFileSync("tar", ["-xzOf", file, member], { encoding: "utf8" });
}

describe("a restore with a way back", { timeout: 300_000 }, () => {
  const f = applianceFixture({ backup: true });
  const ctl = (...args) => f.appliance.sandboxctl(...args);
  const rename = (hostname) =>
    ctl("config", "set-service", "network", JSON.stringify({ ...f.configAtBackup.services.network, hostname }));

  async function openConfirmation(page) {
    await uploadThroughPage(page, f.backupFile);
    await page.getByText("Account check passed").waitFor();
    await page.getByRole("button", { name: "Restore", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: /^Restore from .+\?$/ });
    await dialog.waitFor();
    return dialog;
  }

  it("backs up what it replaces first, downloaded, and names that file in the outcome", async () => {
    await rename("renamed-nas");
    try {
      await f.withPage("way-back-backup-first", DESKTOP, async (page, shot) => {
        const dialog = await openConfirmation(page);
        const first = dialog.getByRole("checkbox", { name: "Back up the current configuration first" });
        assert.equal(await first.isChecked(), true, "backing up first is the default");
        await shot("confirmation");
        // The export held unfinished for three polls, so that the backup card can be seen waiting for it.
        await ctl("fault", "add", "Task::isFinished", '{"result": false}', "3");
        await ctl("fault", "add", "VLIBCProcAlive", '{"result": 1}', "3");
        const download = page.waitForEvent("download", { timeout: 60_000 });
        await dialog.getByRole("button", { name: /^Restore from / }).click();
        await page.getByText("A backup before a restore is running: back up when the restore has finished.").waitFor();
        assert.equal(await page.getByRole("button", { name: "Back up now" }).isDisabled(), true);
        const saved = await download;
        const name = saved.suggestedFilename();
        const copy = join(f.work, `before-${name}`);
        await saved.saveAs(copy);
        await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });
        // Named for the appliance as it was and the moment, never like the file restored.
        assert.match(name, /^renamed-nas_\d{8}-\d{4}_before-restore\.cfx$/);
        assert.notEqual(name, basename(f.backupFile));
        const note = (await page.locator("#restore-saved-copy").innerText()).replace(/\s+/g, " ");
        assert.match(note, new RegExp(`^Before the restore, this appliance's configuration was saved as ${name.replace(/\./g, "\\.")} \\(your browser's downloads\\)\\. Restoring `));
        assert.match(note, /brings back what this restore replaced/);
        assert.doesNotMatch(note, /restore that file to go back/);
        await shot("restored");
        // The copy holds the configuration the restore replaced; the appliance holds the file's.
        assert.match(networkDocument(copy), /renamed-nas/);
        assert.doesNotMatch(networkDocument(f.backupFile), /renamed-nas/);
      });
    } finally {
      await ctl("fault", "clear");
    }
    assert.deepEqual(await f.config(), f.configAtBackup);
  });

  it("starts nothing when that backup fails, and restores without one only when unticked", async () => {
    await rename("renamed-again");
    await ctl("fault", "add", "ConfigBackup::exportCfx", '{"result": false}', "1");
    try {
      await f.withPage("way-back-backup-fails", PHONE, async (page, shot) => {
        const dialog = await openConfirmation(page);
        await dialog.getByRole("button", { name: /^Restore from / }).click();
        const error = page.locator("#restore-error");
        await error.waitFor();
        assert.equal(
          (await error.innerText()).replace(/\s+/g, " "),
          'The restore did not start, and nothing was changed: the backup of the current configuration did not succeed. The backup failed. The operation failed. Try again, or untick "Back up the current configuration first" to restore without it.',
        );
        assert.equal(await error.getAttribute("role"), "alert");
        await shot("backup-failed");
        assert.equal(JSON.parse(await ctl("config", "show")).services.network.hostname, "renamed-again");

        // The file is still open: the administrator chooses to go on without a copy.
        await page.getByRole("button", { name: "Restore", exact: true }).and(page.locator(":enabled")).click();
        await dialog.waitFor();
        await dialog.getByRole("checkbox", { name: "Back up the current configuration first" }).uncheck();
        let downloads = 0;
        page.on("download", () => downloads++);
        await dialog.getByRole("button", { name: /^Restore from / }).click();
        await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });
        assert.equal(await page.locator("#restore-saved-copy").innerText(), "No backup was made before this restore, as you chose.");
        assert.equal(downloads, 0);
        await shot("restored-without-copy");
      });
    } finally {
      await ctl("fault", "clear");
    }
    assert.deepEqual(await f.config(), f.configAtBackup);
  });

  it("shows a hung appliance as not answering, with the time since its last answer, until it answers again", async () => {
    await rename("renamed-nas");
    // A slow restore, so that the web server can be stopped while it runs.
    await ctl("fault", "add", "restore.applyService", '{"wait_ms": 1500}', "0");
    const pid = await f.appliance.webServerPid();
    let stopped = false;
    try {
      await f.withPage("hung-appliance", DESKTOP, async (page, shot) => {
        const dialog = await openConfirmation(page);
        await dialog.getByRole("checkbox", { name: "Back up the current configuration first" }).uncheck();
        await dialog.getByRole("button", { name: /^Restore from / }).click();
        await page.locator("#restore-progress-label", { hasText: /^Restoring \S/ }).waitFor();
        // The run script would kill and restart a web server that stops
        // answering: it is stopped first, as on a machine that hangs.
        process.kill(f.appliance.supervisorPid, "SIGSTOP");
        process.kill(pid, "SIGSTOP");
        stopped = true;
        const stalled = page.locator("#restore-stalled");
        await stalled.waitFor({ timeout: 20_000 });
        const quiet = async () => Number(/not answered for (\d+) s/.exec(await stalled.innerText())[1]);
        const firstQuiet = await quiet();
        assert.ok(firstQuiet >= 5, `shown after several seconds without an answer: ${firstQuiet}`);
        assert.match(await stalled.innerText(), /its last answer came at \d{1,2}:\d\d:\d\d/);
        assert.match(await page.locator("#restore-progress-label").innerText(), /^No answer from the appliance for \d+ s$/);
        assert.equal(await page.locator("#restore-bar.stalled").count(), 1);
        await page.waitForFunction((n) => {
          const m = /not answered for (\d+) s/.exec(document.getElementById("restore-stalled").textContent);
          return m && Number(m[1]) >= n + 2;
        }, firstQuiet);
        await shot("not-answering");
        process.kill(pid, "SIGCONT");
        process.kill(f.appliance.supervisorPid, "SIGCONT");
        stopped = false;
        await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });
        assert.equal(await stalled.isHidden(), true);
        assert.equal(await page.locator("#restore-error").isHidden(), true, "no failure is shown");
        await shot("answered-again");
      });
    } finally {
      if (stopped) {
        process.kill(pid, "SIGCONT");
        process.kill(f.appliance.supervisorPid, "SIGCONT");
      }
      await ctl("fault", "clear");
    }
    assert.deepEqual(await f.config(), f.configAtBackup);
  });
});
