// The restore card in Chromium against a real sandbox appliance: the restore
// road over conflicts, a partial restore, following a restore across a reload,
// a second tab, the upload's progress, and the session's end.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { describe, it } from "node:test";

import { RESTORE, apiCall } from "../lib/api.mjs";
import { OUTPUT } from "../lib/browser.mjs";
import { DESKTOP, PHONE, applianceFixture } from "../lib/fixture.mjs";
import { confirmRestore, recordAttribute, tabTo, uploadAndRestore, uploadThroughPage } from "../lib/page_helpers.mjs";

describe("restore card", { timeout: 240_000 }, () => {
  const f = applianceFixture({ backup: true });

  it("restores the file over a conflicting change, with overwrite", async () => {
    // Give a user, a group and a shared folder another identity: the file and
    // the appliance now disagree on each.
    const { user: users, group: groups, share: shares } = f.configAtBackup.services;
    const user = users.items.find((u) => !u.admin && u.name !== f.appliance.user);
    const group = groups.items.find((g) => g.name !== f.configAtBackup.settings.admin_group);
    const share = shares.items[0];
    assert.ok(user && group && share, "the sample configuration has a plain user, group and share");
    const moved = {
      user: { ...users, items: users.items.map((u) => (u === user ? { ...u, uid: u.uid + 4000 } : u)) },
      group: { ...groups, items: groups.items.map((g) => (g === group ? { ...g, gid: g.gid + 4000 } : g)) },
      share: { ...shares, items: shares.items.map((f) => (f === share ? { ...f, path: `${f.path}-moved` } : f)) },
    };
    for (const [service, doc] of Object.entries(moved)) {
      await f.appliance.sandboxctl("config", "set-service", service, JSON.stringify(doc));
    }

    await f.withPage("restore-road", PHONE, async (page, shot) => {
      const uploadValues = await recordAttribute(page, "upload-bar", "aria-valuenow");
      const reply = await uploadThroughPage(page, f.backupFile);
      assert.equal(reply.success, true, JSON.stringify(reply));
      await page.getByText("is ready. Choose what to restore.").waitFor();
      assert.equal(reply.data.cfx_version, f.configAtBackup.settings.version);
      assert.equal(
        await page.locator("#session-version").textContent(),
        `${f.configAtBackup.settings.version} (the same as this appliance's)`,
      );
      assert.equal((await uploadValues()).at(-1), "100");
      await page.getByText("3 conflicts found.").waitFor();
      const rows = await page.locator("#conflicts-table tbody tr").evaluateAll((trs) =>
        trs.map((tr) => [...tr.querySelectorAll("th, td")].map((c) => c.textContent)),
      );
      const kept = "Kept here, not replaced";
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
      assert.equal(await page.locator("#conflicts-table tbody td", { hasText: "Kept here, not replaced" }).count(), 0);
      const restore = page.getByRole("button", { name: "Restore", exact: true });
      await restore.and(page.locator(":enabled")).waitFor();
      await shot("overwrite-on");

      // A slow restore (each service waits before it is applied), so that the
      // page can be watched while it runs.
      await f.appliance.sandboxctl("fault", "add", "restore.applyService", '{"wait_ms": 600}', "0");
      try {
        const barValues = await recordAttribute(page, "restore-bar", "aria-valuenow");
        await tabTo(page, restore);
        await page.keyboard.press("Enter");
        // The confirmation opens with the focus on "Go back"; the keyboard alone confirms.
        const dialog = page.getByRole("dialog", { name: /^Restore from .+\?$/ });
        await dialog.waitFor();
        assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-back");
        await shot("confirmation");
        await page.keyboard.press("Shift+Tab");
        assert.equal(await page.evaluate(() => document.activeElement.id), "confirm-go");
        await page.keyboard.press("Enter");
        await page.waitForFunction(() => {
          const v = Number(document.getElementById("restore-bar").getAttribute("aria-valuenow"));
          return v > 0 && v < 100;
        });
        assert.match(await page.locator("#restore-progress-label").innerText(), /^Restoring (Local|Shared|Network|Time|File) .*\(\d+:\d\d\)$/);
        // While it runs no other file can be chosen, and backing up waits.
        assert.equal(await page.getByLabel("Backup file").isDisabled(), true);
        assert.equal(await page.getByRole("button", { name: "Back up now" }).isDisabled(), true);
        await page.getByRole("status").filter({ hasText: /^Restoring .+: \d of \d services done\.$/ }).waitFor();
        await shot("restoring");
        await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });
        const values = (await barValues()).map(Number);
        assert.equal(values.at(-1), 100, `progress ends at 100: ${values}`);
        assert.ok(new Set(values.filter((v) => v > 0 && v < 100)).size >= 2, `progress moves: ${values}`);
        assert.deepEqual(values, [...values].sort((a, b) => a - b), "progress never goes back");
      } finally {
        await f.appliance.sandboxctl("fault", "clear");
      }
      // Nothing is left to upload again by mistake.
      assert.equal(await page.getByLabel("Backup file").inputValue(), "");
      assert.equal(await page.getByRole("button", { name: "Upload" }).isDisabled(), true);
      // The disabled button says what it waits for.
      assert.equal(await page.locator("#upload-wait").innerText(), "Choose a backup file above: Upload waits for one.");
      assert.equal(await page.getByRole("button", { name: "Upload" }).getAttribute("aria-describedby"), "upload-wait");
      // The outcome names what the restore did, a line per service, from its own figures.
      assert.equal(await page.locator("#restore-status").innerText(), `The restore finished. From ${basename(f.backupFile)}:`);
      assert.deepEqual(await page.locator("#restore-outcome li").allInnerTexts(), [
        "Local users: 1 replaced.",
        "Local groups: 1 replaced.",
        "Shared folders: 1 replaced.",
        "Network settings: already as in the file; nothing was written.",
        "Time settings: already as in the file; nothing was written.",
        "File services: already as in the file; nothing was written.",
      ]);
      await shot("restored");
    });
    assert.deepEqual(await f.config(), f.configAtBackup);
  });

  it("restores only the ticked services and offers a reload after new network settings", async () => {
    const users = structuredClone(f.configAtBackup.services.user);
    users.items.find((u) => u.name !== f.appliance.user).uid += 7000;
    const network = { ...f.configAtBackup.services.network, hostname: "moved-elsewhere" };
    await f.appliance.sandboxctl("config", "set-service", "user", JSON.stringify(users));
    await f.appliance.sandboxctl("config", "set-service", "network", JSON.stringify(network));

    await f.withPage("selective-restore", DESKTOP, async (page, shot) => {
      await uploadThroughPage(page, f.backupFile);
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
      const shares = f.configAtBackup.services.share.items.length;
      for (const name of [/^Users and groups$/, new RegExp(`^Shared folders ${shares} items$`)]) {
        const box = page.getByRole("checkbox", { name });
        await box.focus();
        await page.keyboard.press("Space");
        assert.equal(await box.isChecked(), false);
      }
      assert.equal(await page.getByRole("checkbox", { name: "Local users" }).isChecked(), false);
      const listed = page.waitForRequest((r) => r.url().includes("method=list_conflict"));
      await page.getByText("No conflicts: no name in the file is here with another uid, gid or volume/path, and no uid, gid or path of the file belongs to another name here.").waitFor();
      const sent = new URLSearchParams((await listed).postData());
      assert.deepEqual(JSON.parse(sent.get("category_or_service_ids")), ["network"]);
      await shot("network-only");

      await confirmRestore(page);
      const reload = page.getByRole("button", { name: "Reload the page" });
      await reload.waitFor({ timeout: 90_000 });
      assert.match(await page.locator("#restore-status").innerText(), /^The restore finished\./);
      // The outcome names the appliance's new address as a link.
      assert.match(await page.locator("#restore-address").innerText(), /^The restore changed where this appliance answers: the admin page is now at http:\/\/velt-sandbox:\d+\/\.$/);
      assert.equal(await reload.evaluate((el) => el === document.activeElement), true);
      await shot("reload-offered");
      const navigated = page.waitForEvent("load");
      await page.keyboard.press("Enter");
      await navigated;
      await page.locator("#backup-services[aria-busy=false]").waitFor();
    });
    const after = await f.config();
    assert.deepEqual(after.services.network, f.configAtBackup.services.network);
    assert.deepEqual(after.services.user, users, "unticked services stay as they were");
    await f.appliance.sandboxctl("config", "set-service", "user", JSON.stringify(f.configAtBackup.services.user));
  });

  it("follows a running restore again after the page is reloaded", async () => {
    await f.appliance.sandboxctl("fault", "add", "restore.applyService", '{"wait_ms": 500}', "0");
    try {
      await f.withPage("restore-after-reload", DESKTOP, async (page, shot) => {
        await f.appliance.sandboxctl("journal", "--clear");
        const cfxId = await uploadAndRestore(page, f.backupFile);
        await page.waitForFunction(() => Number(document.getElementById("restore-bar").getAttribute("aria-valuenow")) > 0);
        await page.reload();
        // The reloaded card still names the file and the services being restored.
        const what = page.locator("#restore-what");
        await what.waitFor();
        assert.equal(
          await what.innerText(),
          `Restoring ${basename(f.backupFile)}: Local users, Local groups, Shared folders, Network settings, Time settings, File services.`,
        );
        await page.getByRole("progressbar", { name: /^Restoring/ }).waitFor();
        await shot("followed-again");
        await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });
        // Only the final status answer removes the session; leaving did not try.
        const removals = (await f.appliance.sandboxctl("journal", "ConfigRestore::taskRemove"))
          .split("\n")
          .filter((line) => line.includes(`"id":"${cfxId}"`));
        assert.equal(removals.length, 1, removals.join("\n"));
        await shot("finished");
        await page.reload();
        await page.locator("#backup-services[aria-busy=false]").waitFor();
        assert.equal(await page.locator("#restore-progress").isHidden(), true, "a finished restore is not followed again");
      });
    } finally {
      await f.appliance.sandboxctl("fault", "clear");
    }
    assert.deepEqual(await f.config(), f.configAtBackup);
  });

  it("shows a running restore in a second tab, with the reason its buttons wait and the file it closed there", async () => {
    await f.appliance.sandboxctl("fault", "add", "restore.applyService", '{"wait_ms": 700}', "0");
    try {
      await f.withPage("two-tabs", DESKTOP, async (first, shot, context) => {
        const second = await context.newPage();
        await second.goto(f.appliance.url);
        await second.locator("#backup-services[aria-busy=false]").waitFor();
        // The second tab has the file open too, and the first tab's restore closes it.
        await uploadThroughPage(second, f.backupFile);
        await second.getByText("Account check passed").waitFor();
        await uploadAndRestore(first, f.backupFile);
        await first.waitForFunction(() => Number(document.getElementById("restore-bar").getAttribute("aria-valuenow")) > 0);
        // The tab that was open before follows the restore too, and says why it waits.
        const what = second.locator("#restore-what");
        await what.waitFor();
        assert.match(await what.innerText(), new RegExp(`^Restoring ${basename(f.backupFile).replace(/\./g, "\\.")}: Local users`));
        assert.equal(await second.getByRole("button", { name: "Back up now" }).isDisabled(), true);
        assert.equal(await second.locator("#backup-busy").innerText(), "A restore is running: back up when it has finished.");
        assert.equal(await second.locator("#restore-busy").innerText(), "A restore is running: upload another file when it has finished.");
        assert.equal(await first.getByRole("button", { name: "Back up now" }).isDisabled(), true);
        await second.screenshot({ path: join(OUTPUT, "two-tabs", "second-tab.png"), fullPage: true });
        // Both learn the outcome, though the appliance tells it once.
        await first.getByText("The restore finished.").waitFor({ timeout: 90_000 });
        await second.getByText("The restore finished.").waitFor({ timeout: 20_000 });
        const name = basename(f.backupFile);
        assert.equal(
          await second.locator("#upload-status").innerText(),
          `Another tab of this page started a restore of ${name}, which closed ${name} here: nothing of ${name} was restored. Upload it again once that restore has finished.`,
        );
        assert.equal(await second.locator("#session").isVisible(), false);
        await shot("first-tab-finished");
        assert.equal(await second.getByRole("button", { name: "Back up now" }).isDisabled(), false);
        await second.close();
      });
    } finally {
      await f.appliance.sandboxctl("fault", "clear");
    }
  });

  it("moves the upload bar with the upload's own progress events", async () => {
    await f.withPage("upload-progress", PHONE, async (page, shot, context) => {
      // A slow link, so that the upload takes a few seconds and reports often.
      const cdp = await context.newCDPSession(page);
      await cdp.send("Network.enable");
      await cdp.send("Network.emulateNetworkConditions", {
        offline: false,
        latency: 0,
        downloadThroughput: -1,
        uploadThroughput: 128 * 1024,
      });
      // Gzip's first bytes, so that the page sends it; the appliance refuses the rest.
      const file = join(f.work, "not-a-backup.cfx");
      writeFileSync(file, Buffer.concat([Buffer.from([0x1f, 0x8b]), randomBytes(384 * 1024)]));
      const values = await recordAttribute(page, "upload-bar", "aria-valuenow");
      const uploading = uploadThroughPage(page, file);
      await page.getByRole("progressbar", { name: "Uploading" }).waitFor();
      await page.waitForFunction(() => Number(document.getElementById("upload-bar").getAttribute("aria-valuenow")) > 20);
      // Screen readers hear the quarters, through the live status line.
      await page.getByRole("status").filter({ hasText: /^Uploading not-a-backup\.cfx… (25|50|75)%$/ }).waitFor();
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

  // Leaving the page or cancelling ends the restore session on the appliance.
  const endings = [
    { name: "cancel", end: (page) => page.getByRole("button", { name: "Cancel" }).click() },
    { name: "leave", end: (page) => page.goto("about:blank") },
    { name: "reload", end: (page) => page.reload() },
  ];
  for (const e of endings) {
    it(`removes the restore session on ${e.name}`, async () => {
      await f.withPage(`session-${e.name}`, DESKTOP, async (page, shot, context) => {
        const reply = await uploadThroughPage(page, f.backupFile);
        const cfxId = reply.data.cfx_id;
        await page.getByText("is ready. Choose what to restore.").waitFor();
        const open = await apiCall(context, f.appliance.url, RESTORE, 2, "list", { cfx_id: cfxId });
        assert.equal(open.success, true, "the session is open after the upload");
        await shot("uploaded");
        await e.end(page);
        let gone = null;
        for (let i = 0; i < 50 && gone === null; i++) {
          const r = await apiCall(context, f.appliance.url, RESTORE, 2, "list", { cfx_id: cfxId });
          if (!r.success) gone = r;
          else await new Promise((ok) => setTimeout(ok, 100));
        }
        assert.ok(gone, "the session is gone within five seconds");
        assert.notEqual(gone.error.code, 120);
      });
    });
  }
});
