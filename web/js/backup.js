// The backup card: the services a backup holds, the export and its download.

import * as activity from "./activity.js";
import { BACKUP_API, call, isUnreachable } from "./api.js";
import { backUpAndDownload } from "./backup_job.js";
import { describeError, describeStartRefusal } from "./messages.js";
import { $, formatElapsed, say, showError } from "./ui.js";

// What a failed backup says, by the stage it failed at.
export function backupFailureText(err, ctx = {}) {
  // The file was made; whether it left the appliance is what is not known.
  if (err && err.stage === "download" && isUnreachable(err))
    return "The backup file was made, but the connection was lost while it downloaded. The appliance gives each backup file once: if your browser did not save it, back up again.";
  if (err && err.stage === "start") return describeStartRefusal("backup", err, ctx);
  return `The backup failed. ${describeError(err, ctx)}`;
}

export function initBackup() {
  const list = $("backup-services");
  const start = $("backup-start");
  const block = $("backup-progress");
  const bar = $("backup-bar");
  const elapsed = $("backup-elapsed");
  const status = $("backup-status");
  const error = $("backup-error");
  const busy = $("backup-busy");
  const unreachable = $("backup-unreachable");

  let loaded = false;
  let running = false;

  // "Back up now" waits, with the reason, while a restore or another tab's backup runs.
  function updateGates() {
    const restore = activity.runningRestore();
    const other = !running && activity.runningBackup();
    const reason = restore
      ? "A restore is running: back up when it has finished."
      : other && other.beforeRestore
        ? "A backup before a restore is running: back up when the restore has finished."
        : other
          ? "A backup is running in another tab of this page."
          : "";
    busy.textContent = reason;
    busy.hidden = reason === "";
    start.disabled = !loaded || running || reason !== "";
  }

  async function loadServices() {
    try {
      const data = await call(BACKUP_API, 1, "list");
      const services = (data && Array.isArray(data.services) && data.services) || [];
      list.replaceChildren(
        ...services.map((s) => {
          const li = document.createElement("li");
          li.textContent = s.text || s.id;
          li.dataset.service = s.id;
          return li;
        }),
      );
      if (services.length === 0) {
        const li = document.createElement("li");
        li.className = "muted";
        li.textContent = "No service can be backed up.";
        list.append(li);
      }
    } catch (err) {
      list.replaceChildren();
      const li = document.createElement("li");
      li.className = "muted";
      li.textContent = "The list of services is not available.";
      list.append(li);
      showError(error, `The list of services could not be read. ${describeError(err)}`);
    } finally {
      loaded = true;
      list.setAttribute("aria-busy", "false");
      updateGates();
    }
  }

  async function run() {
    if (start.disabled) return;
    running = true;
    updateGates();
    showError(error, "");
    status.classList.remove("ok");
    say(status, "Backup started.");
    block.hidden = false;
    bar.classList.add("indeterminate");
    bar.removeAttribute("aria-valuenow");
    bar.querySelector(".fill").style.width = "";
    const began = Date.now();
    let spokenTens = 0;
    const tick = () => {
      const seconds = (Date.now() - began) / 1000;
      const text = formatElapsed(seconds);
      elapsed.textContent = text;
      bar.setAttribute("aria-valuetext", `Exporting, ${text} elapsed`);
      // The live status speaks every ten seconds of a long export.
      const tens = Math.floor(seconds / 10);
      if (tens > spokenTens) {
        spokenTens = tens;
        say(status, `Backup running, ${text} elapsed.`);
      }
    };
    tick();
    const timer = setInterval(tick, 250);
    try {
      const fileName = await backUpAndDownload({
        onExported: () => say(status, "Backup finished. Downloading the file…"),
        onLost: (pause) => {
          unreachable.textContent = `The appliance cannot be reached right now, so the outcome of the backup is not known yet. Trying again in ${Math.round(pause / 1000)} s…`;
          unreachable.hidden = false;
        },
        onBack: () => {
          unreachable.hidden = true;
        },
      });
      block.hidden = true;
      status.classList.add("ok");
      say(status, `Backup finished in ${formatElapsed((Date.now() - began) / 1000)}. The file ${fileName} was downloaded.`);
    } catch (err) {
      block.hidden = true;
      say(status, "");
      showError(error, backupFailureText(err, activity.runningRestore() ? { running: "restore" } : {}));
    } finally {
      clearInterval(timer);
      unreachable.hidden = true;
      running = false;
      updateGates();
      // The button lost the focus while it was disabled; give it back.
      if (document.activeElement === document.body && !start.disabled) start.focus();
    }
  }

  start.addEventListener("click", run);
  activity.watch(updateGates);
  loadServices();
}
