// The restore card's shared state: its elements, the open session, the restore
// this tab follows, and the gates that say why a control waits.

import * as activity from "./activity.js";
import { RESTORE_API, call } from "./api.js";
import { $, say, showError } from "./ui.js";

const IDS = {
  fileInput: "restore-file",
  form: "upload-form",
  uploadButton: "upload-button",
  uploadCancel: "upload-cancel",
  uploadWait: "upload-wait",
  uploadBlock: "upload-progress",
  uploadBar: "upload-bar",
  uploadPercent: "upload-percent",
  uploadStatus: "upload-status",
  uploadError: "upload-error",
  busy: "restore-busy",
  sessionBox: "session",
  treeRoot: "content-tree",
  previewRoot: "preview",
  overwrite: "overwrite",
  conflictsStatus: "conflicts-status",
  conflictsWrap: "conflicts-wrap",
  conflictsPager: "conflicts-pager",
  conflictsMeaning: "conflicts-meaning",
  planStatus: "plan-status",
  planError: "plan-error",
  limitError: "limit-error",
  checkError: "check-error",
  checkStatus: "check-status",
  startButton: "restore-start",
  cancelButton: "restore-cancel",
  restoreBlock: "restore-progress",
  restoreWhat: "restore-what",
  restoreBar: "restore-bar",
  restorePercent: "restore-percent",
  restoreLabel: "restore-progress-label",
  restoreStatus: "restore-status",
  outcomeList: "restore-outcome",
  address: "restore-address",
  stalled: "restore-stalled",
  unreachable: "restore-unreachable",
  restoreError: "restore-error",
  after: "restore-after",
  reloadButton: "reload-button",
  againButton: "restore-again",
  dialog: "confirm",
};

// Returns the card: {el, session, following, uploading, reviewPassed, review,
// serviceName, ctx, updateGates(), clearOutcome(), closeSessionView(), deleteSession()}.
// `review` is set by the review module ({schedule, run, stop}).
export function createCard() {
  const el = Object.fromEntries(Object.entries(IDS).map(([key, id]) => [key, $(id)]));
  el.conflictsBody = $("conflicts-table").querySelector("tbody");

  const card = {
    el,
    // The open restore session: {cfxId, fileName, names, tree, version}, or null.
    session: null,
    // The task id of the restore this tab follows, or null.
    following: null,
    // The AbortController of an upload in progress, or null.
    uploading: null,
    reviewPassed: false,
    review: { schedule() {}, run() {}, stop() {} },
  };
  card.serviceName = (id) => (card.session && card.session.names.get(id)) || id;
  card.ctx = { serviceName: card.serviceName };

  const hasFile = () => Boolean(el.fileInput.files && el.fileInput.files.length);

  // Buttons follow what runs, here or in another tab, and say why they wait.
  card.updateGates = () => {
    const restoreRuns = card.following !== null || activity.runningRestore() !== null;
    const backupRuns = activity.runningBackup() !== null;
    const reason = backupRuns
      ? "A backup is running: upload a file or restore when it has finished."
      : restoreRuns
        ? "A restore is running: upload another file when it has finished."
        : "";
    el.busy.textContent = reason;
    el.busy.hidden = reason === "";
    const locked = restoreRuns || backupRuns || card.uploading !== null;
    el.fileInput.disabled = restoreRuns || card.uploading !== null;
    el.uploadButton.disabled = locked || !hasFile();
    // A disabled Upload with no other reason given waits for a file.
    el.uploadWait.textContent = !locked && !hasFile() ? "Choose a backup file above: Upload waits for one." : "";
    el.uploadWait.hidden = el.uploadWait.textContent === "";
    el.startButton.disabled = !card.session || !card.reviewPassed || locked;
    el.cancelButton.disabled = card.following !== null;
    el.overwrite.disabled = card.following !== null;
    if (card.session) card.session.tree.setDisabled(card.following !== null);
  };

  card.clearOutcome = () => {
    say(el.restoreStatus, "");
    el.restoreStatus.classList.remove("ok");
    el.outcomeList.replaceChildren();
    el.outcomeList.hidden = true;
    el.address.replaceChildren();
    el.address.hidden = true;
    showError(el.restoreError, "");
    el.unreachable.hidden = true;
    el.unreachable.replaceChildren();
    el.after.hidden = true;
    el.reloadButton.hidden = true;
    el.againButton.hidden = true;
    document.getElementById("restore-saved-copy")?.remove();
  };

  card.closeSessionView = () => {
    card.session = null;
    card.reviewPassed = false;
    el.sessionBox.hidden = true;
    el.treeRoot.replaceChildren();
    el.previewRoot.replaceChildren();
    el.conflictsBody.replaceChildren();
    el.conflictsWrap.hidden = true;
    el.conflictsPager.replaceChildren();
    say(el.conflictsStatus, "");
    say(el.planStatus, "");
    showError(el.planError, "");
    showError(el.limitError, "");
    showError(el.checkError, "");
    say(el.checkStatus, "");
    el.overwrite.checked = false;
    $("session-version-note").hidden = true;
  };

  card.deleteSession = async () => {
    if (!card.session) return;
    const id = card.session.cfxId;
    card.closeSessionView();
    try {
      await call(RESTORE_API, 1, "delete", { cfx_id: id });
    } catch {
      // Nothing the person could do about it; the page goes on without it.
    }
  };

  return card;
}
