// What runs on the appliance from this browser, shared by every tab of the
// page (localStorage) so that a reload or a second tab sees a running restore
// or backup, and an outcome read by one tab reaches the others.

const KEY = "velt-admin-page.activity";
// The same change told to this tab's own cards (storage events reach only others).
const LOCAL_EVENT = "velt-activity";
// A backup whose tab has not shown itself for this long was left with its tab.
const BACKUP_STALE_MS = 10_000;
// An outcome is kept this long for tabs that were not looking.
const OUTCOME_KEEP_MS = 10 * 60 * 1000;

function read() {
  try {
    const value = JSON.parse(localStorage.getItem(KEY) || "null");
    return value && typeof value === "object" ? value : {};
  } catch {
    return {};
  }
}

function write(value, { quiet = false } = {}) {
  try {
    localStorage.setItem(KEY, JSON.stringify(value));
  } catch {
    // Without storage, only this tab knows; the jobs themselves are unaffected.
  }
  if (!quiet) window.dispatchEvent(new Event(LOCAL_EVENT));
}

// The running restore: {taskId, began, file, services: [names], names: [[id, text]],
// network: bool} or null.
export function runningRestore() {
  const r = read().restore;
  return r && typeof r.taskId === "string" && Array.isArray(r.names) ? r : null;
}

export function saveRestore(record) {
  const all = read();
  all.restore = record;
  write(all);
}

// Ends the running restore `taskId` with what its status said:
// {status} on success, {code, detail} on failure, {unknown: true} when lost.
export function finishRestore(taskId, outcome) {
  const all = read();
  if (all.restore && all.restore.taskId === taskId) delete all.restore;
  all.outcome = { taskId, at: Date.now(), ...outcome };
  write(all);
}

// The outcome another tab read for `taskId`, or null.
export function outcomeOf(taskId) {
  const o = read().outcome;
  if (!o || o.taskId !== taskId || Date.now() - o.at > OUTCOME_KEEP_MS) return null;
  return o;
}

// The running backup of any tab: {taskId, began, seen, beforeRestore} or null.
export function runningBackup() {
  const b = read().backup;
  return b && typeof b.taskId === "string" && Date.now() - (b.seen || 0) < BACKUP_STALE_MS ? b : null;
}

// Records this tab's running backup (again each moment, as a sign of life), or
// its end with null.
export function saveBackup(record) {
  const all = read();
  const had = Boolean(all.backup);
  if (record) all.backup = record;
  else delete all.backup;
  write(all, { quiet: had === Boolean(record) });
}

// Calls `onChange()` whenever what runs changes, in this tab or another.
export function watch(onChange) {
  window.addEventListener("storage", (event) => {
    if (event.key === KEY || event.key === null) onChange();
  });
  window.addEventListener(LOCAL_EVENT, onChange);
}
