// Failures made on a real sandbox appliance (fault plan, settings, files), each
// of which the admin page must name in words.
import assert from "node:assert/strict";
import { copyFileSync, truncateSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { describe, it } from "node:test";

import { RESTORE, apiCall } from "../lib/api.mjs";
import { DESKTOP, PHONE, applianceFixture } from "../lib/fixture.mjs";
import { uploadAndRestore, uploadThroughPage } from "../lib/page_helpers.mjs";

describe("failures in words", { timeout: 240_000 }, () => {
  const f = applianceFixture({ backup: true });

  // Each failure is made on the f.appliance, then the page must name it.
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
      act: async (page) => uploadThroughPage(page, f.backupFile),
      expect: "The file's contents could not be read. The file is damaged and cannot be restored.",
      where: "#upload-error",
    },
    {
      name: "session-gone-before-start",
      arrange: async () => {},
      act: async (page) => {
        const reply = await uploadThroughPage(page, f.backupFile);
        const restore = page.getByRole("button", { name: "Restore", exact: true });
        await restore.and(page.locator(":enabled")).waitFor();
        // Another tab ends the session meanwhile.
        const gone = await apiCall(page.context(), f.appliance.url, RESTORE, 1, "delete", { cfx_id: reply.data.cfx_id });
        assert.equal(gone.success, true);
        await restore.click();
      },
      // The confirmation asks for the plan again first, which finds the session gone.
      expect: "The restore did not start, and nothing was changed: it could not be worked out again against this appliance as it is now. The restore session is no longer valid. Choose and upload the file again.",
      where: "#plan-error",
    },
    ...[
      // Without the backup first, the restore's own start is refused.
      [
        "restore-start-blocked",
        false,
        "The restore did not start, and nothing was changed: another job (a restore, a backup or a system task) is running on the appliance. Try again when it has finished.",
      ],
      // With it, the backup before the restore is.
      [
        "backup-before-restore-blocked",
        true,
        "The restore did not start, and nothing was changed: the backup of the current configuration could not start. A restore or another backup is running on the appliance. Try again when it has finished.",
      ],
    ].map(([name, backupFirst, expect]) => ({
      name,
      arrange: async () => {},
      act: async (page, ctl) => {
        await uploadThroughPage(page, f.backupFile);
        const restore = page.getByRole("button", { name: "Restore", exact: true });
        await restore.and(page.locator(":enabled")).waitFor();
        // A job the appliance runs meanwhile blocks the start.
        await ctl("config", "set", "block_action", "2");
        await restore.click();
        await page.getByRole("checkbox", { name: "Back up the current configuration first" }).setChecked(backupFirst);
        await page.getByRole("button", { name: /^Restore from / }).click();
      },
      expect,
      where: "#restore-error",
      // The file stays open for a try once the job has finished.
      sessionKept: true,
      undo: (ctl) => ctl("config", "set", "block_action", "0"),
    })),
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
      expect:
        "The backup did not start, and nothing was changed: a restore or another backup is running on the appliance. Try again when it has finished.",
      where: "#backup-error",
      undo: (ctl) => ctl("config", "set", "block_action", "0"),
    },
    {
      name: "update-running-at-upload",
      arrange: (ctl) => ctl("config", "set", "block_action", String(0x10000000)),
      act: async (page) => uploadThroughPage(page, f.backupFile),
      expect: () => `The upload failed; ${basename(f.backupFile)} was not taken. A system update is running. Try again when it has finished.`,
      where: "#upload-error",
      undo: (ctl) => ctl("config", "set", "block_action", "0"),
    },
    {
      name: "other-operating-system",
      arrange: (ctl) => ctl("config", "set", "os_name", "OtherOS"),
      act: async (page) => uploadThroughPage(page, f.backupFile),
      expect: () => `The upload failed. The file comes from another operating system (${f.configAtBackup.settings.os_name}) and cannot be restored here.`,
      where: "#upload-error",
      undo: (ctl) => ctl("config", "set", "os_name", f.configAtBackup.settings.os_name),
    },
    {
      name: "damaged-file",
      arrange: async () => {
        const damaged = join(f.work, "damaged.cfx");
        copyFileSync(f.backupFile, damaged);
        truncateSync(damaged, 60);
      },
      act: async (page) => uploadThroughPage(page, join(f.work, "damaged.cfx")),
      expect: "The upload failed. damaged.cfx is damaged: its contents cannot be read, so it cannot be restored.",
      where: "#upload-error",
    },
    {
      name: "account-check-fails",
      arrange: (ctl) => ctl("fault", "add", "ConfigRestore::taskAccountCheck", '{"result": 1}', "100"),
      act: async (page) => uploadThroughPage(page, f.backupFile),
      expect: "The account check did not pass. This restore would leave you without an administrator account.",
      where: "#check-error",
      restoreDisabled: true,
    },
    {
      name: "service-fails",
      arrange: (ctl) => ctl("fault", "add", "restore.applyService", '{"result": false, "match": {"service": "share"}}', "1"),
      act: (page) => uploadAndRestore(page, f.backupFile),
      // The figures of the services before it, when a poll caught them, come between.
      expect: /^The restore ended without restoring every service\. Some services could not be restored: Shared folders\. (.* )?Details are in the system log\.$/,
      where: "#restore-error",
      reload: false,
    },
    {
      name: "service-fails-after-network-change",
      arrange: async (ctl) => {
        const network = { ...f.configAtBackup.services.network, hostname: "elsewhere" };
        await ctl("config", "set-service", "network", JSON.stringify(network));
        await ctl("fault", "add", "restore.applyService", '{"result": false, "match": {"service": "time"}}', "1");
      },
      act: (page) => uploadAndRestore(page, f.backupFile),
      expect:
        /^The restore ended without restoring every service\. Some services could not be restored: Time settings\. (.* )?Details are in the system log\. The network settings changed: reload the page to reach the appliance again\.$/,
      where: "#restore-error",
      reload: true,
      undo: (ctl) => ctl("config", "set-service", "network", JSON.stringify(f.configAtBackup.services.network)),
    },
    {
      name: "user-limit",
      arrange: (ctl) => ctl("config", "set", "max_user_account", "1"),
      act: async (page) => uploadThroughPage(page, f.backupFile),
      expect: "The restore would exceed the user account limit of 1.",
      where: "#limit-error",
      restoreDisabled: true,
      undo: (ctl) => ctl("config", "set", "max_user_account", String(f.configAtBackup.settings.max_user_account)),
    },
  ];

  for (const c of failures) {
    it(`names the failure in words: ${c.name}`, async () => {
      const ctl = f.appliance.sandboxctl;
      await c.arrange(ctl);
      try {
        await f.withPage(`error-${c.name}`, c.name.length % 2 ? PHONE : DESKTOP, async (page, shot) => {
          await page.locator("#backup-services[aria-busy=false]").waitFor();
          await c.act(page, ctl);
          const box = page.locator(c.where);
          await box.waitFor({ state: "visible", timeout: 60_000 });
          const shown = (await box.innerText()).replace(/\s+/g, " ").trim();
          if (typeof c.expect === "function") assert.equal(shown, c.expect());
          else if (typeof c.expect === "string") assert.equal(shown, c.expect);
          else assert.match(shown, c.expect);
          assert.equal(await box.getAttribute("role"), "alert");
          if (c.restoreDisabled) assert.equal(await page.getByRole("button", { name: "Restore", exact: true }).isDisabled(), true);
          if (c.sessionKept) {
            assert.equal(await page.locator("#content-tree").isVisible(), true);
            await page.getByRole("button", { name: "Restore", exact: true }).and(page.locator(":enabled")).waitFor();
          }
          if (c.reload !== undefined) assert.equal(await page.getByRole("button", { name: "Reload the page" }).isVisible(), c.reload);
          await shot("shown");
        });
      } finally {
        await ctl("fault", "clear");
        if (c.undo) await c.undo(ctl);
      }
    });
  }
});

describe("an upload over the appliance's limit", { timeout: 120_000 }, () => {
  const f = applianceFixture({ runArgs: ["--upload-limit", String(64 * 1024)] });

  it("is refused in words", async () => {
    const big = join(f.work, "too-big.cfx");
    writeFileSync(big, Buffer.concat([Buffer.from([0x1f, 0x8b]), Buffer.alloc(256 * 1024, 1)]));
    await f.withPage("error-upload-too-large", PHONE, async (page, shot) => {
      const reply = await uploadThroughPage(page, big);
      assert.equal(reply.error?.code, 108);
      const error = page.locator("#upload-error");
      await error.waitFor();
      assert.equal(await error.innerText(), "The upload failed. too-big.cfx is larger than the appliance accepts for an upload (at most 64 KiB).");
      await shot("shown");
    }, { expected: [/status of 413/] });
  });
});
