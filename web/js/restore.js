// The restore card: upload, content tree, preview, conflicts, account check,
// the confirmation, the restore job and its outcome; the session is removed
// when it is abandoned.

import * as activity from "./activity.js";
import { ApiError, RESTORE_API, call, callOnLeave, isUnreachable, poll, sniffFile, upload } from "./api.js";
import { conflictRows, renderConflicts } from "./conflicts.js";
import { describeError, describeUploadRefusal, restoreNotes } from "./messages.js";
import { changedSettings, renderPreview, summaryLines } from "./preview.js";
import { fileFactsOf, normalizeTree, renderTree } from "./tree.js";
import { $, formatBytes, formatElapsed, formatTime, say, setBar, showError, sleep } from "./ui.js";

const POLL_MS = 1000;
const REVIEW_DELAY_MS = 250;
// How long to wait for another tab's copy of an outcome the appliance gave once.
const OUTCOME_GRACE_MS = 1500;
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

export function versionNote(facts) {
  if (!facts || !facts.system_version) return "";
  if (facts.relation === "newer")
    return `The file comes from a newer system version (${facts.cfx_version}) than this appliance's (${facts.system_version}): settings it holds may not all apply here.`;
  if (facts.relation === "older")
    return `The file comes from an older system version (${facts.cfx_version}) than this appliance's (${facts.system_version}).`;
  return "";
}

export function initRestore() {
  const fileInput = $("restore-file");
  const form = $("upload-form");
  const uploadButton = $("upload-button");
  const uploadCancel = $("upload-cancel");
  const uploadBlock = $("upload-progress");
  const uploadBar = $("upload-bar");
  const uploadPercent = $("upload-percent");
  const uploadStatus = $("upload-status");
  const uploadError = $("upload-error");
  const busy = $("restore-busy");
  const sessionBox = $("session");
  const treeRoot = $("content-tree");
  const previewRoot = $("preview");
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
  const restoreWhat = $("restore-what");
  const restoreBar = $("restore-bar");
  const restorePercent = $("restore-percent");
  const restoreLabel = $("restore-progress-label");
  const restoreStatus = $("restore-status");
  const unreachable = $("restore-unreachable");
  const restoreError = $("restore-error");
  const after = $("restore-after");
  const reloadButton = $("reload-button");
  const againButton = $("restore-again");
  const dialog = $("confirm");

  // The open restore session, or null.
  let session = null;
  // The task id of the restore this tab follows, or null.
  let following = null;
  let uploading = null; // the AbortController of an upload in progress
  let reviewSeq = 0;
  let reviewTimer = null;
  let reviewPassed = false;

  const serviceName = (id) => (session && session.names.get(id)) || id;
  const ctx = { serviceName };
  const hasFile = () => Boolean(fileInput.files && fileInput.files.length);

  // Buttons follow what runs, here or in another tab, and say why they wait.
  function updateGates() {
    const restoreRuns = following !== null || activity.runningRestore() !== null;
    const backupRuns = activity.runningBackup() !== null;
    const reason = backupRuns
      ? "A backup is running: upload a file or restore when it has finished."
      : restoreRuns
        ? "A restore is running: upload another file when it has finished."
        : "";
    busy.textContent = reason;
    busy.hidden = reason === "";
    const locked = restoreRuns || backupRuns || uploading !== null;
    fileInput.disabled = restoreRuns || uploading !== null;
    uploadButton.disabled = locked || !hasFile();
    startButton.disabled = !session || !reviewPassed || locked;
    cancelButton.disabled = following !== null;
    overwrite.disabled = following !== null;
    if (session) session.tree.setDisabled(following !== null);
  }

  function clearOutcome() {
    say(restoreStatus, "");
    restoreStatus.classList.remove("ok");
    showError(restoreError, "");
    unreachable.hidden = true;
    unreachable.replaceChildren();
    after.hidden = true;
    reloadButton.hidden = true;
    againButton.hidden = true;
  }

  function closeSessionView() {
    session = null;
    reviewPassed = false;
    sessionBox.hidden = true;
    treeRoot.replaceChildren();
    previewRoot.replaceChildren();
    conflictsBody.replaceChildren();
    conflictsWrap.hidden = true;
    say(conflictsStatus, "");
    showError(limitError, "");
    showError(checkError, "");
    say(checkStatus, "");
    overwrite.checked = false;
    $("session-version-note").hidden = true;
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
    showError(uploadError, "");
    say(uploadStatus, "");
    updateGates();
  });

  uploadCancel.addEventListener("click", () => {
    if (uploading) uploading.abort();
  });

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const file = fileInput.files && fileInput.files[0];
    if (!file || uploadButton.disabled) return;
    clearOutcome();
    showError(uploadError, "");
    // A file that is not gzip-compressed is not a backup file: say so before sending it.
    const kind = await sniffFile(file);
    if (kind !== "gzip") {
      showError(
        uploadError,
        kind === "empty"
          ? `${file.name} is empty: it is not a backup file. Choose a .cfx file made by "Back up now".`
          : `${file.name} is not a backup file: a backup file is gzip-compressed, and this one is not. Choose a .cfx file made by "Back up now".`,
      );
      fileInput.focus();
      return;
    }
    await deleteSession();
    uploading = new AbortController();
    updateGates();
    uploadCancel.hidden = false;
    uploadCancel.disabled = false;
    uploadBlock.hidden = false;
    setBar(uploadBar, 0);
    uploadPercent.textContent = "0%";
    say(uploadStatus, `Uploading ${file.name}…`);
    let stage = "upload";
    try {
      // The live status speaks at each quarter, not at every event.
      let quarter = 0;
      const data = await upload(
        RESTORE_API,
        1,
        "upload",
        file,
        (loaded, total) => {
          const pct = total > 0 ? (100 * loaded) / total : 0;
          setBar(uploadBar, pct, `${formatBytes(loaded)} of ${formatBytes(total)}`);
          uploadPercent.textContent = `${Math.round(pct)}%`;
          const reached = Math.floor(pct / 25);
          if (reached > quarter && reached < 4) {
            quarter = reached;
            say(uploadStatus, `Uploading ${file.name}… ${reached * 25}%`);
          }
          // Once every byte is sent the appliance opens the session; stopping
          // now could leave one behind that this page never learns of.
          if (loaded >= total) {
            uploadCancel.disabled = true;
            say(uploadStatus, `Checking ${file.name} on the appliance…`);
          }
        },
        { signal: uploading.signal },
      );
      setBar(uploadBar, 100);
      uploadPercent.textContent = "100%";
      uploadCancel.hidden = true;
      const cfxId = data && data.cfx_id;
      if (typeof cfxId !== "string" || cfxId === "") throw new ApiError(4401, null);
      session = { cfxId, fileName: file.name, names: new Map(), tree: null, version: String(data.cfx_version ?? "") };
      say(uploadStatus, "Reading the file's contents…");
      stage = "contents";
      const listed = await call(RESTORE_API, 2, "list", { cfx_id: cfxId, is_show_shared_folder: true });
      const raw = listed && listed.config_info_list;
      const categories = normalizeTree(raw);
      for (const c of categories) {
        session.names.set(c.id, c.text);
        for (const s of c.services) session.names.set(s.id, s.text);
      }
      showFacts(file.name, fileFactsOf(raw), session.version);
      session.tree = renderTree(treeRoot, categories, scheduleReview);
      sessionBox.hidden = false;
      uploadBlock.hidden = true;
      say(uploadStatus, `${file.name} is ready. Choose what to restore.`);
      treeRoot.querySelector("input")?.focus();
      review();
    } catch (err) {
      uploadBlock.hidden = true;
      uploadCancel.hidden = true;
      if (err && err.name === "AbortError") {
        say(uploadStatus, `The upload of ${file.name} was cancelled; nothing was kept on the appliance.`);
      } else {
        say(uploadStatus, "");
        showError(
          uploadError,
          stage === "upload"
            ? describeUploadRefusal(err, file.name)
            : `The file's contents could not be read. ${describeError(err, ctx)}`,
        );
      }
      await deleteSession();
    } finally {
      uploading = null;
      updateGates();
      if (document.activeElement === document.body || document.activeElement === uploadCancel)
        (uploadButton.disabled ? fileInput : uploadButton).focus();
    }
  });

  function showFacts(fileName, facts, version) {
    $("session-file").textContent = fileName;
    $("session-created").textContent = facts && facts.created ? formatTime(facts.created) : "unknown";
    $("session-host").textContent = (facts && facts.hostname) || "unknown";
    const ours = facts && facts.system_version ? facts.system_version : "";
    const relation = facts && facts.relation;
    const shown = version || (facts && facts.cfx_version) || "unknown";
    $("session-version").textContent =
      ours && relation === "newer"
        ? `${shown} (newer than this appliance's ${ours})`
        : ours && relation === "older"
          ? `${shown} (older than this appliance's ${ours})`
          : ours
            ? `${shown} (the same as this appliance's)`
            : shown;
    const note = $("session-version-note");
    note.textContent = versionNote(facts);
    note.hidden = note.textContent === "";
  }

  function scheduleReview() {
    reviewPassed = false;
    // What was said of the previous choice no longer holds.
    say(checkStatus, "");
    say(conflictsStatus, "Looking for conflicts…");
    updateGates();
    if (session) renderPreview(previewRoot, session.tree.chosen(), overwrite.checked);
    clearTimeout(reviewTimer);
    reviewTimer = setTimeout(review, REVIEW_DELAY_MS);
  }

  overwrite.addEventListener("change", scheduleReview);

  // Shows the preview, lists the conflicts of the selection and runs the account check.
  async function review() {
    if (!session || following !== null) return;
    const seq = ++reviewSeq;
    const selection = session.tree.selection();
    const params = { cfx_id: session.cfxId, category_or_service_ids: selection, overwrite: overwrite.checked };
    reviewPassed = false;
    updateGates();
    renderPreview(previewRoot, session.tree.chosen(), overwrite.checked);
    showError(limitError, "");
    showError(checkError, "");
    say(checkStatus, "");
    if (selection.length === 0) {
      conflictsWrap.hidden = true;
      say(conflictsStatus, "Nothing is chosen. Tick at least one service to restore.");
      return;
    }
    say(conflictsStatus, "Looking for conflicts…");
    const current = () => seq === reviewSeq && session !== null && following === null;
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
      // The reason the restore cannot go on must be seen, also on a phone.
      checkError.scrollIntoView({ block: "nearest" });
    }
    reviewPassed = ok;
    updateGates();
  }

  cancelButton.addEventListener("click", async () => {
    if (following !== null) return;
    clearTimeout(reviewTimer);
    reviewSeq++;
    const had = session !== null;
    await deleteSession();
    clearOutcome();
    say(uploadStatus, had ? "The file was closed; nothing was restored." : "");
    fileInput.value = "";
    updateGates();
    fileInput.focus();
  });

  // Shows that the appliance is out of reach and what that means.
  function showUnreachable(record, pauseMs) {
    unreachable.replaceChildren();
    const lines = [
      `The appliance cannot be reached right now, so the outcome of the restore is not known yet. Trying again in ${Math.round(pauseMs / 1000)} s…`,
    ];
    if (record.moved) lines.push(record.moved);
    for (const line of lines) {
      const p = document.createElement("p");
      p.textContent = line;
      unreachable.append(p);
    }
    unreachable.hidden = false;
  }

  // Follows the restore `record` until its outcome: {status}, {failure},
  // or {unknown: true} when the appliance no longer holds an outcome to give.
  async function followRestore(record) {
    const names = new Map(record.names);
    const nameOf = (id) => names.get(id) || id;
    following = record.taskId;
    updateGates();
    restoreBlock.hidden = false;
    restoreWhat.textContent = `Restoring ${record.file || "the file"}: ${record.services.join(", ")}.`;
    restoreBlock.scrollIntoView({ block: "nearest" });
    let spoken = "";
    let lost = false;
    try {
      for (;;) {
        const known = activity.outcomeOf(record.taskId);
        if (known) return known;
        let status;
        try {
          status = await poll(RESTORE_API, 1, "status", { task_id: record.taskId }, {
            onLost: (_, pause) => {
              lost = true;
              showUnreachable(record, pause);
            },
            onBack: () => {
              unreachable.hidden = true;
            },
          });
        } catch (err) {
          if (err instanceof ApiError && err.code === 4401) {
            // The appliance gives an outcome once; another tab may have it.
            await sleep(OUTCOME_GRACE_MS);
            const other = activity.outcomeOf(record.taskId);
            if (other) return other;
            if (lost || !record.startedHere) return { unknown: true };
          }
          return { failure: err };
        }
        const p = progressOf(status);
        const elapsed = formatElapsed((Date.now() - record.began) / 1000);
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
    } finally {
      unreachable.hidden = true;
    }
  }

  // Turns what followRestore() found into what other tabs may read.
  function shareOutcome(taskId, outcome) {
    if (outcome.failure !== undefined) {
      const f = outcome.failure;
      const unreachableNow = isUnreachable(f);
      activity.finishRestore(taskId, unreachableNow ? { unknown: true } : { code: f.code, detail: f.detail ?? null });
    } else {
      activity.finishRestore(taskId, outcome);
    }
  }

  async function runFollowed(record) {
    const outcome = await followRestore(record);
    if (outcome.failure === undefined || !isUnreachable(outcome.failure)) shareOutcome(record.taskId, outcome);
    following = null;
    showOutcome(outcome, record);
    updateGates();
  }

  function openConfirmation() {
    const chosen = session.tree.chosen();
    $("confirm-file").textContent = session.fileName;
    $("confirm-summary").replaceChildren(
      ...summaryLines(chosen, overwrite.checked).map((line) => {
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

  startButton.addEventListener("click", () => {
    if (!session || following !== null || !reviewPassed) return;
    if (session.tree.selection().length === 0) return;
    openConfirmation();
  });

  $("confirm-back").addEventListener("click", () => dialog.close("back"));
  dialog.addEventListener("close", () => {
    if (dialog.returnValue !== "go") startButton.focus();
    dialog.returnValue = "";
  });

  $("confirm-go").addEventListener("click", async () => {
    dialog.close("go");
    if (!session || following !== null || !reviewPassed) return;
    const selection = session.tree.selection();
    const chosen = session.tree.chosen();
    const record = {
      taskId: session.cfxId,
      began: Date.now(),
      file: session.fileName,
      services: chosen.map((s) => s.text),
      names: [...session.names],
      moved: movedHint(chosen),
      startedHere: true,
    };
    clearTimeout(reviewTimer);
    reviewSeq++;
    clearOutcome();
    say(uploadStatus, "");
    restoreBlock.hidden = false;
    restoreLabel.textContent = "Restoring";
    setBar(restoreBar, 0);
    restorePercent.textContent = "0%";
    say(restoreStatus, "Restore started.");
    following = session.cfxId;
    updateGates();
    let started;
    try {
      started = await call(RESTORE_API, 1, "start", {
        cfx_id: session.cfxId,
        category_or_service_ids: selection,
        overwrite: overwrite.checked,
      });
    } catch (failure) {
      if (isUnreachable(failure)) {
        // The start may or may not have reached it: follow the session's record.
        activity.saveRestore({ ...record, startedHere: false });
        closeSessionView();
        return runFollowed({ ...record, startedHere: false });
      }
      following = null;
      showOutcome({ failure }, record);
      updateGates();
      return;
    }
    record.taskId = (started && started.task_id) || session.cfxId;
    activity.saveRestore(record);
    closeSessionView();
    await runFollowed(record);
  });

  // A restore that runs when the page opens (a reload, or another tab) is followed.
  function resumeRestore() {
    const saved = activity.runningRestore();
    if (!saved || following !== null) return;
    // A restore started elsewhere ends what this tab had open.
    if (session) deleteSession();
    say(uploadStatus, "");
    clearOutcome();
    runFollowed({ ...saved, startedHere: false });
  }

  function showOutcome(outcome, record) {
    closeSessionView();
    restoreBlock.hidden = true;
    say(uploadStatus, "");
    say(restoreStatus, "");
    fileInput.value = "";
    after.hidden = false;
    againButton.hidden = false;
    const names = new Map(record.names);
    const status = outcome.status;
    const failure = outcome.failure ?? (outcome.code !== undefined ? new ApiError(outcome.code, outcome.detail) : null);
    const detail = failure && failure.detail;
    const redirect = (status && status.is_redirect === true) || (detail && detail.is_redirect === true);
    const moved = "The network settings changed: reload the page to reach the appliance again.";
    const what = `${record.file || "the file"} (${record.services.join(", ")})`;
    if (status) {
      say(restoreStatus, `The restore finished. The configuration from ${what} is in place.${redirect ? ` ${moved}` : ""}`);
      restoreStatus.classList.add("ok");
    } else if (outcome.unknown) {
      showError(
        restoreError,
        `The restore of ${what} has ended, but its outcome is not known: the appliance gave it once, and this page did not receive it (the connection was lost, or another page read it). Check the configuration on this appliance.`,
        record.moved ? [record.moved] : [],
      );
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
    updateGates();
    fileInput.focus();
  });

  // Leaving the page abandons an open session, but never a running restore.
  window.addEventListener("pagehide", () => {
    if (uploading) uploading.abort();
    if (session && following === null) {
      callOnLeave(RESTORE_API, 1, "delete", { cfx_id: session.cfxId });
      closeSessionView();
      say(uploadStatus, "The restore session ended when the page was left. Upload the file again to restore it.");
    }
  });

  activity.watch(() => {
    updateGates();
    resumeRestore();
  });
  updateGates();
  resumeRestore();
}
