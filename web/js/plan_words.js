// The words of a restore plan, as the content tree carries it for each
// overwrite choice: counts of everything, sample rows marked as samples, and
// memberships that change through the other side of the user/group relation.

import { fieldLines, fieldText, membershipText } from "./preview_fields.js";
import { formatCount } from "./ui.js";

const OTHER = { user: "group", group: "user" };
// The other item of a membership, by its state in the same plan: [one, many].
// "unselected" is an account of the file that the selection does not add.
const STATE_WORDS = {
  added: ["restored from the file", "restored from the file"],
  restored: ["restored from the file over the one here", "restored from the file over the ones here"],
  here: ["as it is here", "as they are here"],
  absent: ["that exists neither here nor in the file", "that exist neither here nor in the file"],
  unselected: ["of the file that this selection does not add", "of the file that this selection does not add"],
  kept_out: [
    "of the file that is not restored, since another name holds its identity here",
    "of the file that are not restored, since other names hold their identities here",
  ],
};

export const count = formatCount;
const plural = (n, one, many) => `${count(n)} ${n === 1 ? one : many}`;

// The plan of `service` for the overwrite choice and the services chosen with
// it, or null when the tree carries none.
export function planOf(service, overwrite, chosenIds) {
  const plans = service && service.preview && service.preview.plans;
  if (!plans || typeof plans !== "object") return null;
  const mode = overwrite ? "overwrite" : "keep";
  const other = OTHER[service.id];
  if (other && chosenIds.includes(other) && plans[`${mode}+${other}`]) return plans[`${mode}+${other}`];
  return plans[mode] || null;
}

const bucket = (plan, key) => {
  const b = (plan && plan[key]) || {};
  const samples = Array.isArray(b.samples) ? b.samples : [];
  return { count: Number.isFinite(b.count) ? b.count : samples.length, samples, more: Number.isFinite(b.more) ? b.more : 0 };
};

// Items of the file left out because another name holds their identity here;
// the count may come only in the plan's counts.
function clashBucket(plan) {
  const b = bucket(plan, "identity_clashes");
  const counted = plan && plan.counts && plan.counts.identity_clashes;
  return Number.isFinite(counted) && counted > b.count ? { ...b, count: counted } : b;
}

export function planBuckets(plan) {
  const links = (plan && plan.links) || {};
  return {
    added: bucket(plan, "added"),
    replaced: bucket(plan, "replaced"),
    kept: bucket(plan, "kept"),
    unchanged: bucket(plan, "unchanged"),
    linked: bucket(plan, "linked"),
    onlyHere: bucket(plan, "only_here"),
    touched: bucket(plan, "touched"),
    linksAdded: bucket(links, "added"),
    linksRemoved: bucket(links, "removed"),
    clashes: clashBucket(plan),
  };
}

const andList = (names) => (names.length > 1 ? `${names.slice(0, -1).join(", ")} and ${names.at(-1)}` : names[0]);

// "finance, a group restored from the file"; "media and staff, groups as they
// are here". `stateOf(ref)` may say more of a ref than the plan does.
export function refText(refs, kind, stateOf = (r) => r.state) {
  const other = OTHER[kind] || "item";
  const byState = new Map();
  for (const r of refs) {
    const state = stateOf(r);
    byState.set(state, [...(byState.get(state) || []), r.name]);
  }
  return [...byState]
    .map(([state, names]) => {
      const words = STATE_WORDS[state] || [state, state];
      return names.length === 1 ? `${names[0]}, a ${other} ${words[0]}` : `${andList(names)}, ${other}s ${words[1]}`;
    })
    .join("; ");
}

function refsText(verb, refs, total, kind, stateOf) {
  const list = Array.isArray(refs) ? refs : [];
  const rest = (Number.isFinite(total) ? total : list.length) - list.length;
  if (!list.length && rest <= 0) return "";
  const named = list.length ? refText(list, kind, stateOf) : "";
  return `${verb} ${named}${rest > 0 ? `${named ? "; " : ""}and ${count(rest)} more` : ""}`;
}

// The membership changes of a row, from either side: "joins finance, a group
// restored from the file; leaves staff, …" (a group "gains" and "loses").
export function movesText(row, kind, stateOf) {
  // A user joins and leaves groups; a group gains and loses members.
  const [join, leave] = kind === "group" ? ["gains", "loses"] : ["joins", "leaves"];
  return [refsText(join, row.joins, row.joins_count, kind, stateOf), refsText(leave, row.leaves, row.leaves_count, kind, stateOf)]
    .filter(Boolean)
    .join("; ");
}

const fieldsOf = (row) => (Array.isArray(row.fields) ? row.fields : []);
const nameOf = (row) => (typeof row === "string" ? row : String(row.name ?? ""));

// What of the file a kept row does not take, in plain words: "its description
// and its place in media"; for a group "alice as a member and bob's leaving it".
function notTakenText(fields, kind) {
  const more = (names, n) => {
    const rest = n - names.length;
    return rest > 0 ? [...names, `${count(rest)} more`] : names;
  };
  const parts = [];
  for (const f of fields) {
    if (!("added_count" in f)) {
      parts.push(`its ${fieldText(f.name)}`);
      continue;
    }
    const added = more(f.added || [], f.added_count || 0);
    const removed = more(f.removed || [], f.removed_count || 0);
    if (kind === "group") {
      if (added.length) parts.push(`${andList(added)} as ${added.length === 1 ? "a member" : "members"}`);
      if (removed.length) parts.push(`${andList(removed)} leaving it`);
    } else {
      if (added.length) parts.push(`its place in ${andList(added)}`);
      if (removed.length) parts.push(`its leaving ${andList(removed)}`);
    }
  }
  return parts.length ? `not taken from the file: ${andList(parts)}` : "";
}

// The fields that make an item's identity, by kind.
const IDENTITY = { user: ["uid"], group: ["gid"], share: ["volume", "path"] };

// "uid 1026 belongs to bobby here" for an item of the file that another
// name's identity keeps out; from a plan's sample (whose fields are all the
// file's item's, `kind` picks the identity among them) or the outcome's.
export function clashText(row, kind) {
  const r = row && typeof row === "object" ? row : { name: String(row) };
  const identity = IDENTITY[kind] || ["uid", "gid", "volume", "path"];
  const fields =
    r.field !== undefined
      ? [{ name: r.field, backup: r.volume ? `${r.value} on ${r.volume}` : r.value }]
      : fieldsOf(r).filter((f) => identity.includes(f.name));
  const what = fields
    .map((f) => `${fieldText(f.name)} ${f.backup ?? f.value ?? f.local ?? ""}`.trim())
    .filter(Boolean);
  const holder = r.holder ?? r.local_name;
  if (!what.length) return holder ? `its identity belongs to ${holder} here` : "its identity belongs to another name here";
  return `${andList(what)} ${what.length === 1 ? "belongs" : "belong"} to ${holder ?? "another name"} here`;
}

// One sample row in words: {name, text}. `stateOf(ref)` as in refText().
export function rowWords(row, kind, stateOf) {
  const name = nameOf(row);
  if (typeof row === "string") return { name, text: "" };
  const m = movesText(row, kind, stateOf);
  const differs = fieldsOf(row).map((f) => fieldText(f.name));
  switch (row.state) {
    case "added":
      return { name, text: ["added", [...fieldLines(row, { added: true }), m].filter(Boolean).join("; ")].filter(Boolean).join(": ") };
    case "replaced":
      return { name, text: ["replaced", [...fieldLines(row), m].filter(Boolean).join("; ")].filter(Boolean).join(": ") };
    case "kept": {
      // "Kept as it is here" only when nothing about it changes. The plan's
      // fields of a kept row are what stays different once it is applied, so
      // a membership the other side brings is in the moves, not among them.
      if (!m) return { name, text: `kept as it is here: the file differs in ${differs.join(", ")}` };
      const stays = notTakenText(fieldsOf(row), kind);
      return { name, text: `kept; ${m}${stays ? `; ${stays}` : ""}` };
    }
    case "only_here":
      return { name, text: m ? `only here, stays; ${m}` : "only here, stays as it is" };
    case "linked":
      return { name, text: m ? `the same in the file; ${m}` : "the same in the file; its memberships change" };
    case "identity_clashes":
    case "clash":
    case "identity":
      return { name, text: `not restored: ${clashText(row, kind)}` };
    default:
      return { name, text: m ? `the same in the file; ${m}` : "kept as it is here" };
  }
}

// The counts sentence of a list plan.
export function planCountsText(plan) {
  const b = planBuckets(plan);
  const parts = [`${count(b.added.count)} added`];
  if (b.replaced.count) parts.push(`${count(b.replaced.count)} replaced`);
  if (b.kept.count) parts.push(`${count(b.kept.count)} kept by choice (they differ from the file)`);
  if (b.linked.count) parts.push(`${count(b.linked.count)} changed only in their memberships`);
  parts.push(`${count(b.unchanged.count)} unchanged`);
  if (b.onlyHere.count) parts.push(`${count(b.onlyHere.count)} only here, which stay`);
  if (b.clashes.count) parts.push(`${count(b.clashes.count)} not restored, since another name holds ${b.clashes.count === 1 ? "its" : "their"} identity here`);
  let text = parts.join(", ") + ".";
  if (b.linksAdded.count || b.linksRemoved.count)
    text += ` Memberships: ${count(b.linksAdded.count)} added, ${count(b.linksRemoved.count)} removed.`;
  if (b.touched.count)
    text += ` ${plural(b.touched.count, "item", "items")} not taken from the file ${b.touched.count === 1 ? "changes" : "change"} memberships through the other list.`;
  return text;
}

// "Samples: the first 20 of 1,200 added, by name." when rows are left out.
export function samplesNote(b, label) {
  return b.count > b.samples.length ? `Samples: the first ${count(b.samples.length)} of ${count(b.count)} ${label}, by name.` : "";
}

// The confirmation's line for a list plan. Memberships are a relation of two
// lists and are said once for both (see membershipLine()), not here.
export function planSummaryText(plan, kind) {
  const b = planBuckets(plan);
  const parts = [];
  if (b.replaced.count) parts.push(`${count(b.replaced.count)} replaced`);
  if (b.added.count) parts.push(`${count(b.added.count)} added`);
  // Kept items are not replaced; their memberships may still change, so they
  // are never said to stay "as they are here".
  if (b.kept.count) parts.push(`${count(b.kept.count)} not replaced, as chosen`);
  if (b.clashes.count) {
    const named = b.clashes.samples.slice(0, 3).map((r) => `${nameOf(r)} (${clashText(r, kind)})`);
    const rest = b.clashes.count - named.length;
    parts.push(`${count(b.clashes.count)} not restored: ${named.join(", ")}${rest > 0 ? ` and ${count(rest)} more` : ""}`);
  }
  return parts.length ? parts.join(", ") : "no change";
}

// The membership pairs a restore of `chosen` adds and removes, each pair once:
// {added, removed}, or null when no chosen plan carries them.
export function membershipCounts(plans) {
  // Both lists' plans count the same pairs (seen from either side): one is taken.
  const plan = plans.find((p) => p && p.links);
  if (!plan) return null;
  const b = planBuckets(plan);
  return { added: b.linksAdded.count, removed: b.linksRemoved.count };
}
