// The preview is the restore's plan: against a configuration changed after the
// backup (accounts added and removed, memberships changed, the appliance
// renamed), what the page says before the restore is what the configuration
// holds after it, membership by membership, and a change made after the upload
// shows up in the confirmation.
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { before, describe, it } from "node:test";

import { apiBackup } from "../lib/api.mjs";
import { DESKTOP, PHONE, applianceFixture } from "../lib/fixture.mjs";
import { uploadThroughPage } from "../lib/page_helpers.mjs";

// [name, uid, description, admin, groups]
const FILE_USERS = [
  ["admin", 1024, "System default administrator", true, ["administrators", "users"]],
  ["alice", 1025, "Alice Example", false, ["users", "staff", "finance"]],
  ["bob", 1026, "Bob Example", false, ["users", "media"]],
  ["dave", 1030, "Dave Example", false, ["users", "staff"]],
  ["erin", 1031, "Erin Example", false, ["media"]],
];
const FILE_GROUPS = [["administrators", 101], ["users", 100], ["staff", 1001], ["media", 1002], ["finance", 1003]];
// Here, after the backup: finance, dave and erin gone, alice's description
// changed, zed (in staff) only here.
const HERE_USERS = [
  ["admin", 1024, "System default administrator", true, ["administrators", "users"]],
  ["alice", 1025, "Alice, changed here", false, ["users", "staff"]],
  ["bob", 1026, "Bob Example", false, ["users", "media"]],
  ["zed", 1040, "Zed Example", false, ["staff"]],
];
const HERE_GROUPS = FILE_GROUPS.filter(([name]) => name !== "finance");

// The membership pairs of a configuration, as "user:group".
const pairs = (config) =>
  new Set(config.services.user.items.flatMap((u) => (u.groups || []).map((g) => `${u.name}:${g}`)));
const groupsOf = (config, name) => [...(config.services.user.items.find((u) => u.name === name)?.groups || [])].sort();
const userOf = (config, name) => config.services.user.items.find((u) => u.name === name);

async function previewOf(page, service) {
  const box = page.locator("#preview section.preview-service", { has: page.locator("h4", { hasText: service }) });
  return (await box.innerText()).replace(/\s+/g, " ");
}

describe("the preview is the restore's plan", { timeout: 300_000 }, () => {
  const f = applianceFixture();
  const ctl = (...args) => f.appliance.sandboxctl(...args);
  let file;
  let base;

  async function put(users, groups, hostname) {
    await ctl("config", "set-service", "group", JSON.stringify({ items: groups.map(([name, gid]) => ({ name, gid, description: "" })) }));
    await ctl(
      "config",
      "set-service",
      "user",
      JSON.stringify({ items: users.map(([name, uid, description, admin, g]) => ({ name, uid, description, admin, groups: g })) }),
    );
    await ctl("config", "set-service", "network", JSON.stringify({ ...base.services.network, hostname }));
  }

  before(async () => {
    base = await f.config();
    await put(FILE_USERS, FILE_GROUPS, "velt-sandbox");
    const { name, buffer } = await apiBackup(f.appliance);
    file = join(f.work, name);
    writeFileSync(file, buffer);
  });

  // Uploads the file over the changed configuration; resolves once the review passed.
  async function review(page, overwrite) {
    await uploadThroughPage(page, file);
    await page.getByText("Account check passed").waitFor();
    if (overwrite) {
      await page.getByRole("switch", { name: "Overwrite existing" }).check();
      await page.getByText("Account check passed").waitFor();
    }
  }

  async function restore(page, dialogCheck = async () => {}) {
    await page.getByRole("button", { name: "Restore", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: /^Restore from .+\?$/ });
    await dialog.waitFor();
    const summary = (await dialog.locator("#confirm-summary").innerText()).replace(/\s+/g, " ");
    await dialogCheck(summary, dialog);
    await dialog.getByRole("checkbox", { name: "Back up the current configuration first" }).uncheck();
    await dialog.getByRole("button", { name: /^Restore from / }).click();
    await page.getByText("The restore finished.").waitFor({ timeout: 90_000 });
    return (await page.locator("#restore-outcome").innerText()).replace(/\s+/g, " ");
  }

  // The memberships the outcome's lines say were added and removed, over all services.
  function outcomeMemberships(outcome) {
    const sum = [0, 0];
    for (const [, added, removed] of outcome.matchAll(/memberships: (\d+) added, (\d+) removed/g)) {
      sum[0] += Number(added);
      sum[1] += Number(removed);
    }
    return sum;
  }

  // The counts the users' preview gives, beside what changed.
  function assertMemberships(users, beforeConfig, afterConfig) {
    const [, added, removed] = /Memberships: (\d+) added, (\d+) removed\./.exec(users) || [null, "0", "0"];
    const was = pairs(beforeConfig);
    const now = pairs(afterConfig);
    assert.equal(Number(added), [...now].filter((p) => !was.has(p)).length, "memberships added, counted over all");
    assert.equal(Number(removed), [...was].filter((p) => !now.has(p)).length, "memberships removed, counted over all");
  }

  it("without overwrite: kept accounts that join restored groups say so, and join them", async () => {
    await put(HERE_USERS, HERE_GROUPS, "velt-sandbox");
    const was = await f.config();
    await f.withPage("plan-keep", DESKTOP, async (page, shot) => {
      await review(page, false);
      const users = await previewOf(page, "Local users");
      const groups = await previewOf(page, "Local groups");
      assert.match(users, /alice kept; joins finance, a group restored from the file; not taken from the file: its description/);
      assert.doesNotMatch(users, /alice kept as it is here/);
      assert.match(groups, /media [^.]*gains erin, a user restored from the file/);
      assert.match(groups, /staff [^.]*gains dave, a user restored from the file/);
      assert.match(groups, /users [^.]*gains dave, a user restored from the file/);
      assert.match(users, /Only here, and staying: zed\./);
      assert.equal(
        await page.locator("#conflicts-meaning").innerText(),
        'A conflict is a name that is both here and in the file with another uid, gid or volume/path: with "Overwrite existing" off, the one here is kept and the file\'s is not restored. ' +
          "An item of the file whose uid, gid or path another name holds here is a conflict too: it is not restored, whatever the choice, so that no two accounts share one identity.",
      );
      await shot("preview");
      const outcome = await restore(page);
      assert.match(outcome, /Local users: 2 added, 1 not replaced, as chosen[;.]/);
      await shot("restored");
      const now = await f.config();
      assertMemberships(users, was, now);
      // The outcome's figures are the configuration's change.
      const [added, removed] = outcomeMemberships(outcome);
      assert.equal(added, [...pairs(now)].filter((p) => !pairs(was).has(p)).length);
      assert.equal(removed, [...pairs(was)].filter((p) => !pairs(now).has(p)).length);
      assert.deepEqual(groupsOf(now, "alice"), ["finance", "staff", "users"]);
      assert.equal(userOf(now, "alice").description, "Alice, changed here");
      assert.deepEqual(groupsOf(now, "erin"), ["media"]);
      assert.deepEqual(groupsOf(now, "dave"), ["staff", "users"]);
      assert.deepEqual(groupsOf(now, "zed"), ["staff"]);
    });
  });

  it("with the groups alone, with overwrite: the file's users that the selection does not add are called that, with the hint to tick Local users", async () => {
    await put(HERE_USERS, HERE_GROUPS, "velt-sandbox");
    await f.withPage("plan-groups-alone", PHONE, async (page, shot) => {
      await uploadThroughPage(page, file);
      await page.getByText("Account check passed").waitFor();
      await page.getByRole("checkbox", { name: "Local users" }).uncheck();
      await page.getByText("Account check passed").waitFor();
      await page.getByRole("switch", { name: "Overwrite existing" }).check();
      await page.getByText("Account check passed").waitFor();
      const groups = await previewOf(page, "Local groups");
      assert.match(groups, /media [^.]*gains erin, a user of the file that this selection does not add/);
      assert.match(groups, /staff [^.]*gains dave, a user of the file that this selection does not add/);
      assert.doesNotMatch(groups, /neither side|neither here nor in the file/);
      assert.match(groups, /Members that the file names but this appliance lacks are added only with Local users: tick Local users to restore them as well\./);
      await shot("groups-alone");
    });
  });

  it("with overwrite: an account only here that leaves a restored group is listed with the change, and leaves it", async () => {
    await put(HERE_USERS, HERE_GROUPS, "velt-sandbox");
    const was = await f.config();
    await f.withPage("plan-overwrite", PHONE, async (page, shot) => {
      await review(page, true);
      const users = await previewOf(page, "Local users");
      assert.match(users, /zed only here, stays; leaves staff, a group restored from the file over the one here/);
      assert.match(users, /alice replaced: description Alice, changed here → Alice Example/);
      await shot("preview");
      await restore(page, async (summary) => {
        const [, added, removed] = /Memberships: (\d+) added, (\d+) removed\./.exec(users);
        // Each pair once, for users and groups together.
        assert.match(summary, new RegExp(`Memberships of users in groups: ${added} added, ${removed} removed\\.`));
        assert.doesNotMatch(summary, /Local (users|groups): [^.]*memberships/);
      });
      await shot("restored");
      const now = await f.config();
      assertMemberships(users, was, now);
      assert.deepEqual(groupsOf(now, "zed"), []);
      assert.ok(userOf(now, "zed"), "zed, only here, stays");
      assert.equal(userOf(now, "alice").description, "Alice Example");
    });
  });

  it("shows a change made after the upload in the confirmation, and restores by that plan", async () => {
    await put(HERE_USERS, HERE_GROUPS, "velt-sandbox");
    await f.withPage("plan-fresh", DESKTOP, async (page, shot) => {
      await review(page, true);
      assert.match(await previewOf(page, "Network settings"), /No setting changes\./);
      assert.doesNotMatch(await previewOf(page, "Local users"), /yuri/);
      // Meanwhile, on the appliance: renamed, and a new account in staff.
      await ctl("config", "set-service", "network", JSON.stringify({ ...base.services.network, hostname: "moved-nas" }));
      const now = await f.config();
      const users = now.services.user.items.concat([{ name: "yuri", uid: 1050, description: "Yuri", admin: false, groups: ["staff"] }]);
      await ctl("config", "set-service", "user", JSON.stringify({ items: users }));
      await restore(page, async (summary, dialog) => {
        assert.match(summary, /Network settings: host name moved-nas → velt-sandbox\./);
        assert.match(
          await dialog.locator("#confirm-network").innerText(),
          /^After the restore this appliance is reached at host name velt-sandbox \(now moved-nas\)\./,
        );
        // The preview behind the dialog follows the same plan.
        assert.match(await previewOf(page, "Local users"), /yuri only here, stays; leaves staff, a group restored from the file over the one here/);
        await shot("confirmation");
      });
      await shot("restored");
    });
    const after = await f.config();
    assert.equal(after.services.network.hostname, "velt-sandbox");
    assert.ok(userOf(after, "yuri"), "yuri, only here, stays");
    assert.deepEqual(groupsOf(after, "yuri"), [], "and leaves staff, as the confirmation said");
  });
});
