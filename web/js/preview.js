// What the restore will change on this appliance, per chosen service, from the
// preview the content tree carries; and the short summary the confirmation shows.

import {
  clashText,
  count,
  membershipCounts,
  movesText,
  planBuckets,
  planCountsText,
  planOf,
  planSummaryText,
  rowWords,
  samplesNote,
} from "./plan_words.js";
import { changedSettings, fieldLines, fieldText, formatValue, more } from "./preview_fields.js";

export { changedSettings, fieldLines, fieldText, formatValue, membershipText } from "./preview_fields.js";

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

const bucket = (p, key) => {
  const b = (p && p[key]) || {};
  return {
    count: Number.isFinite(b.count) ? b.count : 0,
    items: Array.isArray(b.items) ? b.items : [],
    more: Number.isFinite(b.more) ? b.more : 0,
  };
};

function isMembershipRow(row) {
  return Array.isArray(row && row.fields) && row.fields.some((f) => "added_count" in f);
}

// What a list service's restore does, as plain data:
// {added, replaced, kept, unchanged, stays, memberships} counts and rows.
export function listChanges(preview, overwrite) {
  const added = bucket(preview, "added");
  const differ = bucket(preview, "differ");
  return {
    added,
    replaced: overwrite ? differ : { count: 0, items: [], more: 0 },
    kept: overwrite ? { count: 0, items: [], more: 0 } : differ,
    unchanged: bucket(preview, "unchanged"),
    stays: bucket(preview, "local_only"),
    // Items whose memberships the restore changes (among the rows kept).
    memberships: [...added.items, ...(overwrite ? differ.items : [])].filter(isMembershipRow).length,
  };
}

// The counts sentence of a list service.
export function listCountsText(changes) {
  const parts = [];
  parts.push(`${count(changes.added.count)} added`);
  if (changes.replaced.count) parts.push(`${count(changes.replaced.count)} replaced`);
  if (changes.kept.count) parts.push(`${count(changes.kept.count)} kept as they are here (they differ from the file)`);
  parts.push(`${count(changes.unchanged.count)} unchanged`);
  if (changes.stays.count) parts.push(`${count(changes.stays.count)} only here, which stay`);
  return parts.join(", ") + ".";
}

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function rowItem(row, verb, lines) {
  const li = el("li");
  const name = typeof row === "string" ? row : String(row.name ?? "");
  li.append(el("strong", "", name), ` ${verb}`);
  if (lines.length) li.append(": ", lines.join("; "));
  return li;
}

function renderList(box, service, overwrite) {
  const c = listChanges(service.preview, overwrite);
  box.append(el("p", "preview-counts", listCountsText(c)));
  const ul = el("ul", "changes");
  const add = (b, verb, lines, label) => {
    for (const row of b.items) ul.append(rowItem(row, verb, lines(row)));
    if (b.count > b.items.length) ul.append(el("li", "muted", `… and ${b.count - b.items.length} more ${label}.`));
  };
  add(c.added, "added", (r) => fieldLines(r, { added: true }), "added");
  add(c.replaced, "replaced", (r) => fieldLines(r), "replaced");
  add(
    c.kept,
    "kept as it is here",
    (r) => [`the file differs in ${(r.fields || []).map((f) => fieldText(f.name)).join(", ")}`],
    "kept",
  );
  if (ul.children.length) box.append(ul);
  if (c.stays.count) {
    box.append(el("p", "muted", `Only here, and staying: ${more(c.stays.items, c.stays.count)}.`));
  }
}

// The state a membership's other account has, told more exactly than the plan
// does where the tree knows it: an account "on neither side" may be one of the
// file's that another name's identity keeps out. (One of the file's that the
// selection leaves out the plan calls "unselected" itself.)
export function refStateOf(service, all, chosenIds, overwrite) {
  const otherId = service.id === "user" ? "group" : service.id === "group" ? "user" : null;
  const other = otherId ? all.find((s) => s.id === otherId) : null;
  if (!other) return (r) => r.state;
  const chosen = chosenIds.includes(otherId);
  const plan = planOf(other, overwrite, chosen ? chosenIds : [otherId]);
  const b = planBuckets(plan);
  const kept = new Set(b.clashes.samples.map((r) => (typeof r === "string" ? r : r.name)));
  return (r) => (r.state === "absent" && kept.has(r.name) ? "kept_out" : r.state);
}

const ownSide = { user: ["user", "user_state", "group", "group_state", "joins", "leaves"], group: ["group", "group_state", "user", "user_state", "gains", "loses"] };

// Pairs of an account on neither side: it has no row of its own, so the pairs
// are listed by it here ({name, text}). The other list's plan of the same
// restore (`otherB`, or null) holds the same pairs, and may sample those this
// one only counts.
export function pairsOfAbsent(b, kind, otherB = null) {
  const side = ownSide[kind];
  if (!side) return [];
  const [own, ownState, other, otherState] = side;
  const rows = new Map();
  const seen = new Set();
  const samples = (key) => [...b[key].samples, ...(otherB ? otherB[key].samples : [])];
  for (const [links, key] of [
    [samples("linksAdded"), "joins"],
    [samples("linksRemoved"), "leaves"],
  ]) {
    for (const link of links) {
      if (!link || link[ownState] !== "absent") continue;
      const pair = `${key} ${link.user} ${link.group}`;
      if (seen.has(pair)) continue;
      seen.add(pair);
      const row = rows.get(link[own]) || { name: link[own], state: "absent", joins: [], leaves: [] };
      row[key].push({ name: link[other], state: link[otherState] });
      rows.set(link[own], row);
    }
  }
  return [...rows.values()].map((row) => ({ name: row.name, text: `on neither side; ${movesText(row, kind)}` }));
}

function renderPlan(box, service, plan, stateOf, hint, otherPlan) {
  box.append(el("p", "preview-counts", planCountsText(plan)));
  if (hint) box.append(el("p", "note", hint));
  const b = planBuckets(plan);
  const ul = el("ul", "changes");
  const addWords = (words, note) => {
    if (note) ul.append(el("li", "muted samples-note", note));
    for (const w of words) {
      const li = el("li");
      li.append(el("strong", "", w.name), w.text ? ` ${w.text}` : "");
      ul.append(li);
    }
  };
  const add = (rows, note) => addWords(rows.map((row) => rowWords(row, service.id, stateOf)), note);
  add(b.added.samples, samplesNote(b.added, "added"));
  add(b.replaced.samples, samplesNote(b.replaced, "replaced"));
  add(b.kept.samples, samplesNote(b.kept, "kept by choice"));
  add(b.linked.samples, samplesNote(b.linked, "changed only in their memberships"));
  // Accounts only here whose memberships change (kept and linked ones are listed above).
  const others = b.touched.samples.filter((r) => r.state === "only_here");
  if (others.length) add(others, "");
  addWords(pairsOfAbsent(b, service.id, otherPlan ? planBuckets(otherPlan) : null), "");
  addWords(
    b.clashes.samples.map((r) => ({ name: typeof r === "string" ? r : String(r.name ?? ""), text: `not restored: ${clashText(r, service.id)}` })),
    samplesNote(b.clashes, "not restored"),
  );
  if (ul.children.length) box.append(ul);
  const staying = b.onlyHere.samples.filter((r) => !others.some((o) => o.name === (r.name ?? r)));
  if (b.onlyHere.count) {
    const names = staying.map((r) => (typeof r === "string" ? r : r.name));
    const rest = b.onlyHere.count - b.onlyHere.samples.length;
    const moving = b.onlyHere.samples.length - staying.length;
    const tail = [moving ? `${count(moving)} listed above with their memberships` : "", rest > 0 ? `${count(rest)} more` : ""]
      .filter(Boolean)
      .join(", ");
    box.append(
      el("p", "muted", `Only here, and staying: ${names.join(", ") || "none as they are"}${tail ? ` (and ${tail})` : ""}.`),
    );
  }
}

// The hint for a list whose memberships name accounts of the file that the
// selection leaves out: which service to tick to add them.
function untickedHint(plan, service, all, chosenIds, stateOf) {
  const otherId = service.id === "group" ? "user" : service.id === "user" ? "group" : null;
  const other = otherId && !chosenIds.includes(otherId) ? all.find((s) => s.id === otherId) : null;
  if (!other) return "";
  const b = planBuckets(plan);
  const refs = [...b.added.samples, ...b.replaced.samples, ...b.kept.samples, ...b.linked.samples, ...b.touched.samples]
    .filter((r) => r && typeof r === "object")
    .flatMap((r) => [...(r.joins || []), ...(r.leaves || [])]);
  if (!refs.some((r) => stateOf(r) === "unselected")) return "";
  const what = otherId === "user" ? "Members" : "Groups";
  return `${what} that the file names but this appliance lacks are added only with ${other.text}: tick ${other.text} to restore them as well.`;
}

function renderSettings(box, service) {
  const settings = Array.isArray(service.preview.settings) ? service.preview.settings : [];
  const changed = settings.filter((s) => s.changed === true).length;
  box.append(
    el("p", "preview-counts", changed ? `${plural(changed, "setting changes", "settings change")}.` : "No setting changes."),
  );
  const table = el("table", "settings");
  const caption = el("caption", "visually-hidden", `${service.text}: each setting here and in the file`);
  const head = el("thead");
  const hr = el("tr");
  for (const h of ["Setting", "On this appliance", "In the file"]) {
    const th = el("th", "", h);
    th.scope = "col";
    hr.append(th);
  }
  head.append(hr);
  const body = el("tbody");
  for (const s of settings) {
    const tr = el("tr", s.changed ? "changed" : "same");
    const th = el("th", "", fieldText(s.name));
    th.scope = "row";
    th.dataset.label = "Setting";
    const here = el("td", "", formatValue(s.local, s.name));
    here.dataset.label = "On this appliance";
    const file = el("td", "", formatValue(s.backup, s.name) + (s.changed ? "" : " (the same)"));
    file.dataset.label = "In the file";
    tr.append(th, here, file);
    body.append(tr);
  }
  table.append(caption, head, body);
  if (changed) {
    box.append(table);
    return;
  }
  // Nothing changes: the values are there for whoever wants to see them.
  const details = el("details");
  details.append(el("summary", "", "Show the settings"), table);
  box.append(details);
}

// Draws the preview of the chosen services into `root`; `all` are every
// service of the file, chosen or not.
export function renderPreview(root, services, overwrite, all = services) {
  root.replaceChildren();
  const chosenIds = services.map((s) => s.id);
  for (const service of services) {
    const box = el("section", "preview-service");
    box.setAttribute("aria-label", service.text);
    box.append(el("h4", "", service.text));
    if (!service.preview) {
      box.append(el("p", "muted", "The appliance gave no preview of this service."));
    } else if (service.preview.kind === "settings") {
      renderSettings(box, service);
    } else if (planOf(service, overwrite, chosenIds)) {
      const plan = planOf(service, overwrite, chosenIds);
      const stateOf = refStateOf(service, all, chosenIds, overwrite);
      // The other list of the pair, when it is restored too: its plan sees the same pairs.
      const partner = services.find((s) => s.id === (service.id === "user" ? "group" : service.id === "group" ? "user" : ""));
      const otherPlan = partner ? planOf(partner, overwrite, chosenIds) : null;
      renderPlan(box, service, plan, stateOf, untickedHint(plan, service, all, chosenIds, stateOf), otherPlan);
    } else {
      renderList(box, service, overwrite);
    }
    root.append(box);
  }
}

// Short lines for the confirmation: what the restore replaces, per service.
export function summaryLines(services, overwrite) {
  const lines = [];
  const chosenIds = services.map((s) => s.id);
  for (const service of services) {
    const p = service.preview;
    const plan = p && p.kind !== "settings" ? planOf(service, overwrite, chosenIds) : null;
    if (plan) {
      lines.push(`${service.text}: ${planSummaryText(plan, service.id)}.`);
    } else if (!p) {
      lines.push(`${service.text}: restored from the file.`);
    } else if (p.kind === "settings") {
      const changed = changedSettings(p);
      lines.push(
        changed.length
          ? `${service.text}: ${changed
              .map((s) => `${fieldText(s.name)} ${formatValue(s.local, s.name)} → ${formatValue(s.backup, s.name)}`)
              .join("; ")}.`
          : `${service.text}: no change.`,
      );
    } else {
      const c = listChanges(p, overwrite);
      const parts = [];
      if (c.replaced.count) parts.push(`${count(c.replaced.count)} replaced`);
      if (c.added.count) parts.push(`${count(c.added.count)} added`);
      // The old form counts only sample rows with membership changes: no count to give.
      if (c.memberships) parts.push("memberships change");
      lines.push(`${service.text}: ${parts.length ? parts.join(", ") : "no change"}.`);
    }
  }
  // A membership is a pair of a user and a group: said once for both lists.
  const pairs = membershipCounts(
    services.filter((s) => s.id === "user" || s.id === "group").map((s) => planOf(s, overwrite, chosenIds)),
  );
  if (pairs && (pairs.added || pairs.removed))
    lines.push(`Memberships of users in groups: ${count(pairs.added)} added, ${count(pairs.removed)} removed.`);
  return lines;
}
