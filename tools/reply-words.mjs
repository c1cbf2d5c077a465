// Says in one line what went wrong in a reply of the appliance's API, for the
// README walk: the admin page's own words (web/js/messages.js) for every code
// the page knows, the entry's table in docs/wire.md for the others, with the
// entry's message where it gave one.
//
// usage: node tools/reply-words.mjs METHOD HTTP-STATUS REPLY [FILE [MANIFEST APPLIANCE]]
//   FILE: the file an upload sent; MANIFEST: its manifest.json, APPLIANCE: the
//   appliance's /appliance.json, both as JSON text, for a file refused as newer.
import { readFileSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

import { NO_REPLY } from "../web/js/api.js";
import { describeError, describeUploadRefusal, hasWordsFor } from "../web/js/messages.js";

const ROOT = dirname(dirname(fileURLToPath(import.meta.url)));
const [method = "", status = "", body = "", file = "", manifest = "", appliance = ""] = process.argv.slice(2);

function json(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The meaning column of the entry's own codes in docs/wire.md.
function tableMeaning(code) {
  const wire = readFileSync(join(ROOT, "docs", "wire.md"), "utf8");
  const row = new RegExp(`^\\| ${code} \\| \\d+ \\| (.*) \\|$`, "m").exec(wire);
  return row ? row[1].replaceAll("`", "") : null;
}

function words() {
  const reply = json(body);
  const err = reply && reply.success === false && reply.error && Number.isInteger(reply.error.code) ? reply.error : null;
  if (!err) {
    // No answer of the API's: the web server's own (its text, when it is one line of words).
    const text = body.trim();
    if (/^[^<\n]{1,200}$/.test(text)) return `the appliance answered HTTP ${status}: ${text}`;
    return describeError({ code: NO_REPLY, detail: { http_status: Number(status) } });
  }
  let text;
  if (method === "upload" && file) {
    const versions = { file: json(manifest), appliance: json(appliance) };
    text = describeUploadRefusal(err, basename(file), { versions });
  } else if (hasWordsFor(err.code)) {
    text = describeError(err);
  } else {
    text = tableMeaning(err.code) ?? describeError(err);
  }
  const message = err.detail && typeof err.detail.message === "string" ? err.detail.message : "";
  return `code ${err.code}: ${message ? `${text.replace(/\.$/, "")} (${message}).` : text}`;
}

console.log(words().replace(/\s*\n\s*/g, " "));
