// The admin page in Chromium against a real sandbox appliance: the backup road,
// the restore road over a conflict, and failures shown in words.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { apiCall } from "../lib/api.mjs";
import { axeViolations } from "../lib/axe.mjs";
import { startAppliance } from "../lib/appliance.mjs";
import { OUTPUT, launch, openPage, screenshotter } from "../lib/browser.mjs";
import { recordAttribute, tabTo, uploadThroughPage } from "../lib/page_helpers.mjs";

const RESTORE = "VELT.Backup.Config.Restore";
const BACKUP = "VELT.Backup.Config.Backup";
const DESKTOP = { width: 1280, height: 900 };
const PHONE = { width: 360, height: 740 };

describe("admin page", { timeout: 240_000 }, () => {
  let appliance;
  let browser;
  // The backup file that the backup road downloads; later tests restore it.
  let backupFile;
  let configAtBackup;
  // Files the tests make, private to this run (another run may share output/).
  let work;

  const config = async () => JSON.parse(await appliance.sandboxctl("config", "show"));

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "velt-page-"));
    appliance = await startAppliance();
    browser = await launch();
  });

  after(async () => {
    await browser?.close();
    await appliance?.stop();
    if (work) rmSync(work, { recursive: true, force: true });
  });

  // Runs `body` on a fresh page; every screenshot step is also checked
  // against the accessibility rules.
  async function withPage(name, size, body) {
    const { context, page, problems } = await openPage(browser, appliance, size);
    const screenshot = screenshotter(page, name);
    const violations = [];
    const shot = async (step) => {
      await screenshot(step);
      for (const v of await axeViolations(page)) violations.push(`${step}: ${v}`);
      // Readable at this width: nothing makes the page scroll sideways.
      const { scroll, client } = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        client: document.documentElement.clientWidth,
      }));
      if (scroll > client) violations.push(`${step}: ${scroll} px wide in a ${client} px window`);
    };
    try {
      await body(page, shot, context);
      assert.deepEqual(problems, [], "the page logged no error");
      assert.deepEqual(violations, [], "the page keeps the accessibility rules and fits its window");
    } catch (err) {
      await screenshot("failure").catch(() => {});
      throw err;
    } finally {
      await context.close();
    }
  }

  it("backs up through the page and downloads a valid backup file", async () => {
    await withPage("backup-road", DESKTOP, async (page, shot, context) => {
      const listed = await apiCall(context, appliance.url, BACKUP, 1, "list");
      const texts = listed.data.services.map((s) => s.text);
      await page.locator("#backup-services[aria-busy=false]").waitFor();
      assert.deepEqual(await page.locator("#backup-services li").allTextContents(), texts);
      await shot("services");

      let disposition = null;
      page.on("response", (r) => {
        if (r.url().includes("method=download")) disposition = r.headers()["content-disposition"];
      });
      const start = page.getByRole("button", { name: "Back up now" });
      await tabTo(page, start);
      const download = page.waitForEvent("download", { timeout: 60_000 });
      await page.keyboard.press("Enter");
      await page.getByRole("progressbar", { name: "Exporting the configuration" }).waitFor().catch(() => {});
      const file = await download;
      const name = file.suggestedFilename();
      assert.match(name, /\.cfx$/);
      assert.equal(disposition, `attachment; filename="${name}"`);
      backupFile = join(work, name);
      await file.saveAs(backupFile);
      mkdirSync(join(OUTPUT, "backup-road"), { recursive: true });
      copyFileSync(backupFile, join(OUTPUT, "backup-road", name));
      configAtBackup = await config();

      await page.getByText(`The file ${name} was downloaded.`).waitFor();
      await shot("downloaded");

      // A valid backup: the manifest first, then one document per listed service.
      const ids = listed.data.services.map((s) => s.id);
      const entries = execFileSync("tar", ["-tzf", backupFile], { encoding: "utf8" }).split("\n").filter(Boolean);
      assert.deepEqual(entries, ["manifest.json", ...ids.map((id) => `services/${id}.json`)]);
      const manifest = JSON.parse(execFileSync("tar", ["-xzOf", backupFile, "manifest.json"], { encoding: "utf8" }));
      assert.deepEqual(manifest.services, ids);
    });
  });

  it("shows the export's elapsed time while it polls once a second", async () => {
    // The export record reads as unfinished (its worker as alive) for three polls.
    const ctl = appliance.sandboxctl;
    await ctl("fault", "add", "Task::isFinished", '{"result": false}', "3");
    await ctl("fault", "add", "VLIBCProcAlive", '{"result": 1}', "3");
    try {
      await withPage("backup-elapsed", PHONE, async (page, shot) => {
        const polls = [];
        page.on("request", (r) => r.url().includes(`api=${BACKUP}`) && r.url().includes("method=status") && polls.push(Date.now()));
        await page.locator("#backup-services[aria-busy=false]").waitFor();
        const download = page.waitForEvent("download", { timeout: 60_000 });
        await page.getByRole("button", { name: "Back up now" }).click();
        const bar = page.getByRole("progressbar", { name: "Exporting the configuration" });
        await page.waitForFunction(() => /^Exporting, 0:0[1-9] elapsed$/.test(document.getElementById("backup-bar").getAttribute("aria-valuetext")));
        assert.match(await page.locator("#backup-elapsed").innerText(), /^0:0[1-9]$/);
        assert.equal(await bar.getAttribute("aria-valuenow"), null, "an export has no figure to show");
        await shot("exporting");
        await download;
        await page.getByText(/^Backup finished in 0:0[2-9]\./).waitFor();
        assert.equal(polls.length, 4, `three unfinished answers, then the finished one: ${polls}`);
        const gaps = polls.slice(1).map((t, i) => t - polls[i]);
        assert.ok(gaps.every((g) => g >= 900 && g < 3000), `about a second between polls: ${gaps}`);
        await shot("downloaded");
      });
    } finally {
      await ctl("fault", "clear");
    }
  });

  it("restores the file over a conflicting change, with overwrite", async () => {
    assert.ok(backupFile, "the backup road ran first");
    // Give a user, a group and a shared folder another identity: the file and
    // the appliance now disagree on each.
    const { user: users, group: groups, share: shares } = configAtBackup.services;
    const user = users.items.find((u) => !u.admin && u.name !== appliance.user);
    const group = groups.items.find((g) => g.name !== configAtBackup.settings.admin_group);
    const share = shares.items[0];
    assert.ok(user && group && share, "the sample configuration has a plain user, group and share");
    const moved = {
      user: { ...users, items: users.items.map((u) => (u === user ? { ...u, uid: u.uid + 4000 } : u)) },
      group: { ...groups, items: groups.items.map((g) => (g === group ? { ...g, gid: g.gid + 4000 } : g)) },
      share: { ...shares, items: shares.items.map((f) => (f === share ? { ...f, path: `${f.path}-moved` } : f)) },
    };
    for (const [service, doc] of Object.entries(moved)) {
      await appliance.sandboxctl("config", "set-service", service, JSON.stringify(doc));
    }

    await withPage("restore-road", PHONE, async (page, shot) => {
      const uploadValues = await recordAttribute(page, "upload-bar", "aria-valuenow");
      const reply = await uploadThroughPage(page, backupFile);
      assert.equal(reply.success, true, JSON.stringify(reply));
      await page.getByText("is ready. Choose what to restore.").waitFor();
      assert.equal(reply.data.cfx_version, configAtBackup.settings.version);
      assert.equal(await page.locator("#session-version").textContent(), configAtBackup.settings.version);
      assert.equal((await uploadValues()).at(-1), "100");
      await page.getByText("3 conflicts found.").waitFor();
      const rows = await page.locator("#conflicts-table tbody tr").evaluateAll((trs) =>
        trs.map((tr) => [...tr.querySelectorAll("th, td")].map((c) => c.textContent)),
      );
      const kept = "Kept as it is here";
      assert.deepEqual(rows, [
        ["User", user.name, `uid ${user.uid}`, `uid ${user.uid + 4000}`, kept],
        ["Group", group.name, `gid ${group.gid}`, `gid ${group.gid + 4000}`, kept],
        ["Shared folder", share.name, `path ${share.path}, volume ${share.volume}`, `path ${share.path}-moved, volume ${share.volume}`, kept],
      ]);
      await page.getByText("Account check passed: you keep your administrator account.").waitFor();
      // The upload hands the focus to the first tick of the tree.
      assert.equal(await page.evaluate(() => document.activeElement.closest("#content-tree") !== null), true);
      await shot("conflicts");

      const overwrite = page.getByRole("switch", { name: "Overwrite existing" });
      await tabTo(page, overwrite);
      await page.keyboard.press("Space");
      assert.equal(await overwrite.isChecked(), true);
      await page.locator("#conflicts-table tbody td", { hasText: "Replaced by the file" }).first().waitFor();
      assert.equal(await page.locator("#conflicts-table tbody td", { hasText: "Kept as it is here" }).count(), 0);
      const restore = page.getByRole("button", { name: "Restore", exact: true });
      await restore.and(page.locator(":enabled")).waitFor();
      await shot("overwrite-on");

      // A slow restore (each service waits before it is applied), so that the
      // page can be watched while it runs.
      await appliance.sandboxctl("fault", "add", "restore.applyService", '{"wait_ms": 600}', "0");
      try {
        const barValues = await recordAttribute(page, "restore-bar", "aria-valuenow");
        await tabTo(page, restore);
        await page.keyboard.press("Enter");
        await page.waitForFunction(() => {
          const v = Number(document.getElementById("restore-bar").getAttribute("aria-valuenow"));
          return v > 0 && v < 100;
        });
        assert.match(await page.locator("#restore-progress-label").innerText(), /^Restoring (Local|Shared|Network|Time|File) .*\(\d+:\d\d\)$/);
        assert.equal(await page.getByRole("button", { name: "Cancel" }).isDisabled(), true);
        await shot("restoring");
        await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });
        const values = (await barValues()).map(Number);
        assert.equal(values.at(-1), 100, `progress ends at 100: ${values}`);
        assert.ok(new Set(values.filter((v) => v > 0 && v < 100)).size >= 2, `progress moves: ${values}`);
        assert.deepEqual(values, [...values].sort((a, b) => a - b), "progress never goes back");
      } finally {
        await appliance.sandboxctl("fault", "clear");
      }
      await shot("restored");
    });
    assert.deepEqual(await config(), configAtBackup);
  });

  it("restores only the ticked services and offers a reload after new network settings", async () => {
    assert.ok(backupFile, "the backup road ran first");
    const users = structuredClone(configAtBackup.services.user);
    users.items.find((u) => u.name !== appliance.user).uid += 7000;
    const network = { ...configAtBackup.services.network, hostname: "moved-elsewhere" };
    await appliance.sandboxctl("config", "set-service", "user", JSON.stringify(users));
    await appliance.sandboxctl("config", "set-service", "network", JSON.stringify(network));

    await withPage("selective-restore", DESKTOP, async (page, shot) => {
      await uploadThroughPage(page, backupFile);
      await page.getByText("1 conflict found.").waitFor();
      // Ticks with the keyboard: a category box ticks all its services, a
      // service box leaves its category mixed.
      const system = page.getByRole("checkbox", { name: "System", exact: true });
      await tabTo(page, page.getByRole("checkbox", { name: "Time settings" }));
      await page.keyboard.press("Space");
      assert.equal(await system.evaluate((el) => el.indeterminate), true);
      await tabTo(page, page.getByRole("checkbox", { name: "File services" }));
      await page.keyboard.press("Space");
      assert.equal(await system.evaluate((el) => el.indeterminate || el.checked), false);
      const shares = configAtBackup.services.share.items.length;
      for (const name of [/^Users and groups$/, new RegExp(`^Shared folders ${shares} items$`)]) {
        const box = page.getByRole("checkbox", { name });
        await box.focus();
        await page.keyboard.press("Space");
        assert.equal(await box.isChecked(), false);
      }
      assert.equal(await page.getByRole("checkbox", { name: "Local users" }).isChecked(), false);
      const listed = page.waitForRequest((r) => r.url().includes("method=list_conflict"));
      await page.getByText("No conflicts: nothing in the file clashes with this appliance.").waitFor();
      const sent = new URLSearchParams((await listed).postData());
      assert.deepEqual(JSON.parse(sent.get("category_or_service_ids")), ["network"]);
      await shot("network-only");

      const restore = page.getByRole("button", { name: "Restore", exact: true });
      await restore.and(page.locator(":enabled")).waitFor();
      await restore.click();
      const reload = page.getByRole("button", { name: "Reload the page" });
      await reload.waitFor({ timeout: 90_000 });
      assert.match(await page.locator("#restore-status").innerText(), /The restore finished\..*reload the page/);
      assert.equal(await reload.evaluate((el) => el === document.activeElement), true);
      await shot("reload-offered");
      const navigated = page.waitForEvent("load");
      await page.keyboard.press("Enter");
      await navigated;
      await page.locator("#backup-services[aria-busy=false]").waitFor();
    });
    const after = await config();
    assert.deepEqual(after.services.network, configAtBackup.services.network);
    assert.deepEqual(after.services.user, users, "unticked services stay as they were");
    await appliance.sandboxctl("config", "set-service", "user", JSON.stringify(configAtBackup.services.user));
  });

  it("follows a running restore again after the page is reloaded", async () => {
    assert.ok(backupFile, "the backup road ran first");
    await appliance.sandboxctl("fault", "add", "restore.applyService", '{"wait_ms": 500}', "0");
    try {
      await withPage("restore-after-reload", DESKTOP, async (page, shot) => {
        await appliance.sandboxctl("journal", "--clear");
        const cfxId = await uploadAndRestore(page);
        await page.waitForFunction(() => Number(document.getElementById("restore-bar").getAttribute("aria-valuenow")) > 0);
        await page.reload();
        await page.getByText("A restore started earlier is running.").waitFor();
        await page.getByRole("progressbar", { name: /^Restoring/ }).waitFor();
        await shot("followed-again");
        await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });
        // Only the final status answer removes the session; leaving did not try.
        const removals = (await appliance.sandboxctl("journal", "ConfigRestore::taskRemove"))
          .split("\n")
          .filter((line) => line.includes(`"id":"${cfxId}"`));
        assert.equal(removals.length, 1, removals.join("\n"));
        await shot("finished");
        await page.reload();
        await page.locator("#backup-services[aria-busy=false]").waitFor();
        assert.equal(await page.locator("#restore-progress").isHidden(), true, "a finished restore is not followed again");
      });
    } finally {
      await appliance.sandboxctl("fault", "clear");
    }
    assert.deepEqual(await config(), configAtBackup);
  });

  it("refuses a second restore in another tab while one runs", async () => {
    assert.ok(backupFile, "the backup road ran first");
    await appliance.sandboxctl("fault", "add", "restore.applyService", '{"wait_ms": 500}', "0");
    try {
      await withPage("two-tabs", DESKTOP, async (first, shot, context) => {
        await uploadAndRestore(first);
        await first.waitForFunction(() => Number(document.getElementById("restore-bar").getAttribute("aria-valuenow")) > 0);
        const second = await context.newPage();
        await second.goto(appliance.url);
        await uploadThroughPage(second, backupFile);
        const error = second.locator("#upload-error");
        await error.waitFor();
        assert.equal(await error.innerText(), "The upload failed. Another job is running. Try again when it has finished.");
        await second.screenshot({ path: join(OUTPUT, "two-tabs", "second-tab.png"), fullPage: true });
        await first.getByText("The restore finished.").waitFor({ timeout: 90_000 });
        await shot("first-tab-finished");
        await second.close();
      });
    } finally {
      await appliance.sandboxctl("fault", "clear");
    }
  });

  it("moves the upload bar with the upload's own progress events", async () => {
    await withPage("upload-progress", PHONE, async (page, shot, context) => {
      // A slow link, so that the upload takes a few seconds and reports often.
      const cdp = await context.newCDPSession(page);
      await cdp.send("Network.enable");
      await cdp.send("Network.emulateNetworkConditions", {
        offline: false,
        latency: 0,
        downloadThroughput: -1,
        uploadThroughput: 128 * 1024,
      });
      const file = join(work, "not-a-backup.cfx");
      writeFileSync(file, randomBytes(384 * 1024));
      const values = await recordAttribute(page, "upload-bar", "aria-valuenow");
      const uploading = uploadThroughPage(page, file);
      await page.getByRole("progressbar", { name: "Uploading" }).waitFor();
      await page.waitForFunction(() => Number(document.getElementById("upload-bar").getAttribute("aria-valuenow")) > 20);
      await shot("uploading");
      const reply = await uploading;
      assert.equal(reply.success, false);
      const seen = (await values()).map(Number);
      const between = seen.filter((v) => v > 0 && v < 100);
      assert.ok(between.length >= 3, `several values between 0 and 100: ${seen}`);
      assert.deepEqual(seen, [...seen].sort((a, b) => a - b), "the bar never goes back");
      await page.locator("#upload-error").waitFor();
      assert.match(await page.locator("#upload-error").innerText(), /^The upload failed\. /);
      await shot("refused");
    });
  });

  // Uploads the backup file and starts its restore; resolves to the session id.
  async function uploadAndRestore(page) {
    const reply = await uploadThroughPage(page, backupFile);
    const restore = page.getByRole("button", { name: "Restore", exact: true });
    await restore.and(page.locator(":enabled")).waitFor();
    await restore.click();
    return reply.data.cfx_id;
  }

  // Each failure is made on the appliance, then the page must name it.
  const failures = [
    {
      name: "service-list-fails",
      arrange: (ctl) => ctl("fault", "add", "ConfigBackup::getBackupServiceList", '{"result": false}', "1"),
      act: async () => {},
      expect: "The list of services could not be read. The operation failed.",
      where: "#backup-error",
    },
    {
      name: "content-list-fails",
      arrange: (ctl) => ctl("fault", "add", "ConfigRestore::taskTreeGet", '{"result": -8}', "1"),
      act: async (page) => uploadThroughPage(page, backupFile),
      expect: "The file's contents could not be read. The file is damaged and cannot be restored.",
      where: "#upload-error",
    },
    {
      name: "session-gone-before-start",
      arrange: async () => {},
      act: async (page) => {
        const reply = await uploadThroughPage(page, backupFile);
        const restore = page.getByRole("button", { name: "Restore", exact: true });
        await restore.and(page.locator(":enabled")).waitFor();
        // Another tab ends the session meanwhile.
        const gone = await apiCall(page.context(), appliance.url, RESTORE, 1, "delete", { cfx_id: reply.data.cfx_id });
        assert.equal(gone.success, true);
        await restore.click();
      },
      expect: "The restore failed. The restore session is no longer valid. Choose and upload the file again.",
      where: "#restore-error",
    },
    {
      name: "export-fails",
      arrange: (ctl) => ctl("fault", "add", "ConfigBackup::exportCfx", '{"result": false}'),
      act: async (page) => page.getByRole("button", { name: "Back up now" }).click(),
      expect: "The backup failed. The operation failed.",
      where: "#backup-error",
    },
    {
      name: "another-backup-running",
      arrange: (ctl) => ctl("config", "set", "block_action", "64"),
      act: async (page) => page.getByRole("button", { name: "Back up now" }).click(),
      expect: "The backup failed. Another backup task is running. Try again when it has finished.",
      where: "#backup-error",
      undo: (ctl) => ctl("config", "set", "block_action", "0"),
    },
    {
      name: "update-running-at-upload",
      arrange: (ctl) => ctl("config", "set", "block_action", String(0x10000000)),
      act: async (page) => uploadThroughPage(page, backupFile),
      expect: "The upload failed. A system update is running. Try again when it has finished.",
      where: "#upload-error",
      undo: (ctl) => ctl("config", "set", "block_action", "0"),
    },
    {
      name: "other-operating-system",
      arrange: (ctl) => ctl("config", "set", "os_name", "OtherOS"),
      act: async (page) => uploadThroughPage(page, backupFile),
      expect: () => `The upload failed. The file comes from another operating system (${configAtBackup.settings.os_name}) and cannot be restored here.`,
      where: "#upload-error",
      undo: (ctl) => ctl("config", "set", "os_name", configAtBackup.settings.os_name),
    },
    {
      name: "damaged-file",
      arrange: async () => {
        const damaged = join(work, "damaged.cfx");
        copyFileSync(backupFile, damaged);
        truncateSync(damaged, 60);
      },
      act: async (page) => uploadThroughPage(page, join(work, "damaged.cfx")),
      expect: "The upload failed. The file is damaged and cannot be restored.",
      where: "#upload-error",
    },
    {
      name: "account-check-fails",
      arrange: (ctl) => ctl("fault", "add", "ConfigRestore::taskAccountCheck", '{"result": 1}', "100"),
      act: async (page) => uploadThroughPage(page, backupFile),
      expect: "The account check did not pass. This restore would leave you without an administrator account.",
      where: "#check-error",
      restoreDisabled: true,
    },
    {
      name: "service-fails",
      arrange: (ctl) => ctl("fault", "add", "restore.applyService", '{"result": false, "match": {"service": "share"}}', "1"),
      act: uploadAndRestore,
      expect: "The restore failed. Some services could not be restored: Shared folders. Details are in the system log.",
      where: "#restore-error",
      reload: false,
    },
    {
      name: "service-fails-after-network-change",
      arrange: async (ctl) => {
        const network = { ...configAtBackup.services.network, hostname: "elsewhere" };
        await ctl("config", "set-service", "network", JSON.stringify(network));
        await ctl("fault", "add", "restore.applyService", '{"result": false, "match": {"service": "time"}}', "1");
      },
      act: uploadAndRestore,
      expect:
        "The restore failed. Some services could not be restored: Time settings. Details are in the system log. " +
        "The network settings changed: reload the page to reach the appliance again.",
      where: "#restore-error",
      reload: true,
      undo: (ctl) => ctl("config", "set-service", "network", JSON.stringify(configAtBackup.services.network)),
    },
    {
      name: "user-limit",
      arrange: (ctl) => ctl("config", "set", "max_user_account", "1"),
      act: async (page) => uploadThroughPage(page, backupFile),
      expect: "The restore would exceed the user account limit of 1.",
      where: "#limit-error",
      restoreDisabled: true,
      undo: (ctl) => ctl("config", "set", "max_user_account", String(configAtBackup.settings.max_user_account)),
    },
  ];

  for (const f of failures) {
    it(`names the failure in words: ${f.name}`, async () => {
      assert.ok(backupFile, "the backup road ran first");
      const ctl = appliance.sandboxctl;
      await f.arrange(ctl);
      try {
        await withPage(`error-${f.name}`, f.name.length % 2 ? PHONE : DESKTOP, async (page, shot) => {
          await page.locator("#backup-services[aria-busy=false]").waitFor();
          await f.act(page);
          const box = page.locator(f.where);
          await box.waitFor({ state: "visible", timeout: 60_000 });
          const shown = (await box.innerText()).replace(/\s+/g, " ").trim();
          if (typeof f.expect === "function") assert.equal(shown, f.expect());
          else if (typeof f.expect === "string") assert.equal(shown, f.expect);
          else assert.match(shown, f.expect);
          assert.equal(await box.getAttribute("role"), "alert");
          if (f.restoreDisabled) assert.equal(await page.getByRole("button", { name: "Restore", exact: true }).isDisabled(), true);
          if (f.reload !== undefined) assert.equal(await page.getByRole("button", { name: "Reload the page" }).isVisible(), f.reload);
          await shot("shown");
        });
      } finally {
        await ctl("fault", "clear");
        if (f.undo) await f.undo(ctl);
      }
    });
  }

  // Leaving the page or cancelling ends the restore session on the appliance.
  const endings = [
    { name: "cancel", end: (page) => page.getByRole("button", { name: "Cancel" }).click() },
    { name: "leave", end: (page) => page.goto("about:blank") },
    { name: "reload", end: (page) => page.reload() },
  ];
  for (const e of endings) {
    it(`removes the restore session on ${e.name}`, async () => {
      assert.ok(backupFile, "the backup road ran first");
      await withPage(`session-${e.name}`, DESKTOP, async (page, shot, context) => {
        const reply = await uploadThroughPage(page, backupFile);
        const cfxId = reply.data.cfx_id;
        await page.getByText("is ready. Choose what to restore.").waitFor();
        const open = await apiCall(context, appliance.url, RESTORE, 2, "list", { cfx_id: cfxId });
        assert.equal(open.success, true, "the session is open after the upload");
        await shot("uploaded");
        await e.end(page);
        let gone = null;
        for (let i = 0; i < 50 && gone === null; i++) {
          const r = await apiCall(context, appliance.url, RESTORE, 2, "list", { cfx_id: cfxId });
          if (!r.success) gone = r;
          else await new Promise((ok) => setTimeout(ok, 100));
        }
        assert.ok(gone, "the session is gone within five seconds");
        assert.notEqual(gone.error.code, 120);
      });
    });
  }
});
