// Words for every error code the appliance can answer with.

import { NO_REPLY } from "./api.js";
import { formatCount } from "./ui.js";

const REASONS = {
  required: "is missing",
  type: "has the wrong type",
  condition: "does not fit the other parameters",
};

function asList(value) {
  if (Array.isArray(value)) return value.map(String);
  if (typeof value === "string" && value !== "") return value.split(",");
  return [];
}

// The upload limit in bytes that the entry names in a 108 refusal
// ("… over the limit of N bytes"), or null when it names none.
export function uploadLimitOf(detail) {
  const m = detail && typeof detail.message === "string" ? /limit of (\d+) bytes/.exec(detail.message) : null;
  return m ? Number(m[1]) : null;
}

// 65536 → "64 KiB", 67108864 → "64 MiB", 1500 → "1.5 KiB (1500 bytes)".
export function formatLimit(bytes) {
  const units = [
    [1024 * 1024 * 1024, "GiB"],
    [1024 * 1024, "MiB"],
    [1024, "KiB"],
  ];
  for (const [size, unit] of units) {
    if (bytes < size) continue;
    const n = bytes / size;
    return Number.isInteger(n) ? `${n} ${unit}` : `${n.toFixed(1)} ${unit} (${bytes} bytes)`;
  }
  return `${bytes} bytes`;
}

// Codes that say another job holds the appliance: the job asked for never began.
export const BUSY_CODES = new Set([4407, 4408, 4409, 4431]);

// What a refused start of a restore or backup says: one that another job
// blocks did not begin, which is not the same as one that failed.
export function describeStartRefusal(job, err, ctx = {}) {
  if (err && BUSY_CODES.has(err.code))
    return `The ${job} did not start, and nothing was changed: ${lowerFirst(describeError(err, ctx))}`;
  return `The ${job} failed. ${describeError(err, ctx)}`;
}

const lowerFirst = (text) => (/^(A|Another) /.test(text) ? text[0].toLowerCase() + text.slice(1) : text);

// code → (detail, context) → text. context.serviceName(id) names a service.
const TEXTS = {
  // The module's codes.
  114: () => "No restore task was given.",
  120: (d) => {
    const name = d && typeof d.name === "string" ? d.name : "unknown";
    const reason = (d && REASONS[d.reason]) || "is not acceptable";
    return `The request was refused: parameter "${name}" ${reason}.`;
  },
  4401: () => "The operation failed.",
  4407: () => "A system update is running. Try again when it has finished.",
  4408: (d, ctx) =>
    ctx.running === "restore"
      ? "A restore is running on the appliance. Back up when it has finished."
      : "A restore or another backup is running on the appliance. Try again when it has finished.",
  4409: (d, ctx) =>
    ctx.running === "restore"
      ? "A restore is running on the appliance. Try again when it has finished."
      : "Another job (a restore, a backup or a system task) is running on the appliance. Try again when it has finished.",
  4416: () => "This restore would leave you without an administrator account.",
  4429: () => "The file comes from a newer system version or backup format and cannot be restored here.",
  4431: () => "A volume operation is running. Try again when it has finished.",
  4436: () => "There is not enough temporary space on the appliance.",
  4437: () => "The restore session is no longer valid. Choose and upload the file again.",
  4438: () => "The restore could not start.",
  4439: (d, ctx) => {
    const names = asList(d && d.failed_services).map((id) => ctx.serviceName(id));
    return names.length
      ? `Some services could not be restored: ${names.join(", ")}.`
      : "Some services could not be restored.";
  },
  4454: () => "The file is damaged and cannot be restored.",
  4474: (d) => {
    const os = d && typeof d.os_name === "string" && d.os_name !== "" ? d.os_name : "";
    return os
      ? `The file comes from another operating system (${os}) and cannot be restored here.`
      : "The file comes from another operating system and cannot be restored here.";
  },
  4478: (d) => {
    const n = d && d.max_user_account;
    return Number.isFinite(n)
      ? `The restore would exceed the user account limit of ${formatCount(n)}.`
      : "The restore would exceed the user account limit.";
  },
  4479: (d) => {
    const n = d && d.max_group_account;
    return Number.isFinite(n)
      ? `The restore would exceed the group account limit of ${formatCount(n)}.`
      : "The restore would exceed the group account limit.";
  },
  // The entry program's own codes (the web server's side of the request).
  101: () => "The appliance does not offer this function.",
  102: () => "The appliance does not offer this function (unknown method).",
  103: () => "The appliance refused the kind of request (HTTP method not allowed).",
  104: () => "The appliance does not offer this function (unknown version).",
  105: () => "Only administrators may do this.",
  106: () => "You are not signed in. Reload the page and sign in again.",
  107: () => "The request was malformed.",
  108: (d) => {
    const limit = uploadLimitOf(d);
    return limit === null
      ? "The file is too large to upload."
      : `The file is too large to upload: the appliance accepts at most ${formatLimit(limit)}.`;
  },
  109: () => "The appliance could not handle the request (internal error).",
};

// True when the page has words of its own for `code`.
export const hasWordsFor = (code) => Object.hasOwn(TEXTS, code);

// Says what went wrong, in words.
export function describeError(err, ctx = {}) {
  const context = { serviceName: (id) => id, ...ctx };
  if (!err || typeof err.code !== "number") {
    return `Something went wrong: ${err && err.message ? err.message : String(err)}.`;
  }
  const text = TEXTS[err.code];
  if (text) return text(err.detail, context);
  if (err.code === NO_REPLY) {
    const d = err.detail || {};
    if (d.network) return "The appliance could not be reached. Check the connection and try again.";
    if (d.http_status === 401) return "You are not signed in. Reload the page and sign in again.";
    if (d.http_status === 413) return "The file is too large to upload.";
    if (d.http_status) return `The appliance answered with an unreadable reply (HTTP ${d.http_status}).`;
    return "The appliance answered with an unreadable reply.";
  }
  return `The operation failed (code ${err.code}).`;
}

// What a refusal at upload means for the file `name`.
const UPLOAD_MEANING = {
  4401: (name) => `The appliance could not open ${name} as a backup file: it is damaged, or not a backup file of this kind.`,
  4454: (name) => `${name} is damaged: its contents cannot be read, so it cannot be restored.`,
  4429: (name, d, ctx) => newerFile(name, ctx.versions),
  4436: (name) => `The appliance has no room to keep ${name} while you choose what to restore. Free some space and upload it again.`,
  108: (name, d) => {
    const limit = uploadLimitOf(d);
    return limit === null
      ? `${name} is larger than the appliance accepts for an upload.`
      : `${name} is larger than the appliance accepts for an upload (at most ${formatLimit(limit)}).`;
  },
};

// A newer file's refusal names both sides when the page knows them
// (`versions`: {file: its manifest, appliance: {version, format_version}}):
// a newer backup format is told as such, else the newer system version.
function newerFile(name, versions) {
  const file = versions && versions.file;
  const ours = versions && versions.appliance;
  if (file && ours && Number(file.format_version) > Number(ours.format_version))
    return `${name} is in backup format ${file.format_version}, newer than this appliance's format ${ours.format_version}, and cannot be restored here.`;
  if (file && ours && file.cfx_version && ours.version)
    return `${name} comes from system version ${file.cfx_version}, newer than this appliance's ${ours.version}, and cannot be restored here.`;
  return `${name} comes from a newer system version or backup format than this appliance's and cannot be restored here.`;
}

export function describeUploadRefusal(err, name, ctx = {}) {
  const meaning = err && UPLOAD_MEANING[err.code];
  if (meaning) return `The upload failed. ${meaning(name, err.detail, ctx)}`;
  if (err && err.code === 4474) return `The upload failed. ${describeError(err, ctx)}`;
  if (err && err.code === NO_REPLY && err.detail && err.detail.network)
    return `The upload failed: the appliance could not be reached, so ${name} was not taken. Check the connection and upload it again.`;
  return `The upload failed; ${name} was not taken. ${describeError(err, ctx)}`;
}

// Extra sentences for a failed restore: where its details are.
export function restoreNotes(detail) {
  const notes = [];
  if (detail && detail.detail_in_log === true) notes.push("Details are in the system log.");
  return notes;
}
