// The restore card's upload: the file checked before it is sent, the upload
// with its progress, then the file's facts and content tree.

import { ApiError, RESTORE_API, call, sniffFile, upload } from "./api.js";
import { readManifest } from "./backup_manifest.js";
import { describeError, describeUploadRefusal } from "./messages.js";
import { fileFactsOf, normalizeTree, renderTree } from "./tree.js";
import { $, formatBytes, formatTime, say, setBar, showError } from "./ui.js";

export function versionNote(facts) {
  if (!facts || !facts.system_version) return "";
  if (facts.relation === "newer")
    return `The file comes from a newer system version (${facts.cfx_version}) than this appliance's (${facts.system_version}): settings it holds may not all apply here.`;
  if (facts.relation === "older")
    return `The file comes from an older system version (${facts.cfx_version}) than this appliance's (${facts.system_version}).`;
  return "";
}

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

// For a file refused as newer: its versions and this appliance's
// (/appliance.json), either null when it cannot be read.
async function versionsOf(file) {
  const [manifest, appliance] = await Promise.all([
    readManifest(file).catch(() => null),
    fetch("/appliance.json", { cache: "no-store" })
      .then((r) => (r.ok ? r.json() : null))
      .catch(() => null),
  ]);
  return { file: manifest, appliance };
}

export function initUpload(card) {
  const el = card.el;

  el.fileInput.addEventListener("change", () => {
    showError(el.uploadError, "");
    say(el.uploadStatus, "");
    card.updateGates();
  });

  el.uploadCancel.addEventListener("click", () => {
    if (card.uploading) card.uploading.abort();
  });

  el.form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const file = el.fileInput.files && el.fileInput.files[0];
    if (!file || el.uploadButton.disabled) return;
    card.clearOutcome();
    showError(el.uploadError, "");
    // A file that is not gzip-compressed is not a backup file: say so before sending it.
    const kind = await sniffFile(file);
    if (kind !== "gzip") {
      showError(
        el.uploadError,
        kind === "empty"
          ? `${file.name} is empty: it is not a backup file. Choose a .cfx file made by "Back up now".`
          : `${file.name} is not a backup file: a backup file is gzip-compressed, and this one is not. Choose a .cfx file made by "Back up now".`,
      );
      el.fileInput.focus();
      return;
    }
    await card.deleteSession();
    card.uploading = new AbortController();
    card.updateGates();
    el.uploadCancel.hidden = false;
    el.uploadCancel.disabled = false;
    el.uploadBlock.hidden = false;
    setBar(el.uploadBar, 0);
    el.uploadPercent.textContent = "0%";
    say(el.uploadStatus, `Uploading ${file.name}…`);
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
          setBar(el.uploadBar, pct, `${formatBytes(loaded)} of ${formatBytes(total)}`);
          el.uploadPercent.textContent = `${Math.round(pct)}%`;
          const reached = Math.floor(pct / 25);
          if (reached > quarter && reached < 4) {
            quarter = reached;
            say(el.uploadStatus, `Uploading ${file.name}… ${reached * 25}%`);
          }
          // Once every byte is sent the appliance opens the session; stopping
          // now could leave one behind that this page never learns of.
          if (loaded >= total) {
            el.uploadCancel.disabled = true;
            say(el.uploadStatus, `Checking ${file.name} on the appliance…`);
          }
        },
        { signal: card.uploading.signal },
      );
      setBar(el.uploadBar, 100);
      el.uploadPercent.textContent = "100%";
      el.uploadCancel.hidden = true;
      const cfxId = data && data.cfx_id;
      if (typeof cfxId !== "string" || cfxId === "") throw new ApiError(4401, null);
      card.session = { cfxId, fileName: file.name, names: new Map(), tree: null, version: String(data.cfx_version ?? "") };
      say(el.uploadStatus, "Reading the file's contents…");
      stage = "contents";
      const listed = await call(RESTORE_API, 2, "list", { cfx_id: cfxId, is_show_shared_folder: true });
      const raw = listed && listed.config_info_list;
      const categories = normalizeTree(raw);
      for (const c of categories) {
        card.session.names.set(c.id, c.text);
        for (const s of c.services) card.session.names.set(s.id, s.text);
      }
      showFacts(file.name, fileFactsOf(raw), card.session.version);
      card.session.tree = renderTree(el.treeRoot, categories, card.review.schedule);
      el.sessionBox.hidden = false;
      el.uploadBlock.hidden = true;
      say(el.uploadStatus, `${file.name} is ready. Choose what to restore.`);
      el.treeRoot.querySelector("input")?.focus();
      card.review.run();
    } catch (err) {
      el.uploadBlock.hidden = true;
      el.uploadCancel.hidden = true;
      if (err && err.name === "AbortError") {
        say(el.uploadStatus, `The upload of ${file.name} was cancelled; nothing was kept on the appliance.`);
      } else {
        say(el.uploadStatus, "");
        const ctx = stage === "upload" && err && err.code === 4429 ? { versions: await versionsOf(file) } : {};
        showError(
          el.uploadError,
          stage === "upload"
            ? describeUploadRefusal(err, file.name, ctx)
            : `The file's contents could not be read. ${describeError(err, card.ctx)}`,
        );
      }
      await card.deleteSession();
    } finally {
      card.uploading = null;
      card.updateGates();
      if (document.activeElement === document.body || document.activeElement === el.uploadCancel)
        (el.uploadButton.disabled ? el.fileInput : el.uploadButton).focus();
    }
  });
}
