// The restore's confirmation: what the restore will replace, where the
// appliance will be reached afterwards, and whether to back up first.

import { movedHint, summaryLines } from "./preview.js";
import { startRestore } from "./restore_start.js";
import { $ } from "./ui.js";

// `running` is the running restore's {run, show}.
export function initConfirm(card, running) {
  const el = card.el;
  const dialog = el.dialog;

  function open() {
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
