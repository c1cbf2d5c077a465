// A page that stays light at any size: the content tree and the conflicts of
// a file as large as a million-user appliance's (the listings made large on
// their way to the page) draw a bounded number of elements, and long lists are
// searched and paged. The time from a toggle to the next frame is printed as a
// figure, not asserted.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { DESKTOP, applianceFixture } from "../lib/fixture.mjs";
import { uploadThroughPage } from "../lib/page_helpers.mjs";

const FOLDERS = 50_000;
const CONFLICTS = 120_000;
const USERS_UNCHANGED = 999_990;
// Everything the page draws, with the tree, the preview, a page of conflicts
// and a page of folders: far below one element per item.
const MAX_ELEMENTS = 1500;

const method = (url) => new URL(url).searchParams.get("method");

async function enlarge(page) {
  await page.route(
    (url) => method(url) === "list" && new URL(url).searchParams.get("version") === "2",
    async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      for (const category of body.data.config_info_list) {
        for (const node of [category, ...(category.services || [])]) {
          if (node.id === "share") {
            node.shared_folders = Array.from({ length: FOLDERS }, (_, i) => `share${String(i).padStart(5, "0")}`);
            node.count = FOLDERS;
          }
          if (node.id === "user") {
            node.count = 1_000_000;
            // The plans as a million users' tree carries them: counts of
            // everything beside the same few sample rows.
            for (const plan of Object.values(node.preview?.plans || {})) {
              const shown = plan.unchanged.samples.length;
              plan.unchanged = { count: USERS_UNCHANGED, samples: plan.unchanged.samples, more: USERS_UNCHANGED - shown };
              plan.counts.unchanged = USERS_UNCHANGED;
            }
          }
        }
      }
      await route.fulfill({ response, json: body });
    },
  );
  await page.route(
    (url) => method(url) === "list_conflict",
    (route) =>
      route.fulfill({
        json: {
          success: true,
          data: {
            user: Array.from({ length: CONFLICTS }, (_, i) => ({
              name: `user${String(i).padStart(6, "0")}`,
              backup: { uid: 100000 + i },
              local: { uid: 300000 + i },
              need_overwrite: true,
            })),
            group: [],
            share: [],
            need_overwrite: true,
          },
        },
      }),
  );
}

const elementCount = (page) => page.evaluate(() => document.getElementsByTagName("*").length);

// Milliseconds from a click on `selector` to the frame after it.
const toNextFrame = (page, selector) =>
  page.evaluate(
    (sel) =>
      new Promise((resolve) => {
        const t0 = performance.now();
        document.querySelector(sel).click();
        requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - t0), 0));
      }),
    selector,
  );

describe("a page that stays light at a million users", { timeout: 240_000 }, () => {
  const f = applianceFixture({ backup: true });

  it("counts long lists, pages and searches them, and draws a bounded number of elements", async () => {
    await f.withPage("large-tree", DESKTOP, async (page, shot) => {
      await enlarge(page);
      await uploadThroughPage(page, f.backupFile);
      await page.getByText(`${CONFLICTS.toLocaleString("en")} conflicts found.`).waitFor({ timeout: 60_000 });
      const folders = page.locator("#content-tree details.folders-view");
      assert.equal(await folders.locator("summary").innerText(), "50,000 shared folders: show their names");
      assert.equal(await page.locator("#content-tree .folders li").count(), 0, "no folder is drawn before it is asked for");
      assert.equal(await page.locator("#conflicts-table tbody tr").count(), 50);
      const users = page.locator("#preview section.preview-service", { has: page.locator("h4", { hasText: "Local users" }) });
      assert.match(await users.innerText(), /999,990 unchanged/);
      const drawn = await elementCount(page);
      assert.ok(drawn < MAX_ELEMENTS, `${drawn} elements`);
      await shot("listed");

      // The folders: a page at a time, and a search over all of them.
      await folders.locator("summary").click();
      // The list is drawn by the toggle event, which comes after the click.
      await folders.locator(".folders li").first().waitFor();
      assert.equal(await folders.locator(".folders li").count(), 50);
      assert.equal(await folders.getByRole("status").innerText(), "Showing 1–50 of 50,000 shared folders.");
      await folders.getByRole("button", { name: "Next page" }).click();
      assert.equal(await folders.locator(".folders li").first().innerText(), "share00050");
      await folders.getByLabel("Find shared folders").fill("are4999");
      assert.equal(await folders.getByRole("status").innerText(), "Showing 1–10 of 10 shared folders matching “are4999” (of 50,000).");
      assert.equal(await folders.getByRole("button", { name: "Next page" }).isVisible(), false);
      await folders.getByLabel("Find shared folders").fill("no such folder");
      assert.equal(await folders.getByRole("status").innerText(), "No shared folders match “no such folder”.");
      await shot("folders-searched");

      // The conflicts: the same, and a toggle of overwrite redraws one page.
      const pager = page.locator("#conflicts-pager");
      await pager.getByLabel("Find conflicts").fill("user119999");
      assert.equal(await page.locator("#conflicts-table tbody tr").count(), 1);
      assert.equal(await page.locator("#conflicts-table tbody th").innerText(), "user119999");
      const frames = [];
      for (let i = 0; i < 4; i++) frames.push(await toNextFrame(page, "#overwrite"));
      await page.getByText(`${CONFLICTS.toLocaleString("en")} conflicts found.`).waitFor({ timeout: 60_000 });
      assert.equal(await page.locator("#conflicts-table tbody tr").count(), 50);
      assert.ok((await elementCount(page)) < MAX_ELEMENTS);
      console.log(`# overwrite toggle to the next frame at ${FOLDERS} folders, ${CONFLICTS} conflicts, plans of 1,000,000 users: ${frames.map((t) => t.toFixed(1)).join(", ")} ms`);
      await shot("toggled");
    });
  });
});
