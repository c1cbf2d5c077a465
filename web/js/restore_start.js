// The start of a restore: the backup of the current configuration first when
// the person keeps it ticked, then the restore job, then following it.

import * as activity from "./activity.js";
import { RESTORE_API, call, isUnreachable } from "./api.js";
import { backupFailureText } from "./backup.js";
import { backUpAndDownload } from "./backup_job.js";
import { BUSY_CODES, describeError, describeStartRefusal } from "./messages.js";
import { fileAddress, movedHint } from "./restore_words.js";
import { say, setBar, showError } from "./ui.js";
import { copyName } from "./way_back.js";

// Ends a start that did not happen: the file stays open for another try.
function refused(card, text) {
  const el = card.el;
  card.following = null;
  el.restoreBlock.hidden = true;
  say(el.restoreStatus, "");
  showError(el.restoreError, text);
  card.updateGates();
  el.startButton.focus();
}

// `running` is the running restore's {run, show}.
export async function startRestore(card, running, { backupFirst }) {
  const el = card.el;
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
    backupFirst,
    backupFile: null,
    // Where the appliance answers once the restore wrote the file's network settings.
    address: fileAddress(chosen),
  };
  card.review.stop();
  card.clearOutcome();
  say(el.uploadStatus, "");
  card.following = session.cfxId;
  card.updateGates();
  el.restoreBlock.hidden = false;
  setBar(el.restoreBar, 0);
  el.restorePercent.textContent = "0%";

  if (backupFirst) {
    el.restoreWhat.textContent = "Backing up the current configuration before the restore.";
    el.restoreLabel.textContent = "Backing up first";
    say(el.restoreStatus, "Backing up the current configuration first…");
    try {
      record.backupFile = await backUpAndDownload({
        beforeRestore: true,
        // The copy is named for what it is, never like the file being restored.
        nameAs: (serverName) => copyName(serverName, session.fileName),
        onLost: (pause) =>
          say(el.restoreStatus, `The appliance cannot be reached right now; trying again in ${Math.round(pause / 1000)} s…`),
        onBack: () => say(el.restoreStatus, "Backing up the current configuration first…"),
      });
    } catch (err) {
      return refused(
        card,
        err && err.stage === "start" && BUSY_CODES.has(err.code)
          ? `The restore did not start, and nothing was changed: the backup of the current configuration could not start. ${describeError(err, card.ctx)}`
          : `The restore did not start, and nothing was changed: the backup of the current configuration did not succeed. ${backupFailureText(err)} Try again, or untick "Back up the current configuration first" to restore without it.`,
      );
    }
    record.began = Date.now();
  }

  el.restoreLabel.textContent = "Restoring";
  say(el.restoreStatus, backupFirst ? `Saved ${record.backupFile}. Restore started.` : "Restore started.");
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
    if (BUSY_CODES.has(failure.code)) return refused(card, describeStartRefusal("restore", failure, card.ctx));
    card.following = null;
    running.show({ failure }, record, { notStarted: true });
    card.updateGates();
    return;
  }
  record.taskId = (started && started.task_id) || session.cfxId;
  activity.saveRestore(record);
  card.closeSessionView();
  await running.run(record);
}
