// The restore's confirmation: what the restore will replace, where the
// appliance will be reached afterwards, and the start of the restore job.

import * as activity from "./activity.js";
import { RESTORE_API, call, isUnreachable } from "./api.js";
import { BUSY_CODES, describeStartRefusal } from "./messages.js";
import { changedSettings, summaryLines } from "./preview.js";
import { $, say, setBar, showError } from "./ui.js";

// What to tell the person when a restore with network settings may have moved
// the appliance: the host name and web port the file brings, when they change.
export function movedHint(services) {
  const network = services.find((s) => s.id === "network");
  if (!network) return "";
  if (!network.preview)
    return "The restore includes network settings: if the appliance answers at another address now, open the admin page there.";
  const changed = changedSettings(network.preview);
  const host = changed.find((s) => s.name === "hostname");
  const port = changed.find((s) => s.name === "web_port");
  const where = [host ? `host name ${host.backup}` : "", port ? `web port ${port.backup}` : ""].filter(Boolean);
  return where.length
    ? `The restore includes network settings, which change the appliance's ${where.join(" and ")}: it may answer at another address now. If this page cannot reach it again, open the admin page at its new address.`
    : "";
}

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

  $("confirm-go").addEventListener("click", async () => {
    dialog.close("go");
    const session = card.session;
    if (!session || card.following !== null || !card.reviewPassed) return;
    const selection = session.tree.selection();
    const chosen = session.tree.chosen();
    const overwrite = el.overwrite.checked;
    const record = {
      taskId: session.cfxId,
      began: Date.now(),
      file: session.fileName,
      services: chosen.map((s) => s.text),
      names: [...session.names],
      moved: movedHint(chosen),
      startedHere: true,
    };
    card.review.stop();
    card.clearOutcome();
    say(el.uploadStatus, "");
    el.restoreBlock.hidden = false;
    el.restoreLabel.textContent = "Restoring";
    setBar(el.restoreBar, 0);
    el.restorePercent.textContent = "0%";
    say(el.restoreStatus, "Restore started.");
    card.following = session.cfxId;
    card.updateGates();
    let started;
    try {
      started = await call(RESTORE_API, 1, "start", {
        cfx_id: session.cfxId,
        category_or_service_ids: selection,
        overwrite,
      });
    } catch (failure) {
      if (isUnreachable(failure)) {
        // The start may or may not have reached it: follow the session's record.
        activity.saveRestore({ ...record, startedHere: false });
        card.closeSessionView();
        return running.run({ ...record, startedHere: false });
      }
      card.following = null;
      if (BUSY_CODES.has(failure.code)) {
        // Another job holds the appliance: the file stays open for a later try.
        el.restoreBlock.hidden = true;
        say(el.restoreStatus, "");
        showError(el.restoreError, describeStartRefusal("restore", failure, card.ctx));
        card.updateGates();
        el.startButton.focus();
        return;
      }
      running.show({ failure }, record);
      card.updateGates();
      return;
    }
    record.taskId = (started && started.task_id) || session.cfxId;
    activity.saveRestore(record);
    card.closeSessionView();
    await running.run(record);
  });
}
