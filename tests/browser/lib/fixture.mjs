// One appliance and one Chromium for the tests of a file, and the page runner
// every browser test uses.
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before } from "node:test";

import { apiBackup } from "./api.mjs";
import { startAppliance } from "./appliance.mjs";
import { axeViolations } from "./axe.mjs";
import { launch, openPage, screenshotter } from "./browser.mjs";

export const DESKTOP = { width: 1280, height: 900 };
export const PHONE = { width: 360, height: 740 };

// Registers before/after hooks in the calling suite; the returned object's
// members are there once the hooks have run. With `backup`, a backup file is
// made through the API first, and the configuration it holds is kept;
// `runArgs` go to tools/run.sh.
export function applianceFixture({ backup = false, runArgs = [] } = {}) {
  const f = {
    appliance: null,
    browser: null,
    // Files the tests make, private to this run (another run may share output/).
    work: null,
    backupFile: null,
    configAtBackup: null,
  };

  f.config = async () => JSON.parse(await f.appliance.sandboxctl("config", "show"));

  before(async () => {
    f.work = mkdtempSync(join(tmpdir(), "velt-page-"));
    f.appliance = await startAppliance({ runArgs });
    f.browser = await launch();
    if (backup) {
      const { name, buffer } = await apiBackup(f.appliance);
      f.backupFile = join(f.work, name);
      writeFileSync(f.backupFile, buffer);
      f.configAtBackup = await f.config();
    }
  });

  after(async () => {
    await f.browser?.close();
    await f.appliance?.stop();
    if (f.work) rmSync(f.work, { recursive: true, force: true });
  });

  // Runs `body(page, shot, context)` on a fresh page. Every screenshot step is
  // also checked against the accessibility rules and for sideways scrolling,
  // and the page must log no error but those matching `expected`. `locale`
  // sets the browser's language and number format.
  f.withPage = async (name, size, body, { expected = [], locale } = {}) => {
    const { context, page, problems } = await openPage(f.browser, f.appliance, size, { locale });
    const screenshot = screenshotter(page, name);
    const violations = [];
    const shot = async (step) => {
      await screenshot(step);
      for (const v of await axeViolations(page)) violations.push(`${step}: ${v}`);
      const { scroll, client } = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        client: document.documentElement.clientWidth,
      }));
      if (scroll > client) violations.push(`${step}: ${scroll} px wide in a ${client} px window`);
    };
    try {
      await body(page, shot, context);
      const unexpected = problems.filter((p) => !expected.some((re) => re.test(p)));
      assert.deepEqual(unexpected, [], "the page logged no error");
      assert.deepEqual(violations, [], "the page keeps the accessibility rules and fits its window");
    } catch (err) {
      await screenshot("failure").catch(() => {});
      throw err;
    } finally {
      await context.close();
    }
  };

  return f;
}
