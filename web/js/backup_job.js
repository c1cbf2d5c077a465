// One backup through the backup API: the export, its polls and the download,
// shared by the backup card and the backup made before a restore.

import * as activity from "./activity.js";
import { BACKUP_API, call, download, poll, saveFile } from "./api.js";
import { sleep } from "./ui.js";

const POLL_MS = 1000;
const ALIVE_MS = 1000;

// Runs a backup and hands the file to the browser. Resolves to the name it was
// saved under; rejects with the API's error, `stage` set to "start", "export"
// or "download" on it. onStarted(taskId), onExported(), onLost(pauseMs) and onBack() follow
// the job; `beforeRestore` marks the backup made before a restore, and
// `nameAs(serverName)` gives the saved file another name than the server's.
// Other tabs see the backup running while this one keeps it alive.
export async function backUpAndDownload({ onStarted, onExported, onLost, onBack, beforeRestore = false, nameAs = (n) => n } = {}) {
  const began = Date.now();
  let taskId = null;
  let stage = "start";
  const alive = () => {
    if (taskId) activity.saveBackup({ taskId, began, seen: Date.now(), beforeRestore });
  };
  const timer = setInterval(alive, ALIVE_MS);
  try {
    ({ task_id: taskId } = await call(BACKUP_API, 1, "start", {}));
    alive();
    if (onStarted) onStarted(taskId);
    stage = "export";
    for (;;) {
      const s = await poll(BACKUP_API, 1, "status", { task_id: taskId }, {
        onLost: (_, pause) => onLost && onLost(pause),
        onBack: () => onBack && onBack(),
      });
      if (s && s.finish === true) break;
      await sleep(POLL_MS);
    }
    stage = "download";
    if (onExported) onExported();
    const { blob, fileName } = await download(BACKUP_API, 1, "download", { task_id: taskId }, "backup.cfx");
    const saved = nameAs(fileName);
    saveFile(blob, saved);
    return saved;
  } catch (err) {
    if (err && typeof err === "object") err.stage = stage;
    throw err;
  } finally {
    clearInterval(timer);
    activity.saveBackup(null);
  }
}
