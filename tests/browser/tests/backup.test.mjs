// The backup card in Chromium against a real sandbox appliance: the road to a
// downloaded backup file, and the export's progress while it runs.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";

import { BACKUP, RESTORE, apiCall, apiUpload } from "../lib/api.mjs";
import { OUTPUT } from "../lib/browser.mjs";
import { DESKTOP, PHONE, applianceFixture } from "../lib/fixture.mjs";
import { recordAttribute, tabTo } from "../lib/page_helpers.mjs";

describe("backup card", { timeout: 180_000 }, () => {
  const f = applianceFixture();

  it("backs up through the page and downloads a valid backup file", async () => {
    await f.withPage("backup-road", DESKTOP, async (page, shot, context) => {
      const listed = await apiCall(context, f.appliance.url, BACKUP, 1, "list");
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
      const downloaded = await download;
      const name = downloaded.suggestedFilename();
      assert.match(name, /\.cfx$/);
      assert.equal(disposition, `attachment; filename="${name}"`);
      const file = join(f.work, name);
      await downloaded.saveAs(file);
      mkdirSync(join(OUTPUT, "backup-road"), { recursive: true });
      copyFileSync(file, join(OUTPUT, "backup-road", name));

      await page.getByText(`The file ${name} was downloaded.`).waitFor();
      await shot("downloaded");

      // A valid backup: the manifest first, then one document per listed service.
      const ids = listed.data.services.map((s) => s.id);
      const entries = execFileSync("tar", ["-tzf", file], { encoding: "utf8" }).split("\n").filter(Boolean);
      assert.deepEqual(entries, ["manifest.json", ...ids.map((id) => `services/${id}.json`)]);
      const manifest = JSON.parse(execFileSync("tar", ["-xzOf", file, "manifest.json"], { encoding: "utf8" }));
      assert.deepEqual(manifest.services, ids);
      // And the appliance takes it back.
      const { settings } = await f.config();
      const opened = await apiUpload(context, f.appliance.url, name, readFileSync(file));
      assert.equal(opened.success, true, JSON.stringify(opened));
      assert.equal(opened.data.cfx_version, settings.version);
      const removed = await apiCall(context, f.appliance.url, RESTORE, 1, "delete", { cfx_id: opened.data.cfx_id });
      assert.equal(removed.success, true);
    });
  });

  it("shows the export's elapsed time while it polls once a second", async () => {
    // The export record reads as unfinished (its worker as alive) for three polls.
    const ctl = f.appliance.sandboxctl;
    await ctl("fault", "add", "Task::isFinished", '{"result": false}', "3");
    await ctl("fault", "add", "VLIBCProcAlive", '{"result": 1}', "3");
    try {
      await f.withPage("backup-elapsed", PHONE, async (page, shot) => {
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

  it("says the outcome is not known while the appliance is out of reach, then downloads the file", async () => {
    const ctl = f.appliance.sandboxctl;
    await ctl("fault", "add", "Task::isFinished", '{"result": false}', "2");
    await ctl("fault", "add", "VLIBCProcAlive", '{"result": 1}', "2");
    try {
      await f.withPage(
        "backup-connection-lost",
        DESKTOP,
        async (page, shot, context) => {
          await page.locator("#backup-services[aria-busy=false]").waitFor();
          const errorShown = await recordAttribute(page, "backup-error", "hidden");
          const polled = page.waitForResponse((r) => r.url().includes("method=status"));
          const download = page.waitForEvent("download", { timeout: 60_000 });
          await page.getByRole("button", { name: "Back up now" }).click();
          await polled;
          await context.setOffline(true);
          const unreachable = page.locator("#backup-unreachable");
          await unreachable.waitFor();
          assert.match(await unreachable.innerText(), /^The appliance cannot be reached right now, so the outcome of the backup is not known yet\./);
          await shot("unreachable");
          await new Promise((r) => setTimeout(r, 2500));
          await context.setOffline(false);
          await download;
          await page.getByText(/^Backup finished in /).waitFor();
          assert.equal(await unreachable.isHidden(), true);
          assert.deepEqual((await errorShown()).filter((v) => v === null), [], "no failure was shown");
          await shot("downloaded");
        },
        { expected: [/ERR_INTERNET_DISCONNECTED/] },
      );
    } finally {
      await ctl("fault", "clear");
    }
  });
});
