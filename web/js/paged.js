// A long list shown a page at a time with a search, so that the page draws a
// bounded number of elements whatever the size of the list.

import { formatCount } from "./ui.js";

export const PAGE_SIZE = 50;

// The page `page` (0-based) of the items matching `query`:
// {items, from, to, matching, pages, page}.
export function pageOf(items, query, page, { pageSize = PAGE_SIZE, text = String } = {}) {
  const q = String(query || "").trim().toLowerCase();
  const matching = q ? items.filter((item) => text(item).toLowerCase().includes(q)) : items;
  const pages = Math.max(1, Math.ceil(matching.length / pageSize));
  const at = Math.min(Math.max(0, page), pages - 1);
  const from = at * pageSize;
  return { items: matching.slice(from, from + pageSize), from, to: Math.min(from + pageSize, matching.length), matching: matching.length, pages, page: at };
}

let seq = 0;

// Draws the search, the page and its pager after `anchor`'s children go into
// `list` (an element that takes the drawn items). draw(item) gives an element;
// `what` names the items ("shared folders"). Returns {redraw(items)}.
export function pagedView(box, list, items, { draw, text = String, what, pageSize = PAGE_SIZE }) {
  const id = `paged${++seq}`;
  const search = document.createElement("input");
  search.type = "search";
  search.id = `${id}-q`;
  const label = document.createElement("label");
  label.htmlFor = search.id;
  label.textContent = `Find ${what}`;
  const row = document.createElement("div");
  row.className = "paged-search";
  row.append(label, search);
  const status = document.createElement("p");
  status.className = "paged-status muted";
  status.setAttribute("role", "status");
  const prev = document.createElement("button");
  prev.type = "button";
  prev.textContent = "Previous page";
  const next = document.createElement("button");
  next.type = "button";
  next.textContent = "Next page";
  const pager = document.createElement("div");
  pager.className = "actions pager";
  pager.append(prev, next);
  box.prepend(row);
  box.append(status, pager);

  let all = items;
  let page = 0;
  const show = () => {
    const p = pageOf(all, search.value, page, { pageSize, text });
    page = p.page;
    list.replaceChildren(...p.items.map(draw));
    const n = formatCount;
    status.textContent =
      p.matching === 0
        ? `No ${what} match “${search.value.trim()}”.`
        : `Showing ${n(p.from + 1)}–${n(p.to)} of ${n(p.matching)} ${what}${p.matching < all.length ? ` matching “${search.value.trim()}” (of ${n(all.length)})` : ""}.`;
    prev.disabled = p.page === 0;
    next.disabled = p.page >= p.pages - 1;
    pager.hidden = p.pages <= 1;
    row.hidden = all.length <= pageSize;
  };
  search.addEventListener("input", () => {
    page = 0;
    show();
  });
  prev.addEventListener("click", () => {
    page--;
    show();
  });
  next.addEventListener("click", () => {
    page++;
    show();
  });
  show();
  return {
    redraw(fresh) {
      all = fresh;
      page = 0;
      show();
    },
  };
}
