// The restore card's review of a choice: the preview, the conflicts of the
// selection and the account check, asked again after every change.

import { RESTORE_API, call } from "./api.js";
import { conflictMeaning, conflictRows, conflictsFound, renderConflicts } from "./conflicts.js";
import { describeError } from "./messages.js";
import { renderPreview } from "./preview.js";
import { say, showError } from "./ui.js";

const REVIEW_DELAY_MS = 250;
const TYPES = ["user", "group", "share"];

// Sets card.review = {schedule(), run(), stop()}.
export function initReview(card) {
  const el = card.el;
  let seq = 0;
  let timer = null;

  function schedule() {
    card.reviewPassed = false;
    // What was said of the previous choice no longer holds.
    say(el.checkStatus, "");
    say(el.conflictsStatus, "Looking for conflicts…");
    card.updateGates();
    if (card.session) renderPreview(el.previewRoot, card.session.tree.chosen(), el.overwrite.checked, card.session.tree.all());
    el.conflictsMeaning.textContent = conflictMeaning(el.overwrite.checked);
    clearTimeout(timer);
    timer = setTimeout(run, REVIEW_DELAY_MS);
  }

  function stop() {
    clearTimeout(timer);
    seq++;
  }

  async function run() {
    if (!card.session || card.following !== null) return;
    const mine = ++seq;
    const overwrite = el.overwrite.checked;
    const selection = card.session.tree.selection();
    const params = { cfx_id: card.session.cfxId, category_or_service_ids: selection, overwrite };
    card.reviewPassed = false;
    card.updateGates();
    renderPreview(el.previewRoot, card.session.tree.chosen(), overwrite, card.session.tree.all());
    showError(el.limitError, "");
    showError(el.checkError, "");
    say(el.checkStatus, "");
    el.conflictsMeaning.textContent = conflictMeaning(overwrite);
    if (selection.length === 0) {
      el.conflictsWrap.hidden = true;
      el.conflictsPager.replaceChildren();
      say(el.conflictsStatus, "Nothing is chosen. Tick at least one service to restore.");
      return;
    }
    say(el.conflictsStatus, "Looking for conflicts…");
    const current = () => mine === seq && card.session !== null && card.following === null;
    let ok = true;
    try {
      const listing = await call(RESTORE_API, 1, "list_conflict", { ...params, types: TYPES });
      if (!current()) return;
      const rows = conflictRows(listing);
      renderConflicts(el.conflictsBody, rows, overwrite, el.conflictsPager);
      el.conflictsWrap.hidden = rows.length === 0;
      say(el.conflictsStatus, conflictsFound(rows));
    } catch (err) {
      if (!current()) return;
      ok = false;
      el.conflictsWrap.hidden = true;
      el.conflictsPager.replaceChildren();
      say(el.conflictsStatus, "");
      showError(el.limitError, describeError(err, card.ctx));
    }
    try {
      await call(RESTORE_API, 1, "check", params);
      if (!current()) return;
      say(el.checkStatus, "Account check passed: you keep your administrator account.");
    } catch (err) {
      if (!current()) return;
      ok = false;
      showError(el.checkError, `The account check did not pass. ${describeError(err, card.ctx)}`);
      // The reason the restore cannot go on must be seen, also on a phone.
      el.checkError.scrollIntoView({ block: "nearest" });
    }
    card.reviewPassed = ok;
    card.updateGates();
  }

  el.overwrite.addEventListener("change", schedule);
  card.review = { schedule, run, stop };
}
