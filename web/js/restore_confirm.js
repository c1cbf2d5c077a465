// The restore's confirmation: the plan asked for again, what the restore will
// change, where the appliance will be reached afterwards, whether to back up first.

import { RESTORE_API, call } from "./api.js";
import { describeError } from "./messages.js";
import { renderPreview, summaryLines } from "./preview.js";
import { movedHint } from "./restore_words.js";
import { startRestore } from "./restore_start.js";
import { normalizeTree } from "./tree.js";
import { $, say, showError } from "./ui.js";

// `running` is the running restore's {run, show}.
export function initConfirm(card, running) {
  const el = card.el;
  const dialog = el.dialog;

  function show() {
    const chosen = card.session.tree.chosen();
    $("confirm-file").textContent = card.session.fileName;
    $("confirm-summary").replaceChildren(
      ...summaryLines(chosen, el.overwrite.checked).map((line) => {
        const li = document.createElement("li");
        li.textContent = line;
        return li;
      }),
    );
    const moved = movedHint(chosen);
    $("confirm-network").textContent = moved;
    $("confirm-network").hidden = moved === "";
    dialog.showModal();
    $("confirm-back").focus();
  }

  // The plan of this moment: the configuration may have changed since the
  // content tree was read, so it is asked for again before the confirmation.
  async function open() {
    const session = card.session;
    el.startButton.disabled = true;
    showError(el.planError, "");
    say(el.planStatus, "Working out the restore again against this appliance as it is now…");
    let fresh;
    try {
      const listed = await call(RESTORE_API, 2, "list", { cfx_id: session.cfxId, is_show_shared_folder: true });
      fresh = normalizeTree(listed && listed.config_info_list);
    } catch (err) {
      if (card.session !== session) return;
      say(el.planStatus, "");
      showError(
        el.planError,
        `The restore did not start, and nothing was changed: it could not be worked out again against this appliance as it is now. ${describeError(err, card.ctx)}`,
      );
      card.updateGates();
      return;
    }
    if (card.session !== session || card.following !== null) return;
    session.tree.refresh(fresh);
    renderPreview(el.previewRoot, session.tree.chosen(), el.overwrite.checked);
    say(el.planStatus, "");
    card.updateGates();
    show();
  }

  el.startButton.addEventListener("click", () => {
    if (!card.session || card.following !== null || !card.reviewPassed) return;
    if (card.session.tree.selection().length === 0) return;
    open();
  });

  $("confirm-back").addEventListener("click", () => dialog.close("back"));
  dialog.addEventListener("close", () => {
    if (dialog.returnValue !== "go") el.startButton.focus();
    dialog.returnValue = "";
  });

  $("confirm-go").addEventListener("click", () => {
    dialog.close("go");
    startRestore(card, running, { backupFirst: $("confirm-backup-first").checked });
  });
}
