// Debian's Chromium through playwright-core, with one screenshot folder per test.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, rmSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

// Inside the build folder when a build runs the tests, so that runs of several
// builds of one checkout at once never remove each other's screenshots.
export const OUTPUT = process.env.VELT_BUILD_DIR
  ? resolve(process.env.VELT_BUILD_DIR, "browser-output")
  : resolve(dirname(fileURLToPath(import.meta.url)), "../output");

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  // Debian's /usr/bin/chromium is a launcher script; the binary beside it is
  // what Playwright should talk to.
  for (const p of ["/usr/lib/chromium/chromium"]) if (existsSync(p)) return p;
  try {
    return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
  } catch {
    throw new Error("Chromium not found: install Debian's chromium or set CHROMIUM");
  }
}

export async function launch() {
  return chromium.launch({ executablePath: chromiumPath(), headless: true, timeout: 30_000 });
}

// A page logged in to the appliance at the given viewport size, in `locale`
// (the browser's own when not given).
export async function openPage(browser, appliance, { width = 1280, height = 900 } = {}, { locale } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    ...(locale ? { locale } : {}),
    httpCredentials: { username: appliance.user, password: appliance.password },
    acceptDownloads: true,
  });
  context.setDefaultTimeout(20_000);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console: ${msg.text()}`);
  });
  page.on("requestfailed", (req) => {
    const failure = req.failure()?.errorText ?? "";
    // Requests cut short by leaving the page are expected.
    if (!/ERR_ABORTED/.test(failure)) problems.push(`request failed: ${req.url()} ${failure}`);
  });
  await page.goto(appliance.url, { waitUntil: "domcontentloaded" });
  return { context, page, problems };
}

// Saves a full-page screenshot as output/<test>/<NN-step>.png.
export function screenshotter(page, testName) {
  const dir = join(OUTPUT, testName);
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  let n = 0;
  return async (step) => {
    n += 1;
    const file = join(dir, `${String(n).padStart(2, "0")}-${step}.png`);
    await page.screenshot({ path: file, fullPage: true });
    return file;
  };
}
