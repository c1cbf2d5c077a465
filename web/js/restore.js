// The restore card: upload, content tree, review, the confirmation, the
// restore job and its outcome, each in its own module; the session is removed
// when it is abandoned.

import * as activity from "./activity.js";
import { RESTORE_API, callOnLeave } from "./api.js";
import { createCard } from "./restore_card.js";
import { initConfirm } from "./restore_confirm.js";
import { initReview } from "./restore_review.js";
import { initRunning } from "./restore_run.js";
import { initUpload } from "./restore_upload.js";
import { say } from "./ui.js";

export { movedHint } from "./restore_words.js";
export { progressOf } from "./restore_run.js";
export { versionNote } from "./restore_upload.js";

export function initRestore() {
  const card = createCard();
  const el = card.el;
  initReview(card);
  initUpload(card);
  const running = initRunning(card);
  initConfirm(card, running);

  el.cancelButton.addEventListener("click", async () => {
    if (card.following !== null) return;
    card.review.stop();
    const had = card.session !== null;
    await card.deleteSession();
    card.clearOutcome();
    say(el.uploadStatus, had ? "The file was closed; nothing was restored." : "");
    el.fileInput.value = "";
    card.updateGates();
    el.fileInput.focus();
  });

  el.reloadButton.addEventListener("click", () => window.location.reload());
  el.againButton.addEventListener("click", () => {
    card.clearOutcome();
    say(el.uploadStatus, "");
    el.fileInput.value = "";
    card.updateGates();
    el.fileInput.focus();
  });

  // A restore that runs when the page opens (a reload, or another tab) is followed.
  function resume() {
    const saved = activity.runningRestore();
    if (!saved || card.following !== null) return;
    // A restore started elsewhere ends what this tab had open, and says so.
    const closed = card.session ? card.session.fileName : null;
    if (closed !== null) {
      if (el.dialog.open) el.dialog.close("back");
      card.deleteSession();
    }
    say(
      el.uploadStatus,
      closed !== null
        ? `Another tab of this page started a restore of ${saved.file || "a file"}, which closed ${closed} here: nothing of ${closed} was restored. Upload it again once that restore has finished.`
        : "",
    );
    card.clearOutcome();
    running.run({ ...saved, startedHere: false });
  }

  // Leaving the page abandons an open session, but never a running restore.
  window.addEventListener("pagehide", () => {
    if (card.uploading) card.uploading.abort();
    if (card.session && card.following === null) {
      callOnLeave(RESTORE_API, 1, "delete", { cfx_id: card.session.cfxId });
      card.closeSessionView();
      say(el.uploadStatus, "The restore session ended when the page was left. Upload the file again to restore it.");
    }
  });

  activity.watch(() => {
    card.updateGates();
    resume();
  });
  card.updateGates();
  resume();
}
