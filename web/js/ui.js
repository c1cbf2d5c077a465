// Small helpers for the page's messages and progress bars.

export const $ = (id) => document.getElementById(id);

// Shows `text` in an error element, or hides it when text is empty.
export function showError(el, text, extra = []) {
  el.replaceChildren();
  if (!text) {
    el.hidden = true;
    return;
  }
  const lines = [text, ...extra];
  for (const line of lines) {
    const p = document.createElement(el.tagName === "P" ? "span" : "p");
    p.textContent = line;
    el.append(p);
    if (el.tagName === "P" && line !== lines[lines.length - 1]) el.append(" ");
  }
  el.hidden = false;
}

export function say(el, text) {
  el.textContent = text || "";
}

// Sets a determinate bar to `percent` (0..100).
export function setBar(bar, percent, text) {
  const value = Math.max(0, Math.min(100, Math.round(percent)));
  bar.classList.remove("indeterminate");
  bar.setAttribute("aria-valuenow", String(value));
  if (text) bar.setAttribute("aria-valuetext", text);
  else bar.removeAttribute("aria-valuetext");
  bar.querySelector(".fill").style.width = `${value}%`;
}

// "m:ss" (or "h:mm:ss") for a number of seconds.
export function formatElapsed(seconds) {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, "0");
  return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${ss}` : `${m}:${ss}`;
}

// A point in time (ISO 8601) in the reader's own words and time zone.
export function formatTime(iso) {
  const t = new Date(iso);
  if (Number.isNaN(t.getTime())) return String(iso);
  return t.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

export function formatBytes(n) {
  if (!Number.isFinite(n)) return "";
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

// A count in the reader's own number format ("1,000,001", "1.000.001").
const NUMBER = new Intl.NumberFormat();
export const formatCount = (n) => NUMBER.format(Number(n || 0));

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
