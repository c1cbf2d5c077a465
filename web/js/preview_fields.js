// The words of fields and values in a preview: names, values, membership
// changes, and the settings a settings service changes.

import { formatCount } from "./ui.js";

const FIELD_TEXT = {
  uid: "uid",
  gid: "gid",
  description: "description",
  admin: "administrator",
  groups: "groups",
  members: "members",
  volume: "volume",
  path: "path",
  hostname: "host name",
  dns: "DNS servers",
  web_port: "web port",
  timezone: "time zone",
  ntp: "NTP servers",
  smb: "SMB",
  nfs: "NFS",
};

export const fieldText = (name) => FIELD_TEXT[name] || String(name).replace(/_/g, " ");

export function formatValue(value, field) {
  if (value === undefined || value === null) return "not set";
  if (typeof value === "boolean") {
    if (field === "smb" || field === "nfs") return value ? "on" : "off";
    return value ? "yes" : "no";
  }
  if (Array.isArray(value)) return value.length ? value.map(String).join(", ") : "none";
  if (typeof value === "string" && value === "") return "empty";
  return String(value);
}

export function more(names, count) {
  const list = names.join(", ");
  const rest = count - names.length;
  return rest > 0 ? `${list} and ${formatCount(rest)} more` : list;
}

// "groups: + staff; − media" for a membership change.
export function membershipText(change) {
  const parts = [];
  if (change.added_count > 0) parts.push(`+ ${more(change.added || [], change.added_count)}`);
  if (change.removed_count > 0) parts.push(`− ${more(change.removed || [], change.removed_count)}`);
  return `${fieldText(change.name)}: ${parts.join("; ")}`;
}

// One line per field of a row: "uid 2000 → 1026", "groups: + staff".
export function fieldLines(row, { added = false } = {}) {
  const fields = Array.isArray(row && row.fields) ? row.fields : [];
  return fields.map((f) => {
    if ("added_count" in f) return membershipText(f);
    if (added) return `${fieldText(f.name)} ${formatValue(f.backup, f.name)}`;
    return `${fieldText(f.name)} ${formatValue(f.local, f.name)} → ${formatValue(f.backup, f.name)}`;
  });
}

// The changed settings of a settings service: [{name, local, backup}].
export function changedSettings(preview) {
  const settings = Array.isArray(preview && preview.settings) ? preview.settings : [];
  return settings.filter((s) => s.changed === true);
}
