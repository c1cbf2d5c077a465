// A long service's progress moves on the page: the bar and its label follow
// the rows the runner has applied, not only the services done, and never fall
// back to look like a restore that has just begun. The appliance runs with the
// state journal off, as `./dev run` does: with it on, a status call waits for
// the service's transaction (docs/restore-sessions.md, "Progress").
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { before, describe, it } from "node:test";

import { apiBackup } from "../lib/api.mjs";
import { DESKTOP, applianceFixture } from "../lib/fixture.mjs";
import { uploadThroughPage } from "../lib/page_helpers.mjs";

const USERS = 2000;
// Each of the file's users waits this long in the users' transaction: about
// five seconds for the service, several status polls.
const ROW_WAIT_US = 2500;

describe("a restore's progress within a long service", { timeout: 300_000 }, () => {
  const f = applianceFixture();
  const ctl = (...args) => f.appliance.sandboxctl(...args);
  let file;
  let fileUsers;

  before(async () => {
    const here = (await f.config()).services.user.items;
    // Short, so that the whole list fits in one argument of sandboxctl.
    const many = Array.from({ length: USERS }, (_, i) => ({ name: `u${String(i).padStart(4, "0")}`, uid: 20000 + i, groups: ["users"] }));
    await ctl("config", "set-service", "user", JSON.stringify({ items: [...here, ...many] }));
    const { name, buffer } = await apiBackup(f.appliance);
    file = join(f.work, name);
    writeFileSync(file, buffer);
    fileUsers = [...here, ...many].map((u) => u.name).sort();
    // Here only the accounts of before are left, so the restore adds every one of the many.
    await ctl("config", "set-service", "user", JSON.stringify({ items: here }));
    await ctl("journal", "--off");
  });

  it("moves the bar with the rows applied, and says how many of how many", async () => {
    await ctl("fault", "add", "restore.applyService", JSON.stringify({ match: { service: "user" }, row_wait_us: ROW_WAIT_US }), "0");
    try {
      await f.withPage("restore-progress", DESKTOP, async (page, shot) => {
        await uploadThroughPage(page, file);
        await page.getByText("Account check passed").waitFor();
        await page.getByRole("button", { name: "Restore", exact: true }).click();
        const dialog = page.getByRole("dialog", { name: /^Restore from .+\?$/ });
        await dialog.getByRole("checkbox", { name: "Back up the current configuration first" }).uncheck();
        // Every change of the bar and its label, in the order the page made them.
        await page.evaluate(() => {
          const bar = document.getElementById("restore-bar");
          const label = document.getElementById("restore-progress-label");
          const stalled = document.getElementById("restore-stalled");
          const seen = (window.__progress = []);
          const note = () =>
            seen.push({ value: bar.getAttribute("aria-valuenow"), text: bar.getAttribute("aria-valuetext"), label: label.textContent, stalled: !stalled.hidden });
          new MutationObserver(note).observe(bar, { attributes: true, attributeFilter: ["aria-valuenow", "aria-valuetext"] });
          new MutationObserver(note).observe(label, { childList: true, characterData: true, subtree: true });
          new MutationObserver(note).observe(stalled, { attributes: true, attributeFilter: ["hidden"] });
        });
        await dialog.getByRole("button", { name: /^Restore from / }).click();
        // The rows of the users' service are the file's users, every one.
        const total = fileUsers.length;
        const ofTotal = `of ${total.toLocaleString("en")} rows`;
        const rowsLabel = page.locator("#restore-progress-label", { hasText: new RegExp(`Local users, [1-9][\\d,]* ${ofTotal}`) });
        await rowsLabel.waitFor({ timeout: 30_000 }).catch(async (err) => {
          throw new Error(`${err.message}\nseen: ${JSON.stringify(await page.evaluate(() => window.__progress))}`);
        });
        await shot("within-users");
        await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });

        const seen = await page.evaluate(() => window.__progress);
        assert.deepEqual(seen.filter((s) => s.stalled), [], "every status poll was answered");
        const within = seen
          .map((s) => ({ ...s, rows: new RegExp(`Local users, ([\\d,]+) ${ofTotal}`).exec(s.label || "") }))
          .filter((s) => s.rows)
          .map((s) => ({ ...s, rows: Number(s.rows[1].replace(/,/g, "")) }))
          .filter((s) => s.rows > 0 && s.rows < total);
        const distinct = [...new Set(within.map((s) => s.rows))];
        assert.ok(distinct.length >= 2, `the rows moved within the users' service: ${JSON.stringify(seen)}`);
        // The figures only grow, and the bar moves with them.
        const values = seen.map((s) => Number(s.value)).filter(Number.isFinite);
        assert.deepEqual(values, [...values].sort((a, b) => a - b), `the bar never falls back: ${values}`);
        const bars = seen.filter((s) => (s.text || "").includes(ofTotal)).map((s) => Number(s.value));
        assert.ok(new Set(bars).size >= 2 && Math.max(...bars) > 0, `the bar moved within the service: ${bars}`);
        assert.deepEqual(distinct, [...distinct].sort((a, b) => a - b));
        await shot("restored");
      });
    } finally {
      await ctl("fault", "clear");
    }
    const after = await f.config();
    assert.deepEqual(after.services.user.items.map((u) => u.name).sort(), fileUsers, "every user of the file is back");
  });
});
