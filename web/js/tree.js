// The content tree of a backup file: reading the appliance's listing, drawing
// it as checkboxes, and turning the ticks into a selection for the API.

import { pagedView } from "./paged.js";
import { formatCount } from "./ui.js";

// Categories as [{id, text, services: [{id, text, count, folders: [names], preview}]}];
// `preview` is what the restore would change (null when the appliance gave none).
export function normalizeTree(raw) {
  const list = Array.isArray(raw) ? raw : (raw && (raw.categories || raw.config_info_list)) || [];
  return list
    .filter((c) => c && typeof c === "object")
    .map((c) => {
      const services = Array.isArray(c.services) && c.services.length ? c.services : [c];
      return {
        id: String(c.id ?? ""),
        text: String(c.text ?? c.name ?? c.id ?? ""),
        services: services.map((s) => ({
          id: String(s.id ?? ""),
          text: String(s.text ?? s.name ?? s.id ?? ""),
          count: Number.isFinite(s.count) ? s.count : null,
          folders: folderNames(s),
          preview: s.preview && typeof s.preview === "object" ? s.preview : null,
        })),
      };
    });
}

// What the file says about itself (the first category carries it), or null:
// {created, hostname, cfx_version, system_version, relation}.
export function fileFactsOf(raw) {
  const list = Array.isArray(raw) ? raw : [];
  const facts = list.length && list[0] && typeof list[0].file === "object" ? list[0].file : null;
  return facts && !Array.isArray(facts) ? facts : null;
}

function folderNames(service) {
  const raw = service.shared_folders ?? service.shares ?? service.folders ?? null;
  if (!Array.isArray(raw)) return [];
  return raw
    .map((f) => (typeof f === "string" ? f : f && (f.name ?? f.id)))
    .filter((n) => typeof n === "string" && n !== "");
}

// One element per category with its chosen service ids joined by ",".
export function selectionOf(categories, isChosen) {
  const selection = [];
  for (const c of categories) {
    const ids = c.services.filter((s) => isChosen(s.id)).map((s) => s.id);
    if (ids.length) selection.push(ids.join(","));
  }
  return selection;
}

let seq = 0;

// Draws the tree into `root`; onChange() runs after every change of a tick.
// Returns {selection(), chosen() (the ticked services), all(), refresh(fresh), setDisabled(bool)}.
export function renderTree(root, categories, onChange) {
  root.replaceChildren();
  const prefix = `t${++seq}`;
  const ul = document.createElement("ul");
  ul.className = "tree-root";
  const serviceBoxes = new Map();

  categories.forEach((c, ci) => {
    const li = document.createElement("li");
    li.className = "category";
    const row = document.createElement("div");
    row.className = "row";
    const box = checkbox(`${prefix}-c${ci}`);
    box.dataset.category = c.id;
    row.append(box, label(box, c.text));
    li.append(row);

    const inner = document.createElement("ul");
    const boxes = [];
    c.services.forEach((s, si) => {
      const sli = document.createElement("li");
      sli.className = "service";
      const srow = document.createElement("div");
      srow.className = "row";
      const sbox = checkbox(`${prefix}-c${ci}-s${si}`);
      sbox.dataset.service = s.id;
      const lab = label(sbox, s.text);
      if (s.count !== null) {
        const count = document.createElement("span");
        count.className = "count";
        count.textContent = s.count === 1 ? "1 item" : `${formatCount(s.count)} items`;
        lab.append(" ", count);
      }
      srow.append(sbox, lab);
      sli.append(srow);
      if (s.folders.length) sli.append(foldersView(s));
      inner.append(sli);
      boxes.push(sbox);
      serviceBoxes.set(s.id, sbox);
      sbox.addEventListener("change", () => {
        sync(box, boxes);
        onChange();
      });
    });
    // A category that is its own only service needs no second row.
    if (c.services.length === 1 && c.services[0].id === c.id) {
      inner.hidden = true;
      const only = inner.querySelector(".service");
      const count = only.querySelector(".count");
      if (count) row.querySelector("label").append(" ", count);
      const folders = only.querySelector(".folders, .folders-view");
      if (folders) li.append(folders);
      box.dataset.service = c.id;
      serviceBoxes.set(c.id, box);
      boxes.length = 0;
      box.addEventListener("change", onChange);
    } else {
      box.addEventListener("change", () => {
        for (const b of boxes) b.checked = box.checked;
        sync(box, boxes);
        onChange();
      });
    }
    li.append(inner);
    ul.append(li);
  });
  root.append(ul);

  return {
    selection: () => selectionOf(categories, (id) => serviceBoxes.get(id)?.checked === true),
    // Takes the previews of a fresh listing of the same file (the ticks stay).
    refresh(fresh) {
      const byId = new Map(fresh.flatMap((c) => c.services).map((s) => [s.id, s]));
      for (const s of categories.flatMap((c) => c.services)) if (byId.has(s.id)) s.preview = byId.get(s.id).preview;
    },
    chosen: () => categories.flatMap((c) => c.services.filter((s) => serviceBoxes.get(s.id)?.checked === true)),
    // Every service of the file, ticked or not.
    all: () => categories.flatMap((c) => c.services),
    setDisabled(disabled) {
      for (const b of root.querySelectorAll("input")) b.disabled = disabled;
    },
  };
}

// Up to this many shared folders are named at once; more are counted, with a
// searchable, paged view drawn when it is opened.
export const FOLDER_NAMES_SHOWN = 12;

function foldersView(s) {
  if (s.folders.length <= FOLDER_NAMES_SHOWN) {
    const folders = document.createElement("ul");
    folders.className = "folders";
    folders.setAttribute("aria-label", `Shared folders in ${s.text}`);
    for (const name of s.folders) {
      const fli = document.createElement("li");
      fli.textContent = name;
      folders.append(fli);
    }
    return folders;
  }
  const details = document.createElement("details");
  details.className = "folders-view";
  const summary = document.createElement("summary");
  summary.textContent = `${formatCount(s.folders.length)} shared folders: show their names`;
  details.append(summary);
  details.addEventListener(
    "toggle",
    () => {
      const box = document.createElement("div");
      const list = document.createElement("ul");
      list.className = "folders";
      list.setAttribute("aria-label", `Shared folders in ${s.text}`);
      box.append(list);
      details.append(box);
      pagedView(box, list, s.folders, {
        what: "shared folders",
        draw: (name) => {
          const li = document.createElement("li");
          li.textContent = name;
          return li;
        },
      });
    },
    { once: true },
  );
  return details;
}

function checkbox(id) {
  const box = document.createElement("input");
  box.type = "checkbox";
  box.id = id;
  box.checked = true;
  return box;
}

function label(box, text) {
  const lab = document.createElement("label");
  lab.htmlFor = box.id;
  lab.textContent = text;
  return lab;
}

function sync(categoryBox, boxes) {
  if (!boxes.length) return;
  const on = boxes.filter((b) => b.checked).length;
  categoryBox.checked = on === boxes.length;
  categoryBox.indeterminate = on > 0 && on < boxes.length;
}
