// Steps on the admin page that several tests share.

// Presses Tab until `locator` has the focus (at most `max` presses): the
// control is reachable with the keyboard alone.
export async function tabTo(page, locator, max = 40) {
  const handle = await locator.elementHandle();
  for (let i = 0; i < max; i++) {
    await page.keyboard.press("Tab");
    if (await handle.evaluate((el) => el === document.activeElement)) return;
  }
  throw new Error(`could not reach ${locator} with ${max} presses of Tab`);
}

// Records every value of `attribute` that the element with `id` takes.
export async function recordAttribute(page, id, attribute) {
  await page.evaluate(
    ([elementId, name]) => {
      const el = document.getElementById(elementId);
      const values = (window.__recorded ??= {})[elementId] = [];
      new MutationObserver(() => values.push(el.getAttribute(name))).observe(el, {
        attributes: true,
        attributeFilter: [name],
      });
    },
    [id, attribute],
  );
  return () => page.evaluate((elementId) => window.__recorded[elementId], id);
}

// Uploads `file` through the page's form with the keyboard; resolves to the
// upload's JSON reply.
export async function uploadThroughPage(page, file) {
  await page.getByLabel("Backup file").setInputFiles(file);
  const reply = page.waitForResponse((r) => r.url().includes("method=upload"), { timeout: 60_000 });
  await page.getByRole("button", { name: "Upload" }).focus();
  await page.keyboard.press("Enter");
  return (await reply).json();
}

// Presses "Restore" once it is enabled and confirms in the dialog.
export async function confirmRestore(page) {
  const restore = page.getByRole("button", { name: "Restore", exact: true });
  await restore.and(page.locator(":enabled")).waitFor();
  await restore.click();
  const dialog = page.getByRole("dialog", { name: /^Restore from .+\?$/ });
  await dialog.waitFor();
  await dialog.getByRole("button", { name: /^Restore from / }).click();
}

// Uploads `file` and starts its restore with everything ticked; resolves to
// the session id.
export async function uploadAndRestore(page, file) {
  const reply = await uploadThroughPage(page, file);
  await confirmRestore(page);
  return reply.data.cfx_id;
}
