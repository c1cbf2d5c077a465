// What an administrator must be able to trust on the restore card: the
// preview says what the restore changes, "Restore" asks first, a wrong file is
// refused before it is sent, an upload can be cancelled without a trace, and a
// lost connection never turns a good restore into a reported failure.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { existsSync, readdirSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { describe, it } from "node:test";

import { applianceFixture } from "../lib/fixture.mjs";
import { confirmRestore, recordAttribute, uploadThroughPage } from "../lib/page_helpers.mjs";

const SCREEN = { width: 1280, height: 800 };
const PHONE = { width: 390, height: 844 };

// The preview's box of one service, as text with its white space folded.
async function previewOf(page, service) {
  const box = page.locator("#preview section.preview-service", { has: page.locator("h4", { hasText: service }) });
  return (await box.innerText()).replace(/\s+/g, " ");
}

describe("restore the administrator can trust", { timeout: 300_000 }, () => {
  const f = applianceFixture({ backup: true });
  const ctl = (...args) => f.appliance.sandboxctl(...args);

  // The configuration as it was when the backup was made.
  async function putBack() {
    const { services } = f.configAtBackup;
    for (const id of ["group", "user", "share", "network", "time", "file_service"]) {
      await ctl("config", "set-service", id, JSON.stringify(services[id]));
    }
  }

  // Changes made here after the backup: carol removed (the file adds her back),
  // alice's uid moved (replaced), dave added to "users" (only here: restoring
  // the group with overwrite takes him out of it), the appliance renamed.
  async function changeHere() {
    const { user, group, network } = f.configAtBackup.services;
    const users = user.items
      .filter((u) => u.name !== "carol")
      .map((u) => (u.name === "alice" ? { ...u, uid: u.uid + 100 } : u));
    users.push({ name: "dave", uid: 1900, description: "Dave", admin: false, groups: ["users"] });
    const groups = group.items.map((g) => ({ ...g, members: undefined }));
    await ctl("config", "set-service", "group", JSON.stringify({ items: groups }));
    await ctl("config", "set-service", "user", JSON.stringify({ items: users }));
    await ctl("config", "set-service", "network", JSON.stringify({ ...network, hostname: "renamed-nas" }));
  }

  it("previews what changes per service, asks before replacing, and the restore does just that", async () => {
    assert.ok(f.configAtBackup.services.user.items.some((u) => u.name === "carol" && u.groups.includes("staff")));
    await changeHere();
    try {
      for (const [name, size] of [["preview-screen", SCREEN], ["preview-phone", PHONE]]) {
        await f.withPage(name, size, async (page, shot) => {
          await uploadThroughPage(page, f.backupFile);
          await page.getByText("Account check passed").waitFor();
          // The file's facts: when, where and from which system version.
          assert.equal(await page.locator("#session-host").innerText(), "velt-sandbox");
          assert.notEqual(await page.locator("#session-created").innerText(), "unknown");
          assert.match(await page.locator("#session-version").innerText(), /\(the same as this appliance's\)$/);

          // Without "Overwrite existing": new items come, same-named ones stay.
          let users = await previewOf(page, "Local users");
          assert.match(users, /1 added, 1 kept by choice \(they differ from the file\), \d+ unchanged, 1 only here, which stay\./);
          assert.match(users, /carol added: [^.]*uid \d+; joins media, staff and users, groups as they are here/);
          assert.match(users, /alice kept as it is here: the file differs in uid/);
          assert.match(users, /Only here, and staying: dave\./);
          const network = await previewOf(page, "Network settings");
          assert.match(network, /host name renamed-nas velt-sandbox/);
          assert.match(network, /1 setting changes\./);
          await shot("overwrite-off");

          await page.getByRole("switch", { name: "Overwrite existing" }).check();
          await page.getByText("Account check passed").waitFor();
          users = await previewOf(page, "Local users");
          assert.match(users, /alice replaced: uid (\d+) → (\d+)/);
          const [, here, file] = /alice replaced: uid (\d+) → (\d+)/.exec(users);
          assert.equal(Number(here), Number(file) + 100);
          const groups = await previewOf(page, "Local groups");
          assert.match(groups, /users replaced: [^.]*loses dave, a user as it is here/);
          assert.match(groups, /staff replaced: gains carol, a user restored from the file/);
          await shot("overwrite-on");

          // "Restore" asks first, with what will be replaced; "Go back" starts nothing.
          const starts = [];
          page.on("request", (r) => r.url().includes("method=start") && starts.push(r.url()));
          await page.getByRole("button", { name: "Restore", exact: true }).click();
          const dialog = page.getByRole("dialog", { name: /^Restore from .+\?$/ });
          await dialog.waitFor();
          const summary = (await dialog.innerText()).replace(/\s+/g, " ");
          assert.match(summary, /Local users: 1 replaced, 1 added\./);
          assert.match(summary, /Memberships of users in groups: 3 added, 1 removed\./);
          assert.match(summary, /Network settings: host name renamed-nas → velt-sandbox\./);
          assert.match(summary, /After the restore this appliance is reached at host name velt-sandbox \(now renamed-nas\)\./);
          await shot("confirmation");
          await page.keyboard.press("Escape");
          await dialog.waitFor({ state: "hidden" });
          // The dialog hides before its close event moves the focus back.
          await page
            .waitForFunction(() => document.activeElement?.id === "restore-start", null, { timeout: 5000 })
            .catch(() => {});
          assert.equal(await page.evaluate(() => document.activeElement.id), "restore-start");
          assert.deepEqual(starts, []);
          if (size === PHONE) {
            await confirmRestore(page);
            await page.getByText("The restore finished.").waitFor({ timeout: 60_000 });
            await shot("restored");
          }
        });
      }
      // What the preview said is what happened.
      const after = await f.config();
      const users = Object.fromEntries(after.services.user.items.map((u) => [u.name, u]));
      const before = Object.fromEntries(f.configAtBackup.services.user.items.map((u) => [u.name, u]));
      assert.equal(users.alice.uid, before.alice.uid);
      assert.ok(users.carol, "carol was added");
      assert.ok(users.dave, "dave, only here, stays");
      const usersGroup = after.services.group.items.find((g) => g.name === "users");
      assert.ok(!usersGroup.members.includes("dave"), "dave left the group users, as the preview said");
      assert.equal(after.services.network.hostname, "velt-sandbox");
    } finally {
      await putBack();
    }
  });

  it("refuses a file that is not a backup before sending it, in words", async () => {
    const cases = [
      ["notes.txt", Buffer.from("just some notes\n"), /^notes\.txt is not a backup file: a backup file is gzip-compressed/],
      ["random.cfx", randomBytes(4096).fill(0x42, 0, 1), /^random\.cfx is not a backup file: a backup file is gzip-compressed/],
      ["empty.cfx", Buffer.alloc(0), /^empty\.cfx is empty: it is not a backup file\./],
    ];
    await f.withPage("not-a-backup", PHONE, async (page, shot) => {
      const uploads = [];
      page.on("request", (r) => r.url().includes("method=upload") && uploads.push(r.url()));
      for (const [name, bytes, expected] of cases) {
        const file = join(f.work, name);
        writeFileSync(file, bytes);
        await page.getByLabel("Backup file").setInputFiles(file);
        await page.getByRole("button", { name: "Upload" }).click();
        const error = page.locator("#upload-error");
        await error.filter({ hasText: name }).waitFor();
        assert.match(await error.innerText(), expected, name);
        await shot(name.replace(/\W/g, "-"));
      }
      assert.deepEqual(uploads, [], "nothing was sent");
    });
  });

  it("cancels an upload in progress and leaves nothing on the appliance", async () => {
    const sessions = async () => (await ctl("tasks")).match(/confbkp_rst_\S+/g) ?? [];
    const before = await sessions();
    // What the appliance keeps of uploads and sessions (earlier tests' open sessions stay).
    const leftovers = () =>
      ["uploads", "restore_sessions", "lighttpd-tmp"].flatMap((d) => {
        const dir = join(f.appliance.state, d);
        return existsSync(dir) ? readdirSync(dir).map((n) => `${d}/${n}`) : [];
      });
    const filesBefore = leftovers();
    const file = join(f.work, "big.cfx");
    writeFileSync(file, Buffer.concat([Buffer.from([0x1f, 0x8b]), randomBytes(3 * 1024 * 1024)]));
    await f.withPage(
      "upload-cancelled",
      SCREEN,
      async (page, shot, context) => {
        const cdp = await context.newCDPSession(page);
        await cdp.send("Network.enable");
        await cdp.send("Network.emulateNetworkConditions", {
          offline: false,
          latency: 0,
          downloadThroughput: -1,
          uploadThroughput: 256 * 1024,
        });
        await page.getByLabel("Backup file").setInputFiles(file);
        await page.getByRole("button", { name: "Upload" }).click();
        await page.waitForFunction(() => Number(document.getElementById("upload-bar").getAttribute("aria-valuenow")) >= 10);
        await shot("uploading");
        await page.getByRole("button", { name: "Cancel upload" }).click();
        await page.getByText("The upload of big.cfx was cancelled; nothing was kept on the appliance.").waitFor();
        assert.equal(await page.locator("#upload-progress").isHidden(), true);
        assert.equal(await page.getByRole("button", { name: "Upload" }).isEnabled(), true);
        await shot("cancelled");
      },
      { expected: [/method=upload/] },
    );
    // The server lets go of what it had buffered; no session was opened.
    for (let i = 0; i < 50 && leftovers().length > filesBefore.length; i++) await new Promise((r) => setTimeout(r, 100));
    assert.deepEqual(leftovers(), filesBefore);
    assert.deepEqual(await sessions(), before, "no session was opened");
  });

  it("keeps trying while the appliance is out of reach and shows the restore's true outcome", async () => {
    await ctl("config", "set-service", "network", JSON.stringify({ ...f.configAtBackup.services.network, hostname: "renamed-nas" }));
    await ctl("fault", "add", "restore.applyService", '{"wait_ms": 700}', "0");
    try {
      await f.withPage(
        "connection-lost",
        SCREEN,
        async (page, shot, context) => {
          const errorShown = await recordAttribute(page, "restore-error", "hidden");
          const reply = await uploadThroughPage(page, f.backupFile);
          await confirmRestore(page);
          await page.waitForFunction(() => Number(document.getElementById("restore-bar").getAttribute("aria-valuenow")) > 0);
          // The restore progress is in sight at 1280×800 once it starts.
          assert.ok(await page.locator("#restore-progress").isVisible());
          const box = await page.locator("#restore-progress").boundingBox();
          assert.ok(box.y + box.height <= SCREEN.height, `the progress is in view (${JSON.stringify(box)})`);

          await context.setOffline(true);
          const unreachable = page.locator("#restore-unreachable");
          await unreachable.waitFor();
          const said = (await unreachable.innerText()).replace(/\s+/g, " ");
          assert.match(said, /cannot be reached right now, so the outcome of the restore is not known yet/);
          assert.match(said, /host name velt-sandbox/);
          await shot("unreachable");
          // Out of reach until the restore has ended on the appliance.
          for (let i = 0; i < 200; i++) {
            if (new RegExp(`${reply.data.cfx_id} owner=\\S+ pid=\\d+ finished=yes`).test(await ctl("tasks"))) break;
            await new Promise((r) => setTimeout(r, 100));
          }
          assert.match(await unreachable.innerText(), /not known yet/);
          await context.setOffline(false);
          await page.getByText("The restore finished.").waitFor({ timeout: 60_000 });
          assert.equal(await unreachable.isHidden(), true);
          assert.deepEqual((await errorShown()).filter((v) => v === null), [], "no failure was ever shown");
          await page.getByRole("button", { name: "Reload the page" }).waitFor();
          await shot("outcome");
        },
        { expected: [/ERR_INTERNET_DISCONNECTED/] },
      );
    } finally {
      await ctl("fault", "clear");
      await putBack();
    }
  });

  it("refuses a file from a newer system version than this appliance's, naming both", async () => {
    const version = f.configAtBackup.settings.version;
    await ctl("config", "set", "version", "1.0-1");
    try {
      await f.withPage("newer-file", PHONE, async (page, shot) => {
        await uploadThroughPage(page, f.backupFile);
        const error = page.locator("#upload-error");
        await error.getByText("newer than this appliance").waitFor();
        assert.equal(
          await error.innerText(),
          `The upload failed. ${basename(f.backupFile)} comes from system version ${version}, newer than this appliance's 1.0-1, and cannot be restored here.`,
        );
        await shot("refused");
      });
    } finally {
      await ctl("config", "set", "version", version);
    }
  });
});
