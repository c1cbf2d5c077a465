// The way back from a restore: the name of the copy saved before it, and what
// restoring that copy brings back and what it cannot, since a restore adds and
// replaces but removes nothing.

import { formatCount } from "./ui.js";

const KIND_WORDS = { user: ["user", "users"], group: ["group", "groups"], share: ["shared folder", "shared folders"] };
// Names of what a restore adds shown at most, per kind.
const NAMES_SHOWN = 5;

const pad = (n) => String(n).padStart(2, "0");
const andList = (parts) => (parts.length > 1 ? `${parts.slice(0, -1).join(", ")} and ${parts.at(-1)}` : parts[0] || "");
const kindCount = (id, n) => {
  const [one, many] = KIND_WORDS[id] || ["item", "items"];
  return `${formatCount(n)} ${n === 1 ? one : many}`;
};

// "velt-sandbox_20270104-0312_before-restore.cfx": the appliance's name, as
// the server's own name for its backups (`serverName`) gives it, the date and
// the time of `when`; never `restoredName`, the file being restored.
export function copyName(serverName, restoredName, when = new Date()) {
  const host = String(serverName || "").replace(/\.cfx$/i, "").replace(/_\d{8}$/, "") || "appliance";
  const day = `${when.getFullYear()}${pad(when.getMonth() + 1)}${pad(when.getDate())}`;
  const minute = `${day}-${pad(when.getHours())}${pad(when.getMinutes())}`;
  const name = `${host}_${minute}_before-restore.cfx`;
  return name === restoredName ? `${host}_${minute}${pad(when.getSeconds())}_before-restore.cfx` : name;
}

// What restoring the copy does after a restore whose changes are `changes`:
// [{id, text, kind: "list" | "settings", added, addedNames, replaced, changed}]
// and `links` {added, removed} (pairs). `done` words it for a restore that ran.
// Returns {back, stays}: two sentences.
export function wayBackWords(changes, links, { done = false } = {}) {
  const replaces = done ? "replaced" : "replaces";
  const back = [];
  for (const c of changes) if (c.kind === "list" && c.replaced > 0) back.push(kindCount(c.id, c.replaced));
  if (links && (links.added > 0 || links.removed > 0)) back.push("the memberships of the accounts that were here");
  for (const c of changes) if (c.kind === "settings" && c.changed) back.push(`the ${c.text.toLowerCase()}`);
  const stays = [];
  for (const c of changes) {
    if (c.kind !== "list" || !(c.added > 0)) continue;
    const names = (c.addedNames || []).slice(0, NAMES_SHOWN);
    const rest = c.added - names.length;
    const named = names.length ? ` (${names.join(", ")}${rest > 0 ? ` and ${formatCount(rest)} more` : ""})` : "";
    stays.push(`${kindCount(c.id, c.added)}${named}`);
  }
  return {
    back: back.length
      ? `Restoring that copy with "Overwrite existing" on and the same services ticked brings back what this restore ${replaces}: ${andList(back)}.`
      : `This restore ${replaces} nothing here, so there is nothing for the copy to bring back.`,
    stays: stays.length
      ? `What this restore ${done ? "added" : "adds"} stays even then, since a restore removes nothing: ${andList(stays)}, to be deleted by hand to go all the way back.`
      : `It ${done ? "added" : "adds"} nothing that would stay.`,
  };
}
