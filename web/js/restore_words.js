// What the confirmation and the outcome say beyond the preview: where the
// appliance is reached after a network change, what a finished restore did by
// its own figures, and what the way back would undo.

import { clashText, membershipCounts, planBuckets, planOf } from "./plan_words.js";
import { changedSettings, fieldText } from "./preview_fields.js";
import { formatCount } from "./ui.js";

const LISTS = new Set(["user", "group", "share"]);
const andList = (parts) => (parts.length > 1 ? `${parts.slice(0, -1).join(", ")} and ${parts.at(-1)}` : parts[0] || "");
const num = (n) => (Number.isFinite(n) ? n : 0);

// What to tell the person when a restore with network settings may have moved
// the appliance: the host name and web port the file brings, when they change.
export function movedHint(services) {
  const network = services.find((s) => s.id === "network");
  if (!network) return "";
  if (!network.preview)
    return "The restore includes network settings: if the appliance answers at another address now, open the admin page there.";
  const at = network.preview.reached_at;
  if (at && typeof at === "object") {
    const where = [];
    if (at.hostname !== undefined && at.hostname !== at.was_hostname)
      where.push(`host name ${at.hostname} (now ${at.was_hostname})`);
    if (at.web_port !== undefined && at.web_port !== at.was_web_port)
      where.push(`web port ${at.web_port} (now ${at.was_web_port})`);
    if (where.length)
      return `After the restore this appliance is reached at ${where.join(" and ")}. If this page cannot reach it then, open the admin page there.`;
  }
  const changed = changedSettings(network.preview);
  const host = changed.find((s) => s.name === "hostname");
  const port = changed.find((s) => s.name === "web_port");
  const where = [host ? `host name ${host.backup}` : "", port ? `web port ${port.backup}` : ""].filter(Boolean);
  return where.length
    ? `The restore includes network settings, which change the appliance's ${where.join(" and ")}: it may answer at another address now. If this page cannot reach it again, open the admin page at its new address.`
    : "";
}

// The file's host name and web port, as the restore of `services` would
// write them: {hostname, web_port}, or null without network settings.
export function fileAddress(services) {
  const network = services.find((s) => s.id === "network");
  const settings = network && network.preview && Array.isArray(network.preview.settings) ? network.preview.settings : null;
  if (!settings) return null;
  const value = (name) => settings.find((s) => s.name === name)?.backup;
  return { hostname: value("hostname"), web_port: value("web_port") };
}

// The admin page's address after a restore that wrote the host name or the
// web port (`written`, the keys it wrote), from `file` ({hostname, web_port})
// and the page's own `location`; null when neither was written.
export function newAddress(written, file, location) {
  const host = written.includes("hostname") && file && file.hostname ? file.hostname : null;
  const port = written.includes("web_port") && file && Number.isFinite(file.web_port) ? String(file.web_port) : null;
  if (!host && !port) return null;
  const hostname = host || location.hostname;
  const p = port ?? location.port;
  return `${location.protocol}//${hostname}${p ? `:${p}` : ""}/`;
}

// The figures of a status object's outcome: [{id, state, cause, replanned,
// added, ...}] in apply order, or null when the status carries none.
export function outcomeServices(status) {
  const services = status && status.outcome && status.outcome.services;
  return Array.isArray(services) ? services.filter((s) => s && typeof s.id === "string") : null;
}

// The figures an ended restore's session keeps: each service node's
// "last_outcome" of a content tree (`listed`, the answer of list), in the
// order of `polled` (the figures a poll gave, if any) and then the tree's;
// null when no node carries one.
export function lastOutcomes(listed, polled) {
  const tree = listed && Array.isArray(listed.config_info_list) ? listed.config_info_list : [];
  const entries = [];
  for (const category of tree)
    for (const service of (category && category.services) || [])
      if (service && service.last_outcome && typeof service.last_outcome.id === "string") entries.push(service.last_outcome);
  if (!entries.length) return null;
  const order = (polled || []).map((s) => s.id);
  const rank = (id) => (order.includes(id) ? order.indexOf(id) : order.length);
  return entries.map((e, i) => [e, i]).sort(([a, i], [b, j]) => rank(a.id) - rank(b.id) || i - j).map(([e]) => e);
}

// `services` with the ids of `failedIds` marked failed (a failed service's
// entry may not have reached the last poll), or null without figures.
export function withFailed(services, failedIds) {
  if (!services) return null;
  const failed = Array.isArray(failedIds) ? failedIds.map(String) : typeof failedIds === "string" ? failedIds.split(",") : [];
  const marked = services.map((s) => (failed.includes(s.id) && s.state !== "failed" ? { ...s, state: "failed", cause: s.cause || "error" } : s));
  for (const id of failed) if (!marked.some((s) => s.id === id)) marked.push({ id, state: "failed", cause: "error" });
  return marked;
}

const CAUSES = {
  no_admin_left: "the restore would have left this appliance without any administrator account",
  user_not_admin: "the restore would have left you without an administrator account",
};

// Why the restore stopped at a service the account guard refused, or "".
export function guardCause(service) {
  return (service && CAUSES[service.cause]) || "";
}

// One line per service of what the restore did, from the figures its runner
// counted as it wrote: "Local users: 2 added, 1 replaced; memberships: 4
// added, 0 removed." `nameOf(id)` names a service.
export function outcomeLines(services, nameOf) {
  const failedAt = services.find((s) => s.state === "failed");
  return services.map((s) => {
    const name = nameOf(s.id);
    let line;
    switch (s.state) {
      case "failed": {
        const cause = guardCause(s);
        line = cause ? `${name} were not restored: ${cause}. Nothing of them was changed.` : `${name} could not be restored; nothing of them was changed.`;
        break;
      }
      case "not_reached":
        line = `${name} were not restored: the restore stopped at ${failedAt ? nameOf(failedAt.id) : "an earlier service"} before reaching them.`;
        break;
      case "absent":
        line = `${name}: not in the file, so nothing was restored.`;
        break;
      default:
        line = `${name}: ${figuresText(s)}.`;
    }
    const extra = [];
    if (s.replanned === true)
      extra.push("The configuration here changed after you confirmed, so this was worked out again when the restore reached it; these figures are what it did.");
    for (const r of Array.isArray(s.not_restored_sample) ? s.not_restored_sample : []) extra.push(`${r.name} was not restored: ${clashText(r, s.id)}.`);
    const rest = num(s.not_restored) - (Array.isArray(s.not_restored_sample) ? s.not_restored_sample.length : 0);
    if (rest > 0) extra.push(`${formatCount(rest)} more ${rest === 1 ? "was" : "were"} not restored, since another name holds ${rest === 1 ? "its" : "their"} identity here.`);
    return [line, ...extra].join(" ");
  });
}

function figuresText(s) {
  if (!LISTS.has(s.id)) {
    const written = Array.isArray(s.settings_changed) ? s.settings_changed : [];
    return written.length ? `${andList(written.map(fieldText))} restored from the file` : "already as in the file; nothing was written";
  }
  const parts = [];
  if (num(s.added)) parts.push(`${formatCount(s.added)} added`);
  if (num(s.replaced)) parts.push(`${formatCount(s.replaced)} replaced`);
  if (num(s.kept)) parts.push(`${formatCount(s.kept)} not replaced, as chosen`);
  let text = parts.length ? parts.join(", ") : "";
  if (num(s.links_added) || num(s.links_removed))
    text += `${text ? "; " : ""}memberships: ${formatCount(num(s.links_added))} added, ${formatCount(num(s.links_removed))} removed`;
  if (!text) return num(s.not_restored) ? "nothing else was written" : "already as in the file; nothing was written";
  return text;
}

// What the way back would undo, from the plans the confirmation shows.
export function plannedChanges(services, overwrite) {
  const chosenIds = services.map((s) => s.id);
  const changes = services.map((service) => {
    const p = service.preview;
    if (p && p.kind === "settings") return { id: service.id, text: service.text, kind: "settings", changed: changedSettings(p).length > 0 };
    const b = planBuckets(planOf(service, overwrite, chosenIds));
    return {
      id: service.id,
      text: service.text,
      kind: LISTS.has(service.id) ? "list" : "settings",
      added: b.added.count,
      addedNames: b.added.samples.map((r) => (typeof r === "string" ? r : r.name)),
      replaced: b.replaced.count,
      changed: !p,
    };
  });
  const links = membershipCounts(services.filter((s) => s.id === "user" || s.id === "group").map((s) => planOf(s, overwrite, chosenIds)));
  return { changes, links };
}

// What the way back would undo, from what the restore did.
export function doneChanges(services, nameOf) {
  const changes = services
    .filter((s) => s.state === "restored")
    .map((s) =>
      LISTS.has(s.id)
        ? { id: s.id, text: nameOf(s.id), kind: "list", added: num(s.added), addedNames: s.added_sample || [], replaced: num(s.replaced) }
        : { id: s.id, text: nameOf(s.id), kind: "settings", changed: (s.settings_changed || []).length > 0 },
    );
  const links = services.reduce(
    (sum, s) => ({ added: sum.added + num(s.links_added), removed: sum.removed + num(s.links_removed) }),
    { added: 0, removed: 0 },
  );
  return { changes, links };
}
