// What the confirmation promises stays true up to the start, and the outcome
// says what the restore did: a configuration changed while the confirmation is
// open, or between the press and the start; an account check that no longer
// passes at the press; an account of the file whose uid another name holds
// here; counts in the reader's own number format.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { before, describe, it } from "node:test";

import { apiBackup } from "../lib/api.mjs";
import { DESKTOP, PHONE, applianceFixture } from "../lib/fixture.mjs";
import { uploadThroughPage } from "../lib/page_helpers.mjs";

// [name, uid, admin, groups]
const FILE_USERS = [
  ["admin", 1024, true, ["administrators", "users"]],
  ["alice", 1025, false, ["users", "staff"]],
  ["bob", 1026, false, ["users", "media"]],
  ["dave", 1030, false, ["users", "staff"]],
  ["erin", 1031, false, ["media"]],
];
const FILE_GROUPS = [["administrators", 101], ["users", 100], ["staff", 1001], ["media", 1002]];

const text = async (locator) => (await locator.innerText()).replace(/\s+/g, " ").trim();
const userOf = (config, name) => config.services.user.items.find((u) => u.name === name);
const pairs = (config) => new Set(config.services.user.items.flatMap((u) => (u.groups || []).map((g) => `${u.name}:${g}`)));

describe("a confirmation that stays true, and an outcome of what was done", { timeout: 300_000 }, () => {
  const f = applianceFixture();
  const ctl = (...args) => f.appliance.sandboxctl(...args);
  let base;
  let file;

  const putUsers = (users) =>
    ctl(
      "config",
      "set-service",
      "user",
      JSON.stringify({ items: users.map(([name, uid, admin, groups]) => ({ name, uid, description: "", admin, groups })) }),
    );
  const putGroups = (groups) =>
    ctl("config", "set-service", "group", JSON.stringify({ items: groups.map(([name, gid]) => ({ name, gid, description: "" })) }));
  const rename = (hostname) => ctl("config", "set-service", "network", JSON.stringify({ ...base.services.network, hostname }));

  // The file's configuration, here again.
  async function reset() {
    await putGroups(FILE_GROUPS);
    await putUsers(FILE_USERS);
    await rename("velt-sandbox");
  }

  before(async () => {
    base = await f.config();
    await reset();
    const { name, buffer } = await apiBackup(f.appliance);
    file = join(f.work, name);
    writeFileSync(file, buffer);
  });

  // Uploads the file and opens the confirmation once the review passed.
  async function confirmation(page) {
    await uploadThroughPage(page, file);
    await page.getByText("Account check passed").waitFor();
    await page.getByRole("button", { name: "Restore", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: /^Restore from .+\?$/ });
    await dialog.waitFor();
    return dialog;
  }

  // Every start of a restore the page asks for.
  function starts(page) {
    const seen = [];
    page.on("request", (r) => {
      if (r.url().includes("method=start") && r.url().includes("Restore")) seen.push(r.url());
    });
    return seen;
  }

  it("shows the plan again when the configuration changes while the confirmation is open, and the outcome is what was done", async () => {
    await reset();
    await f.withPage("confirm-changed-while-open", DESKTOP, async (page, shot) => {
      const started = starts(page);
      const dialog = await confirmation(page);
      const summary = dialog.locator("#confirm-summary");
      assert.match(await text(summary), /Local users: no change\. .*Network settings: no change\./);
      assert.equal(await dialog.locator("#confirm-changed").isVisible(), false);
      // Elsewhere, meanwhile: dave and erin deleted, the appliance renamed.
      await putUsers(FILE_USERS.filter(([name]) => name !== "dave" && name !== "erin"));
      await rename("moved-nas");
      const was = await f.config();
      await dialog.locator("#confirm-changed").waitFor({ timeout: 30_000 });
      assert.match(await text(dialog.locator("#confirm-changed")), /changed while this was open, .* Nothing has started\./);
      const now = await text(summary);
      assert.match(now, /Local users: 2 added\./);
      assert.match(now, /Network settings: host name moved-nas → velt-sandbox\./);
      // Each pair once, for users and groups together: dave in users and staff, erin in media.
      assert.match(now, /Memberships of users in groups: 3 added, 0 removed\./);
      assert.doesNotMatch(now, /Local groups: [^.]*memberships/);
      assert.deepEqual(started, [], "nothing started while the plan changed");
      // What the copy made first would undo, and what it leaves.
      assert.match(await text(dialog.locator("#confirm-way-back")), /brings back what this restore replaces: the memberships of the accounts that were here and the network settings\. What this restore adds stays even then, since a restore removes nothing: 2 users \(dave, erin\)/);
      await shot("plan-again");
      await dialog.getByRole("checkbox", { name: "Back up the current configuration first" }).uncheck();
      await dialog.getByRole("button", { name: /^Restore from / }).click();
      await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });
      const lines = await page.locator("#restore-outcome li").allInnerTexts();
      assert.deepEqual(lines.slice(0, 2), ["Local users: 2 added; memberships: 3 added, 0 removed.", "Local groups: already as in the file; nothing was written."]);
      assert.ok(lines.includes("Network settings: host name restored from the file."), lines.join("\n"));
      // The new address, as a link.
      const link = page.locator("#restore-address a");
      assert.match(await link.getAttribute("href"), /^http:\/\/velt-sandbox:\d+\/$/);
      await shot("outcome");
      const after = await f.config();
      assert.equal(after.services.network.hostname, "velt-sandbox");
      const added = [...pairs(after)].filter((p) => !pairs(was).has(p));
      assert.equal(added.length, 3, "the memberships added are the outcome's");
    });
  });

  it("says so when the configuration changed between the press and the start, and tells what was done", async () => {
    await reset();
    try {
      await f.withPage("confirm-changed-before-start", PHONE, async (page, shot) => {
        const dialog = await confirmation(page);
        assert.match(await text(dialog.locator("#confirm-summary")), /Local users: no change\./);
        // The backup first is held for three polls; the change comes while it runs.
        await ctl("fault", "add", "Task::isFinished", '{"result": false}', "3");
        await ctl("fault", "add", "VLIBCProcAlive", '{"result": 1}', "3");
        const download = page.waitForEvent("download", { timeout: 60_000 });
        await dialog.getByRole("button", { name: /^Restore from / }).click();
        await page.getByText("Backing up the current configuration first…").waitFor();
        await putUsers(FILE_USERS.filter(([name]) => name !== "erin"));
        await download;
        await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });
        const users = await text(page.locator("#restore-outcome li").first());
        assert.match(users, /^Local users: 1 added; memberships: 1 added, 0 removed\. The configuration here changed after you confirmed, so this was worked out again when the restore reached it; these figures are what it did\.$/);
        const note = await text(page.locator("#restore-saved-copy"));
        assert.match(note, /saved as velt-sandbox_\d{8}-\d{4}_before-restore\.cfx/);
        assert.match(note, /What this restore added stays even then, since a restore removes nothing: 1 user \(erin\), to be deleted by hand/);
        await shot("outcome");
      });
    } finally {
      await ctl("fault", "clear");
    }
    assert.deepEqual(userOf(await f.config(), "erin").groups, ["media"]);
  });

  // A file whose administrators group lacks admin: restoring its groups with
  // overwrite keeps admin an administrator only by admin's own flag.
  let lackingFile = null;
  async function lacking() {
    if (lackingFile) return lackingFile;
    await putGroups(FILE_GROUPS);
    await putUsers(FILE_USERS.map(([name, uid, admin, groups]) => [name, uid, admin, name === "admin" ? ["users"] : groups]));
    const { name, buffer } = await apiBackup(f.appliance);
    lackingFile = join(f.work, `lacking-${name}`);
    writeFileSync(lackingFile, buffer);
    return lackingFile;
  }
  // Another administrator clears admin's flag: admin stays one through the
  // group alone. With `aliceAdmin`, alice is an administrator by her flag.
  const clearAdminFlag = (aliceAdmin = false) =>
    putUsers(FILE_USERS.map(([n, uid, admin, groups]) => [n, uid, n === "admin" ? false : n === "alice" ? aliceAdmin : admin, groups]));

  // Uploads the file and chooses its groups alone, with overwrite.
  async function groupsOnly(page, fileName) {
    await uploadThroughPage(page, fileName);
    await page.getByText("Account check passed").waitFor();
    for (const box of await page.locator("#content-tree input[data-category]").all()) await box.uncheck();
    await page.locator('#content-tree input[data-service="group"]').check();
    await page.getByRole("switch", { name: "Overwrite existing" }).check();
    await page.getByText("Account check passed").waitFor();
    await page.getByRole("button", { name: "Restore", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: /^Restore from .+\?$/ });
    await dialog.waitFor();
    return dialog;
  }

  it("asks the account check again at the press, and starts nothing when it no longer passes", async () => {
    const fileName = await lacking();
    await reset();
    await f.withPage("confirm-account-check-at-press", DESKTOP, async (page, shot) => {
      const started = starts(page);
      const dialog = await groupsOnly(page, fileName);
      await clearAdminFlag();
      await dialog.getByRole("button", { name: /^Restore from / }).click();
      const error = page.locator("#check-error");
      await error.waitFor();
      assert.equal(await text(error), "The account check did not pass. This restore would leave you without an administrator account.");
      assert.equal(await dialog.isVisible(), false);
      assert.equal(await page.getByRole("button", { name: "Restore", exact: true }).isDisabled(), true);
      assert.deepEqual(started, []);
      await shot("refused");
    });
    const admin = userOf(await f.config(), "admin");
    assert.deepEqual(admin.groups, ["administrators", "users"], "admin is still an administrator");
    await reset();
  });

  // [alice an administrator too, what the page says]
  const lockOuts = [
    [true, "the restore would have left you without an administrator account"],
    [false, "the restore would have left this appliance without any administrator account"],
  ];
  for (const [aliceAdmin, why] of lockOuts) {
    it(`ends the lock-out sequence with the groups not restored, admin still an administrator, and the page saying why: ${why}`, async () => {
      const fileName = await lacking();
      await reset();
      if (aliceAdmin) await putUsers(FILE_USERS.map(([n, uid, admin, groups]) => [n, uid, n === "alice" || admin, groups]));
      try {
        await f.withPage(`confirm-lock-out-${aliceAdmin ? "you" : "anyone"}`, PHONE, async (page, shot) => {
          const dialog = await groupsOnly(page, fileName);
          // The backup first is held for three polls; the flag is cleared while it runs,
          // after the press's account check passed.
          await ctl("fault", "add", "Task::isFinished", '{"result": false}', "3");
          await ctl("fault", "add", "VLIBCProcAlive", '{"result": 1}', "3");
          // No status poll of the restore lands before its runner has ended, as
          // when the guard refuses at once: the final answer names the failed
          // service only, and the page learns the cause from the session.
          await page.route(/Config\.Restore.*method=status/, async (route) => {
            while ((await ctl("jobs")).trim() !== "") await new Promise((ok) => setTimeout(ok, 100));
            await route.continue();
          });
          const lists = [];
          page.on("request", (r) => {
            if (r.url().includes("Config.Restore") && r.url().includes("method=list")) lists.push(r.url());
          });
          const download = page.waitForEvent("download", { timeout: 60_000 });
          await dialog.getByRole("button", { name: /^Restore from / }).click();
          await page.getByText("Backing up the current configuration first…").waitFor();
          await clearAdminFlag(aliceAdmin);
          await download;
          const error = page.locator("#restore-error");
          await error.waitFor({ timeout: 90_000 });
          const said = await text(error);
          assert.ok(said.startsWith(`Local groups were not restored: ${why}. Nothing of them was changed.`), said);
          assert.doesNotMatch(said, /Only administrators may do this|The restore failed|could not be restored/);
          assert.ok(lists.length > 0, "the page asked the session what the restore did");
          const note = await text(page.locator("#restore-saved-copy"));
          assert.match(note, /^Before the restore, this appliance's configuration was saved as velt-sandbox_\d{8}-\d{4}_before-restore\.cfx/);
          assert.doesNotMatch(note, /restore that file to go back/);
          await shot("refused-by-the-guard");
        });
      } finally {
        await ctl("fault", "clear");
      }
      const admin = userOf(await f.config(), "admin");
      assert.deepEqual(admin.groups, ["administrators", "users"], "admin is still an administrator");
      await ctl("check");
      await reset();
    });
  }

  it("names both accounts of an identity clash in the conflicts, the preview, the confirmation and the outcome", async () => {
    // bob was deleted here and bobby took his uid: the clash is all the
    // users' plan holds.
    await reset();
    await putUsers([...FILE_USERS.filter(([name]) => name !== "bob"), ["bobby", 1026, false, ["users"]]]);
    await f.withPage("confirm-identity-clash", PHONE, async (page, shot) => {
      await uploadThroughPage(page, file);
      await page.getByText("Account check passed").waitFor();
      for (const overwrite of [false, true]) {
        if (overwrite) {
          await page.getByRole("switch", { name: "Overwrite existing" }).check();
          await page.getByText("Account check passed").waitFor();
        }
        const row = page.locator("#conflicts-table tbody tr", { hasText: "bob" });
        assert.equal(await text(row), "User bob uid 1026 uid 1026, held by bobby Not restored: uid 1026 belongs to bobby here");
        const users = await text(page.locator("#preview section.preview-service", { has: page.locator("h4", { hasText: "Local users" }) }));
        assert.match(users, /bob not restored: uid 1026 belongs to bobby here/);
      }
      await shot("conflict");
      await page.getByRole("button", { name: "Restore", exact: true }).click();
      const dialog = page.getByRole("dialog", { name: /^Restore from .+\?$/ });
      await dialog.waitFor();
      assert.match(await text(dialog.locator("#confirm-summary")), /Local users: [^.]*1 not restored: bob \(uid 1026 belongs to bobby here\)\./);
      await dialog.getByRole("checkbox", { name: "Back up the current configuration first" }).uncheck();
      await dialog.getByRole("button", { name: /^Restore from / }).click();
      await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });
      const users = await text(page.locator("#restore-outcome li").first());
      assert.match(users, /^Local users: [^.]*\. bob was not restored: uid 1026 belongs to bobby here\.$/);
      assert.doesNotMatch(users, /more (was|were) not restored/);
      await shot("outcome");
    });
    const now = await f.config();
    assert.equal(userOf(now, "bob"), undefined, "bob is not restored");
    assert.equal(userOf(now, "bobby").uid, 1026);
    await reset();
  });

  it("formats counts for the reader's locale", async () => {
    const many = Array.from({ length: 1200 }, (_, i) => [`user${String(i).padStart(4, "0")}`, 5000 + i, false, ["users"]]);
    await putUsers([...FILE_USERS, ...many]);
    const { name, buffer } = await apiBackup(f.appliance);
    const big = join(f.work, `many-${name}`);
    writeFileSync(big, buffer);
    await reset();
    await f.withPage(
      "confirm-counts-de",
      DESKTOP,
      async (page, shot) => {
        await uploadThroughPage(page, big);
        await page.getByText("Account check passed").waitFor();
        assert.match(await text(page.locator("#content-tree")), /Local users 1\.205 items/);
        const users = await text(page.locator("#preview section.preview-service", { has: page.locator("h4", { hasText: "Local users" }) }));
        assert.match(users, /^Local users 1\.200 added, 5 unchanged\. Memberships: 1\.200 added, 0 removed\./);
        assert.match(users, /Samples: the first 20 of 1\.200 added, by name\./);
        await shot("counts");
      },
      { locale: "de-DE" },
    );
  });
});
