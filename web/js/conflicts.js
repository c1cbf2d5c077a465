// The conflict table: users, groups and shared folders of the file whose names
// exist on this appliance with another identity, and those whose identity
// another name holds here.

import { PAGE_SIZE, pagedView } from "./paged.js";
import { formatCount } from "./ui.js";

export const KINDS = [
  { key: "user", text: "User" },
  { key: "group", text: "Group" },
  { key: "share", text: "Shared folder" },
];

const SIDE_KEYS = {
  file: ["backup", "file", "cfx", "incoming", "restore"],
  here: ["local", "current", "existing", "system", "here"],
};

const FIELD_NAMES = { uid: "uid", gid: "gid", volume: "volume", path: "path" };

function pick(item, keys) {
  for (const k of keys) if (item[k] !== undefined) return item[k];
  return undefined;
}

// A short text for one side of a conflict ({uid: 1001} → "uid 1001").
export function describeSide(side) {
  if (side === undefined || side === null) return "—";
  if (typeof side !== "object") return String(side);
  const parts = [];
  for (const [k, v] of Object.entries(side)) {
    if (k === "name" || v === null || typeof v === "object") continue;
    parts.push(`${FIELD_NAMES[k] || k.replace(/_/g, " ")} ${v}`);
  }
  return parts.length ? parts.join(", ") : "—";
}

// Rows of the table: [{kind, name, file, here, needsOverwrite, holder}];
// `holder` is the name here that holds the identity of the file's item (an
// identity clash, which no overwrite choice resolves), or null.
export function conflictRows(listing) {
  const rows = [];
  if (!listing || typeof listing !== "object") return rows;
  for (const { key, text } of KINDS) {
    const items = listing[key];
    if (!Array.isArray(items)) continue;
    for (const item of items) {
      if (item === null || typeof item !== "object") {
        rows.push({ kind: text, name: String(item), file: "—", here: "—", needsOverwrite: true, holder: null });
        continue;
      }
      const identity = item.clash === "identity";
      const holder = identity ? String(item.local_name ?? "another name") : null;
      const here = describeSide(pick(item, SIDE_KEYS.here));
      rows.push({
        kind: text,
        name: String(item.name ?? item.id ?? ""),
        file: describeSide(pick(item, SIDE_KEYS.file)),
        here: identity ? `${here}, held by ${holder}` : here,
        needsOverwrite: !identity && item.need_overwrite !== false,
        holder,
        identity: identity ? describeSide(pick(item, SIDE_KEYS.file)) : "",
      });
    }
  }
  return rows;
}

function conflictRow(r, overwrite) {
  const tr = document.createElement("tr");
  // Kept rather than replaced: a kept account's memberships may still change.
  const action = r.holder
    ? `Not restored: ${r.identity} belongs to ${r.holder} here`
    : overwrite
      ? "Replaced by the file"
      : r.needsOverwrite
        ? "Kept here, not replaced"
        : "Restored from the file";
  for (const [i, value] of [r.kind, r.name, r.file, r.here, action].entries()) {
    const cell = document.createElement(i === 1 ? "th" : "td");
    if (i === 1) cell.scope = "row";
    cell.textContent = value;
    cell.dataset.label = ["Kind", "Name", "In the file", "On this appliance", "Action"][i];
    tr.append(cell);
  }
  return tr;
}

// Draws the rows into `tbody`; a long list a page at a time, its search and
// pager in `pagerBox`.
export function renderConflicts(tbody, rows, overwrite, pagerBox) {
  if (pagerBox) pagerBox.replaceChildren();
  if (!pagerBox || rows.length <= PAGE_SIZE) {
    tbody.replaceChildren(...rows.map((r) => conflictRow(r, overwrite)));
    return;
  }
  pagedView(pagerBox, tbody, rows, {
    what: "conflicts",
    text: (r) => `${r.kind} ${r.name}${r.holder ? ` ${r.holder}` : ""}`,
    draw: (r) => conflictRow(r, overwrite),
  });
}

// What a conflict is and what the overwrite choice does to it, in one sentence.
export function conflictMeaning(overwrite) {
  const name = overwrite
    ? 'A conflict is a name that is both here and in the file with another uid, gid or volume/path: with "Overwrite existing" on, the file\'s item replaces the one here.'
    : 'A conflict is a name that is both here and in the file with another uid, gid or volume/path: with "Overwrite existing" off, the one here is kept and the file\'s is not restored.';
  return `${name} An item of the file whose uid, gid or path another name holds here is a conflict too: it is not restored, whatever the choice, so that no two accounts share one identity.`;
}

// What the conflict search found, in one sentence.
export function conflictsFound(rows) {
  if (rows.length === 0)
    return "No conflicts: no name in the file is here with another uid, gid or volume/path, and no uid, gid or path of the file belongs to another name here.";
  const clashes = rows.filter((r) => r.holder).length;
  const found = rows.length === 1 ? "1 conflict found" : `${formatCount(rows.length)} conflicts found`;
  if (!clashes) return `${found}.`;
  if (clashes === rows.length)
    return `${found}: ${rows.length === 1 ? "an item" : "items"} of the file whose identity another name holds here, which ${rows.length === 1 ? "is" : "are"} not restored.`;
  return `${found}, ${formatCount(clashes)} of them ${clashes === 1 ? "an item" : "items"} of the file whose identity another name holds here, which ${clashes === 1 ? "is" : "are"} not restored.`;
}
