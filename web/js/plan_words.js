// The words of a restore plan, as the content tree carries it for each
// overwrite choice: counts of everything, sample rows marked as samples, and
// memberships that change through the other side of the user/group relation.

import { fieldLines, fieldText, membershipText } from "./preview_fields.js";

const OTHER = { user: "group", group: "user" };
// The other item of a membership, by its state in the same plan: [one, many].
const STATE_WORDS = {
  added: ["restored from the file", "restored from the file"],
  restored: ["restored from the file over the one here", "restored from the file over the ones here"],
  here: ["as it is here", "as they are here"],
  absent: ["that exists on neither side", "that exist on neither side"],
};

export const count = (n) => Number(n || 0).toLocaleString("en");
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
  };
}

const andList = (names) => (names.length > 1 ? `${names.slice(0, -1).join(", ")} and ${names.at(-1)}` : names[0]);

// "finance, a group restored from the file"; "media and staff, groups as they are here".
export function refText(refs, kind) {
  const other = OTHER[kind] || "item";
  const byState = new Map();
  for (const r of refs) byState.set(r.state, [...(byState.get(r.state) || []), r.name]);
  return [...byState]
    .map(([state, names]) => {
      const words = STATE_WORDS[state] || [state, state];
      return names.length === 1 ? `${names[0]}, a ${other} ${words[0]}` : `${andList(names)}, ${other}s ${words[1]}`;
    })
    .join("; ");
}

function refsText(verb, refs, total, kind) {
  const list = Array.isArray(refs) ? refs : [];
  const rest = (Number.isFinite(total) ? total : list.length) - list.length;
  if (!list.length && rest <= 0) return "";
  const named = list.length ? refText(list, kind) : "";
  return `${verb} ${named}${rest > 0 ? `${named ? "; " : ""}and ${count(rest)} more` : ""}`;
}

// The membership changes of a row, from either side: "joins finance, a group
// restored from the file; leaves staff, …" (a group "gains" and "loses").
export function movesText(row, kind) {
  // A user joins and leaves groups; a group gains and loses members.
  const [join, leave] = kind === "group" ? ["gains", "loses"] : ["joins", "leaves"];
  return [refsText(join, row.joins, row.joins_count, kind), refsText(leave, row.leaves, row.leaves_count, kind)]
    .filter(Boolean)
    .join("; ");
}

const moves = (row) => (row.joins_count || (row.joins || []).length || row.leaves_count || (row.leaves || []).length) > 0;
const fieldsOf = (row) => (Array.isArray(row.fields) ? row.fields : []);
const nameOf = (row) => (typeof row === "string" ? row : String(row.name ?? ""));

// One sample row in words: {name, text}.
export function rowWords(row, kind) {
  const name = nameOf(row);
  if (typeof row === "string") return { name, text: "" };
  const m = movesText(row, kind);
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
      const stays = fieldsOf(row).map((f) =>
        "added_count" in f ? `${fieldText(f.name)} (${membershipText(f).slice(fieldText(f.name).length + 2)})` : fieldText(f.name),
      );
      return { name, text: `kept; ${m}${stays.length ? `; the file's ${andList(stays)} not taken` : ""}` };
    }
    case "only_here":
      return { name, text: m ? `only here, stays; ${m}` : "only here, stays as it is" };
    case "linked":
      return { name, text: m ? `the same in the file; ${m}` : "the same in the file; its memberships change" };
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

// The confirmation's line for a list plan.
export function planSummaryText(plan) {
  const b = planBuckets(plan);
  const parts = [];
  if (b.replaced.count) parts.push(`${count(b.replaced.count)} replaced`);
  if (b.added.count) parts.push(`${count(b.added.count)} added`);
  if (b.linksAdded.count || b.linksRemoved.count)
    parts.push(`memberships: ${count(b.linksAdded.count)} added, ${count(b.linksRemoved.count)} removed`);
  const kept = b.kept.count ? `; ${count(b.kept.count)} kept as they are here by choice` : "";
  return parts.length ? `${parts.join(", ")}${kept}` : `no change${kept}`;
}

// What the outcome says of a list plan: {restored, kept, left}.
export function planOutcome(plan) {
  const b = planBuckets(plan);
  const restored = [];
  if (b.added.count) restored.push(`${count(b.added.count)} added`);
  if (b.replaced.count) restored.push(`${count(b.replaced.count)} replaced`);
  if (b.linksAdded.count || b.linksRemoved.count)
    restored.push(`memberships ${count(b.linksAdded.count)} added and ${count(b.linksRemoved.count)} removed`);
  return {
    restored: restored.join(", "),
    kept: b.kept.count ? `${count(b.kept.count)} that differed from the file` : "",
    left: [b.unchanged.count ? `${count(b.unchanged.count)} already the same` : "", b.onlyHere.count ? `${count(b.onlyHere.count)} only here${b.touched.count ? " (stay, with the memberships above)" : ""}` : ""]
      .filter(Boolean)
      .join(", "),
  };
}
