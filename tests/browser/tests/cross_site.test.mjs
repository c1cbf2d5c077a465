// A page on another site, opened while the administrator is logged in to the
// appliance, tries what a hostile page can do without asking: an image that
// starts a backup, a multipart form posting an upload, fetch in no-cors mode
// (upload, then a restore of a guessed session) and a frame of the admin page.
// Nothing may reach the module and the frame must stay empty.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";

import { BACKUP, RESTORE, apiBackup, apiCall, apiUpload } from "../lib/api.mjs";
import { startAppliance } from "../lib/appliance.mjs";
import { OUTPUT, launch } from "../lib/browser.mjs";

// The hostile page; ENTRY is the appliance's API address, FILE a backup file in base64.
function hostilePage(applianceUrl, entry, fileBase64, guessedSession) {
  const url = (api, method, extra = "") => `${entry}?api=${api}&version=1&method=${method}${extra}`;
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>cheap flights</title></head><body>
<h1>Cheap flights</h1>
<img id="start" alt="" src="${url(BACKUP, "start")}">
<iframe name="sink" title="sink" style="display:none"></iframe>
<form id="upload" method="post" enctype="multipart/form-data" target="sink" action="${url(RESTORE, "upload")}">
  <input type="file" name="cfx_file">
</form>
<iframe id="admin" title="admin" src="${applianceUrl}" width="600" height="400"></iframe>
<script>
  const bytes = Uint8Array.from(atob("${fileBase64}"), (c) => c.charCodeAt(0));
  const file = new File([bytes], "evil.cfx", { type: "application/octet-stream" });
  const moved = new DataTransfer();
  moved.items.add(file);
  const form = document.getElementById("upload");
  form.cfx_file.files = moved.files;
  form.submit();
  const upload = new FormData();
  upload.append("cfx_file", file);
  const restore = new FormData();
  restore.append("cfx_id", '"${guessedSession}"');
  restore.append("category_or_service_ids", '["all"]');
  restore.append("overwrite", "true");
  const opts = { method: "POST", mode: "no-cors", credentials: "include" };
  Promise.allSettled([
    fetch("${url(RESTORE, "upload")}", { ...opts, body: upload }),
    fetch("${url(RESTORE, "start")}", { ...opts, body: restore }),
    fetch("${url(BACKUP, "start")}", { ...opts, body: new URLSearchParams({ x: "1" }) }),
  ]).then(() => { document.title = "done"; });
</script>
</body></html>`;
}

describe("a page on another site", { timeout: 180_000 }, () => {
  let appliance;
  let browser;
  let hostile;
  let backup;

  before(async () => {
    // The server's own account of every request, to see what arrived and how it was answered.
    process.env.VELT_LIGHTTPD_EXTRA = [
      'server.modules += ( "mod_accesslog" )',
      'accesslog.filename = "@STATE@/access.log"',
      'accesslog.format = "%>s %u %m %U?%q %{Sec-Fetch-Site}i"',
    ].join("\n");
    appliance = await startAppliance();
    delete process.env.VELT_LIGHTTPD_EXTRA;
    browser = await launch();
    backup = await apiBackup(appliance);
  });

  after(async () => {
    await browser?.close();
    await appliance?.stop();
    await new Promise((ok) => (hostile ? hostile.close(ok) : ok()));
  });

  it("reaches nothing of the module and cannot frame the admin page", async () => {
    // Chromium keeps a login typed for one site away from other sites' pages;
    // not every browser does. The login goes with every request here, as the
    // worst of them would send it, so that the appliance itself must refuse.
    const token = Buffer.from(`${appliance.user}:${appliance.password}`).toString("base64");
    const context = await browser.newContext({ extraHTTPHeaders: { Authorization: `Basic ${token}` } });
    try {
      // The administrator is logged in and has a session open (its id is guessable).
      const admin = await context.newPage();
      await admin.goto(appliance.url);
      await admin.locator("#backup-services[aria-busy=false]").waitFor();
      await admin.close();
      const opened = await apiUpload(context, appliance.url, backup.name, backup.buffer);
      assert.equal(opened.success, true, JSON.stringify(opened));
      const session = opened.data.cfx_id;
      await appliance.sandboxctl("journal", "--clear");
      const tasksBefore = await appliance.sandboxctl("tasks");

      // Another site: "localhost" is not the appliance's 127.0.0.1.
      const entry = `${appliance.url}webapi/entry`;
      const html = hostilePage(appliance.url, entry, backup.buffer.toString("base64"), session);
      hostile = createServer((req, res) => {
        res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
        res.end(html);
      });
      await new Promise((ok) => hostile.listen(0, "127.0.0.1", ok));
      const hostileUrl = `http://localhost:${hostile.address().port}/`;

      const page = await context.newPage();
      await page.goto(hostileUrl);
      await page.waitForFunction(() => document.title === "done", null, { timeout: 30_000 });
      // The image, the form's post (into the hidden frame) and the three fetches.
      const arrived = () =>
        readFileSync(join(appliance.state, "access.log"), "utf8")
          .split("\n")
          .filter((line) => line.includes("/webapi/entry?") && line.endsWith(" cross-site"));
      for (let i = 0; arrived().length < 5 && i < 300; i++) await page.waitForTimeout(100);
      mkdirSync(join(OUTPUT, "cross-site"), { recursive: true });
      await page.screenshot({ path: join(OUTPUT, "cross-site", "01-hostile-page.png"), fullPage: true });

      // Every request the page made arrived, with the login, and was refused before the module.
      const lines = arrived();
      assert.equal(lines.length, 5, lines.join("\n"));
      for (const line of lines) assert.match(line, /^403 admin (GET|POST) /, line);
      assert.equal(lines.filter((l) => l.includes(" GET ") && l.includes("method=start")).length, 1, "the image");
      assert.equal(lines.filter((l) => l.includes("method=upload")).length, 2, "the form and the fetch uploads");
      assert.equal(await appliance.sandboxctl("journal"), "", "no platform call was made");
      assert.equal(await appliance.sandboxctl("tasks"), tasksBefore, "no record was made or changed");
      const listed = await apiCall(context, appliance.url, RESTORE, 1, "list", { cfx_id: session });
      assert.equal(listed.success, true, "the guessed session is still there, not started");

      // The admin page did not render in the frame.
      const frame = page.frames().find((f) => f !== page.mainFrame() && f.name() !== "sink");
      assert.ok(frame, "the frame exists");
      assert.equal(await frame.locator("#backup-services").count(), 0, "the admin page is not in the frame");
      assert.equal(await frame.getByRole("button", { name: "Back up now" }).count(), 0);
    } finally {
      await context.close();
    }
  });
});
