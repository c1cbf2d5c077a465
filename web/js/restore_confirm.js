// The restore's confirmation: the plan asked for again, what the restore will
// change, where the appliance will be reached afterwards, whether to back up
// first and what that copy can undo. While it is open the plan is asked for
// again every few seconds and at the press, so what it shows stays true.

import { RESTORE_API, call, isUnreachable } from "./api.js";
import { describeError } from "./messages.js";
import { renderPreview, summaryLines } from "./preview.js";
import { movedHint, plannedChanges } from "./restore_words.js";
import { startRestore } from "./restore_start.js";
import { normalizeTree } from "./tree.js";
import { $, say, showError } from "./ui.js";
import { wayBackWords } from "./way_back.js";

// How often the open confirmation asks for the plan again.
export const WATCH_MS = 3000;

const CHANGED =
  "The configuration of this appliance changed while this was open, so the restore was worked out again: the lines below are the new plan. Nothing has started.";

// What the plan shown depends on: the chosen services' plans and the choice.
const planKey = (session, overwrite) => JSON.stringify([overwrite, session.tree.chosen().map((s) => [s.id, s.preview])]);

// `running` is the running restore's {run, show}.
export function initConfirm(card, running) {
  const el = card.el;
  const dialog = el.dialog;
  const go = $("confirm-go");
  const backupFirst = $("confirm-backup-first");
  // The plan the dialog shows, as planKey() gives it.
  let shown = "";
  let watch = null;
  // True from the press of the dialog's Restore until the restore starts or does not.
  let pressing = false;
  // The watch's request in flight: the press waits for it, so that its own
  // request is the last plan this session asked for.
  let ticking = null;

  function drawWayBack(session) {
    const box = $("confirm-way-back");
    if (!backupFirst.checked) {
      box.replaceChildren(
        Object.assign(document.createElement("p"), {
          textContent: "Without that copy, what this restore replaces can only come back from another backup of this appliance.",
        }),
      );
      return;
    }
    const { changes, links } = plannedChanges(session.tree.chosen(), el.overwrite.checked);
    const words = wayBackWords(changes, links);
    box.replaceChildren(
      ...[words.back, words.stays].map((text) => Object.assign(document.createElement("p"), { textContent: text })),
    );
  }

  function draw(session) {
    const chosen = session.tree.chosen();
    const overwrite = el.overwrite.checked;
    $("confirm-title").textContent = `Restore from ${session.fileName}?`;
    go.textContent = `Restore from ${session.fileName}`;
    $("confirm-file").textContent = session.fileName;
    $("confirm-summary").replaceChildren(
      ...summaryLines(chosen, overwrite).map((line) => Object.assign(document.createElement("li"), { textContent: line })),
    );
    const moved = movedHint(chosen);
    $("confirm-network").textContent = moved;
    $("confirm-network").hidden = moved === "";
    drawWayBack(session);
    shown = planKey(session, overwrite);
  }

  // Asks for the plan of this moment and draws it behind the dialog. True
  // when it differs from the one the dialog shows, which it then shows.
  async function replan(session) {
    const listed = await call(RESTORE_API, 2, "list", { cfx_id: session.cfxId, is_show_shared_folder: false });
    if (card.session !== session) return false;
    session.tree.refresh(normalizeTree(listed && listed.config_info_list));
    renderPreview(el.previewRoot, session.tree.chosen(), el.overwrite.checked, session.tree.all());
    if (planKey(session, el.overwrite.checked) === shown) return false;
    if (dialog.open) {
      draw(session);
      const note = $("confirm-changed");
      note.textContent = CHANGED;
      note.hidden = false;
    }
    return true;
  }

  const checkParams = (session) => ({
    cfx_id: session.cfxId,
    category_or_service_ids: session.tree.selection(),
    overwrite: el.overwrite.checked,
  });

  // The account check of this moment failed: the restore waits, and says why.
  function checkFailed(err) {
    card.reviewPassed = false;
    showError(el.checkError, `The account check did not pass. ${describeError(err, card.ctx)}`);
    say(el.checkStatus, "");
    card.updateGates();
    el.checkError.scrollIntoView({ block: "nearest" });
  }

  // A plan that cannot be worked out again leaves nothing to confirm.
  function lost(err) {
    if (dialog.open) dialog.close("back");
    showError(
      el.planError,
      `The restore did not start, and nothing was changed: it could not be worked out again against this appliance as it is now. ${describeError(err, card.ctx)}`,
    );
    card.updateGates();
  }

  function stopWatch() {
    clearTimeout(watch);
    watch = null;
  }

  function startWatch(session) {
    stopWatch();
    watch = setTimeout(async function tick() {
      if (!dialog.open || card.session !== session || card.following !== null) return;
      if (!pressing) {
        try {
          ticking = replan(session);
          await ticking;
        } catch (err) {
          // Out of reach for a moment: the press asks again anyway.
          if (!isUnreachable(err) && !pressing && dialog.open && card.session === session) return lost(err);
        }
      }
      ticking = null;
      if (dialog.open && card.session === session) watch = setTimeout(tick, WATCH_MS);
    }, WATCH_MS);
  }

  // The plan of this moment: the configuration may have changed since the
  // content tree was read, so it is asked for again before the confirmation,
  // and so is the account check.
  async function open() {
    const session = card.session;
    el.startButton.disabled = true;
    showError(el.planError, "");
    say(el.planStatus, "Working out the restore again against this appliance as it is now…");
    try {
      await replan(session);
    } catch (err) {
      if (card.session !== session) return;
      say(el.planStatus, "");
      return lost(err);
    }
    try {
      await call(RESTORE_API, 1, "check", checkParams(session));
    } catch (err) {
      if (card.session !== session) return;
      say(el.planStatus, "");
      return checkFailed(err);
    }
    if (card.session !== session || card.following !== null) return;
    say(el.planStatus, "");
    card.updateGates();
    $("confirm-changed").hidden = true;
    say($("confirm-status"), "");
    showError($("confirm-error"), "");
    go.disabled = false;
    draw(session);
    dialog.showModal();
    $("confirm-back").focus();
    startWatch(session);
  }

  // The press: the plan and the account check once more, and the restore only
  // when the plan is still the one shown.
  async function press() {
    const session = card.session;
    if (!session || pressing) return;
    pressing = true;
    go.disabled = true;
    showError($("confirm-error"), "");
    say($("confirm-status"), "Checking this appliance once more…");
    if (ticking) await ticking.catch(() => {});
    try {
      if (await replan(session)) {
        say($("confirm-status"), "");
        go.focus();
        return;
      }
      await call(RESTORE_API, 1, "check", checkParams(session)).catch((err) => {
        err.accountCheck = true;
        throw err;
      });
    } catch (err) {
      if (card.session !== session) return;
      say($("confirm-status"), "");
      if (err.accountCheck) {
        dialog.close("back");
        return checkFailed(err);
      }
      showError(
        $("confirm-error"),
        `The restore did not start, and nothing was changed: it could not be worked out again against this appliance as it is now. ${describeError(err, card.ctx)}`,
      );
      return;
    } finally {
      pressing = false;
      go.disabled = false;
    }
    if (card.session !== session) return;
    say($("confirm-status"), "");
    dialog.close("go");
    startRestore(card, running, { backupFirst: backupFirst.checked });
  }

  el.startButton.addEventListener("click", () => {
    if (!card.session || card.following !== null || !card.reviewPassed) return;
    if (card.session.tree.selection().length === 0) return;
    open();
  });

  backupFirst.addEventListener("change", () => {
    if (card.session) drawWayBack(card.session);
  });
  $("confirm-back").addEventListener("click", () => dialog.close("back"));
  dialog.addEventListener("close", () => {
    stopWatch();
    if (dialog.returnValue !== "go") el.startButton.focus();
    dialog.returnValue = "";
  });

  go.addEventListener("click", press);
}
