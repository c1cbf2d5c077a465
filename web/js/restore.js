// The restore card: upload, content tree, conflicts, account check, the
// restore job and its outcome; the session is removed when it is abandoned.

import { ApiError, RESTORE_API, call, callOnLeave, poll, upload } from "./api.js";
import { conflictRows, renderConflicts } from "./conflicts.js";
import { describeError, restoreNotes } from "./messages.js";
import { normalizeTree, renderTree } from "./tree.js";
import { $, formatBytes, formatElapsed, say, setBar, showError, sleep } from "./ui.js";

const POLL_MS = 1000;
const REVIEW_DELAY_MS = 250;
const TYPES = ["user", "group", "share"];

// Progress figures of a restore status object: {percent, done, total, current},
// null figures when the object has none.
export function progressOf(status) {
  const s = status || {};
  const p = s.progress;
  let done = null;
  let total = null;
  if (p && typeof p === "object") {
    done = p.done;
    total = p.total;
  } else if (Number.isFinite(s.progress_done) && Number.isFinite(s.progress_total)) {
    done = s.progress_done;
    total = s.progress_total;
  } else if (Number.isFinite(p)) {
    done = p;
    total = 100;
  }
  const ok = Number.isFinite(done) && Number.isFinite(total) && total > 0;
  return {
    percent: ok ? (100 * done) / total : null,
    done: ok ? done : null,
    total: ok ? total : null,
    current: typeof s.current_service === "string" ? s.current_service : "",
  };
}

export function initRestore() {
  const fileInput = $("restore-file");
  const form = $("upload-form");
  const uploadButton = $("upload-button");
  const uploadBlock = $("upload-progress");
  const uploadBar = $("upload-bar");
  const uploadPercent = $("upload-percent");
  const uploadStatus = $("upload-status");
  const uploadError = $("upload-error");
  const sessionBox = $("session");
  const treeRoot = $("content-tree");
  const overwrite = $("overwrite");
  const conflictsStatus = $("conflicts-status");
  const conflictsWrap = $("conflicts-wrap");
  const conflictsBody = $("conflicts-table").querySelector("tbody");
  const limitError = $("limit-error");
  const checkError = $("check-error");
  const checkStatus = $("check-status");
  const startButton = $("restore-start");
  const cancelButton = $("restore-cancel");
  const restoreBlock = $("restore-progress");
  const restoreBar = $("restore-bar");
  const restorePercent = $("restore-percent");
  const restoreLabel = $("restore-progress-label");
  const restoreStatus = $("restore-status");
  const restoreError = $("restore-error");
  const after = $("restore-after");
  const reloadButton = $("reload-button");
  const againButton = $("restore-again");

  // The open restore session, or null.
  let session = null;
  let restoring = false;
  let reviewSeq = 0;
  let reviewTimer = null;
  let reviewPassed = false;

  const serviceName = (id) => (session && session.names.get(id)) || id;
  const ctx = { serviceName };

  function clearOutcome() {
    say(restoreStatus, "");
    restoreStatus.classList.remove("ok");
    showError(restoreError, "");
    after.hidden = true;
    reloadButton.hidden = true;
    againButton.hidden = true;
  }

  function closeSessionView() {
    session = null;
    sessionBox.hidden = true;
    treeRoot.replaceChildren();
    conflictsBody.replaceChildren();
    conflictsWrap.hidden = true;
    say(conflictsStatus, "");
    showError(limitError, "");
    showError(checkError, "");
    say(checkStatus, "");
    restoreBlock.hidden = true;
    overwrite.checked = false;
  }

  async function deleteSession() {
    if (!session) return;
    const id = session.cfxId;
    closeSessionView();
    try {
      await call(RESTORE_API, 1, "delete", { cfx_id: id });
    } catch {
      // Nothing the person could do about it; the page goes on without it.
    }
  }

  fileInput.addEventListener("change", () => {
    uploadButton.disabled = !fileInput.files || fileInput.files.length === 0 || restoring;
    showError(uploadError, "");
  });

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const file = fileInput.files && fileInput.files[0];
    if (!file || restoring) return;
    clearOutcome();
    showError(uploadError, "");
    await deleteSession();
    uploadButton.disabled = true;
    fileInput.disabled = true;
    uploadBlock.hidden = false;
    setBar(uploadBar, 0);
    uploadPercent.textContent = "0%";
    say(uploadStatus, `Uploading ${file.name}…`);
    let stage = "The upload failed.";
    try {
      // The live status speaks at each quarter, not at every event.
      let quarter = 0;
      const data = await upload(RESTORE_API, 1, "upload", file, (loaded, total) => {
        const pct = total > 0 ? (100 * loaded) / total : 0;
        setBar(uploadBar, pct, `${formatBytes(loaded)} of ${formatBytes(total)}`);
        uploadPercent.textContent = `${Math.round(pct)}%`;
        const reached = Math.floor(pct / 25);
        if (reached > quarter && reached < 4) {
          quarter = reached;
          say(uploadStatus, `Uploading ${file.name}… ${reached * 25}%`);
        }
      });
      setBar(uploadBar, 100);
      uploadPercent.textContent = "100%";
      const cfxId = data && data.cfx_id;
      if (typeof cfxId !== "string" || cfxId === "") throw new ApiError(4401, null);
      session = { cfxId, names: new Map(), tree: null, version: String(data.cfx_version ?? "") };
      say(uploadStatus, "Reading the file's contents…");
      stage = "The file's contents could not be read.";
      const listed = await call(RESTORE_API, 2, "list", { cfx_id: cfxId, is_show_shared_folder: true });
      const categories = normalizeTree(listed && listed.config_info_list);
      for (const c of categories) {
        session.names.set(c.id, c.text);
        for (const s of c.services) session.names.set(s.id, s.text);
      }
      $("session-file").textContent = file.name;
      $("session-version").textContent = session.version || "unknown";
      session.tree = renderTree(treeRoot, categories, scheduleReview);
      sessionBox.hidden = false;
      uploadBlock.hidden = true;
      say(uploadStatus, `${file.name} is ready. Choose what to restore.`);
      treeRoot.querySelector("input")?.focus();
      review();
    } catch (err) {
      uploadBlock.hidden = true;
      say(uploadStatus, "");
      showError(uploadError, `${stage} ${describeError(err, ctx)}`);
      await deleteSession();
    } finally {
      fileInput.disabled = false;
      uploadButton.disabled = !fileInput.files || fileInput.files.length === 0;
      if (document.activeElement === document.body) (uploadButton.disabled ? fileInput : uploadButton).focus();
    }
  });

  function scheduleReview() {
    reviewPassed = false;
    startButton.disabled = true;
    clearTimeout(reviewTimer);
    reviewTimer = setTimeout(review, REVIEW_DELAY_MS);
  }

  overwrite.addEventListener("change", scheduleReview);

  // Lists the conflicts of the selection and runs the account check.
  async function review() {
    if (!session || restoring) return;
    const seq = ++reviewSeq;
    const selection = session.tree.selection();
    const params = { cfx_id: session.cfxId, category_or_service_ids: selection, overwrite: overwrite.checked };
    reviewPassed = false;
    startButton.disabled = true;
    showError(limitError, "");
    showError(checkError, "");
    say(checkStatus, "");
    if (selection.length === 0) {
      conflictsWrap.hidden = true;
      say(conflictsStatus, "Nothing is chosen. Tick at least one service to restore.");
      return;
    }
    say(conflictsStatus, "Looking for conflicts…");
    const current = () => seq === reviewSeq && session !== null && !restoring;
    let ok = true;
    try {
      const listing = await call(RESTORE_API, 1, "list_conflict", { ...params, types: TYPES });
      if (!current()) return;
      const rows = conflictRows(listing);
      renderConflicts(conflictsBody, rows, overwrite.checked);
      conflictsWrap.hidden = rows.length === 0;
      say(
        conflictsStatus,
        rows.length === 0
          ? "No conflicts: nothing in the file clashes with this appliance."
          : rows.length === 1
            ? "1 conflict found."
            : `${rows.length} conflicts found.`,
      );
    } catch (err) {
      if (!current()) return;
      ok = false;
      conflictsWrap.hidden = true;
      say(conflictsStatus, "");
      showError(limitError, describeError(err, ctx));
    }
    try {
      await call(RESTORE_API, 1, "check", params);
      if (!current()) return;
      say(checkStatus, "Account check passed: you keep your administrator account.");
    } catch (err) {
      if (!current()) return;
      ok = false;
      showError(checkError, `The account check did not pass. ${describeError(err, ctx)}`);
    }
    reviewPassed = ok;
    startButton.disabled = !ok;
  }

  cancelButton.addEventListener("click", async () => {
    if (restoring) return;
    clearTimeout(reviewTimer);
    reviewSeq++;
    await deleteSession();
    say(uploadStatus, "");
    clearOutcome();
    say(restoreStatus, "The restore was cancelled.");
    fileInput.value = "";
    uploadButton.disabled = true;
    fileInput.focus();
  });

  // Locks the upload and the choices while a restore runs.
  function setRestoring(on) {
    restoring = on;
    cancelButton.disabled = on;
    overwrite.disabled = on;
    fileInput.disabled = on;
    uploadButton.disabled = on || !fileInput.files || fileInput.files.length === 0;
    if (session) session.tree.setDisabled(on);
    if (on) startButton.disabled = true;
  }

  // Polls the restore once a second until its outcome: {status} or {failure}.
  async function followRestore(taskId, names, began) {
    const nameOf = (id) => names.get(id) || id;
    restoreBlock.hidden = false;
    let spoken = "";
    try {
      for (;;) {
        const status = await poll(RESTORE_API, 1, "status", { task_id: taskId });
        const p = progressOf(status);
        const elapsed = formatElapsed((Date.now() - began) / 1000);
        if (p.percent !== null) {
          const what = p.current ? `, ${nameOf(p.current)}` : "";
          setBar(restoreBar, p.percent, `${p.done} of ${p.total} services${what}`);
          restorePercent.textContent = `${Math.round(p.percent)}%`;
          // The live status speaks when the restore moves on to another service.
          if (p.current && p.current !== spoken && status.finish !== true) {
            spoken = p.current;
            say(restoreStatus, `Restoring ${nameOf(p.current)}: ${p.done} of ${p.total} services done.`);
          }
        }
        restoreLabel.textContent = p.current ? `Restoring ${nameOf(p.current)} (${elapsed})` : `Restoring (${elapsed})`;
        if (status && status.finish === true) return { status };
        await sleep(POLL_MS);
      }
    } catch (failure) {
      return { failure };
    }
  }

  startButton.addEventListener("click", async () => {
    if (!session || restoring || !reviewPassed) return;
    const selection = session.tree.selection();
    if (selection.length === 0) return;
    const names = session.names;
    clearTimeout(reviewTimer);
    reviewSeq++;
    clearOutcome();
    setRestoring(true);
    restoreBlock.hidden = false;
    restoreLabel.textContent = "Restoring";
    setBar(restoreBar, 0);
    restorePercent.textContent = "0%";
    say(restoreStatus, "Restore started.");
    const began = Date.now();
    let outcome;
    try {
      const started = await call(RESTORE_API, 1, "start", {
        cfx_id: session.cfxId,
        category_or_service_ids: selection,
        overwrite: overwrite.checked,
      });
      const taskId = (started && started.task_id) || session.cfxId;
      running.save({ taskId, began, names: [...names] });
      outcome = await followRestore(taskId, names, began);
    } catch (failure) {
      outcome = { failure };
    }
    // A final status answer has removed the session on the appliance.
    running.clear();
    setRestoring(false);
    showOutcome(outcome.status, outcome.failure, names);
  });

  // A restore that was running when the page was left or reloaded is followed
  // again until its outcome.
  async function resumeRestore() {
    const saved = running.load();
    if (!saved) return;
    const names = new Map(saved.names);
    setRestoring(true);
    say(uploadStatus, "A restore started earlier is running.");
    const outcome = await followRestore(saved.taskId, names, saved.began);
    running.clear();
    setRestoring(false);
    showOutcome(outcome.status, outcome.failure, names);
  }

  function showOutcome(status, failure, names) {
    closeSessionView();
    say(uploadStatus, "");
    after.hidden = false;
    againButton.hidden = false;
    const detail = failure && failure.detail;
    const redirect = (status && status.is_redirect === true) || (detail && detail.is_redirect === true);
    const moved = "The network settings changed: reload the page to reach the appliance again.";
    if (status) {
      say(restoreStatus, `The restore finished. The configuration from the file is in place.${redirect ? ` ${moved}` : ""}`);
      restoreStatus.classList.add("ok");
    } else {
      const text = describeError(failure, { serviceName: (id) => names.get(id) || id });
      showError(restoreError, `The restore failed. ${text}`, [...restoreNotes(detail), ...(redirect ? [moved] : [])]);
    }
    reloadButton.hidden = !redirect;
    (redirect ? reloadButton : againButton).focus();
  }

  reloadButton.addEventListener("click", () => window.location.reload());
  againButton.addEventListener("click", () => {
    clearOutcome();
    say(uploadStatus, "");
    fileInput.value = "";
    uploadButton.disabled = true;
    fileInput.focus();
  });

  // Leaving the page abandons an open session, but never a running restore.
  window.addEventListener("pagehide", () => {
    if (session && !restoring) {
      callOnLeave(RESTORE_API, 1, "delete", { cfx_id: session.cfxId });
      closeSessionView();
      say(uploadStatus, "The restore session ended when the page was left. Upload the file again to restore it.");
    }
  });

  resumeRestore();
}

// The running restore, kept for this tab across reloads.
const running = {
  key: "velt-admin-page.running-restore",
  save(value) {
    try {
      sessionStorage.setItem(this.key, JSON.stringify(value));
    } catch {
      // Without storage a reload only loses sight of the restore, not the restore.
    }
  },
  load() {
    try {
      const value = JSON.parse(sessionStorage.getItem(this.key) || "null");
      return value && typeof value.taskId === "string" && Array.isArray(value.names) ? value : null;
    } catch {
      return null;
    }
  },
  clear() {
    try {
      sessionStorage.removeItem(this.key);
    } catch {
      // Nothing kept, nothing to clear.
    }
  },
};
