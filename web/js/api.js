// Client of the appliance's web API at /webapi/entry: calls, file download,
// upload with progress, and a request that survives leaving the page.

export const ENDPOINT = "/webapi/entry";
export const BACKUP_API = "VELT.Backup.Config.Backup";
export const RESTORE_API = "VELT.Backup.Config.Restore";

// An error answer of the API (or of the web server), with the code and detail
// the page turns into words.
export class ApiError extends Error {
  constructor(code, detail, httpStatus) {
    super(`API error ${code}`);
    this.name = "ApiError";
    this.code = code;
    this.detail = detail ?? null;
    this.httpStatus = httpStatus ?? 200;
  }
}

// Code the page uses for a reply it could not read at all (not one of the server's).
export const NO_REPLY = -1;

export function entryUrl(api, version, method) {
  const q = new URLSearchParams({ api, version: String(version), method });
  return `${ENDPOINT}?${q}`;
}

// Every value is sent as JSON text, which the entry reads back as that typed
// value; a session id that happens to look like a number stays a string.
export function encodeParams(params) {
  const form = new URLSearchParams();
  for (const [name, value] of Object.entries(params ?? {})) {
    if (value !== undefined) form.append(name, JSON.stringify(value));
  }
  return form;
}

// Turns the body of a reply into its payload, or throws ApiError.
export function unwrap(text, httpStatus) {
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new ApiError(NO_REPLY, { http_status: httpStatus }, httpStatus);
  }
  if (reply && reply.success === true) return reply.data ?? null;
  const error = (reply && reply.error) || {};
  const code = Number.isInteger(error.code) ? error.code : NO_REPLY;
  throw new ApiError(code, error.detail ?? { http_status: httpStatus }, httpStatus);
}

export async function call(api, version, method, params = {}, { signal } = {}) {
  let response;
  try {
    response = await fetch(entryUrl(api, version, method), {
      method: "POST",
      body: encodeParams(params),
      credentials: "same-origin",
      cache: "no-store",
      signal,
    });
  } catch (err) {
    if (err.name === "AbortError") throw err;
    throw new ApiError(NO_REPLY, { network: String(err.message || err) }, 0);
  }
  return unwrap(await response.text(), response.status);
}

// True when `err` says the appliance was not reached at all (no answer, or a
// gateway's answer in its place): the request may not have been handled.
export function isUnreachable(err) {
  if (!(err instanceof ApiError) || err.code !== NO_REPLY) return false;
  const d = err.detail || {};
  return Boolean(d.network) || [502, 503, 504].includes(d.http_status);
}

// The pause before the next try after `failures` lost tries in a row: 1 s,
// doubling up to `maxMs`.
export function backoffMs(failures, { firstMs = 1000, maxMs = 15_000 } = {}) {
  return Math.min(maxMs, firstMs * 2 ** Math.max(0, failures - 1));
}

// Like call(), but rides out lost connections: a long job's watch must not end
// because the appliance was out of reach for a while. It tries again with a
// backoff for as long as `keepTrying()` holds; onLost(failures, pauseMs) runs
// at each lost try and onBack(failures) once the appliance answers again.
export async function poll(api, version, method, params, { onLost, onBack, keepTrying = () => true, firstMs, maxMs } = {}) {
  for (let failures = 0; ; ) {
    try {
      const data = await call(api, version, method, params);
      if (failures > 0 && onBack) onBack(failures);
      return data;
    } catch (err) {
      if (!isUnreachable(err) || !keepTrying()) {
        if (failures > 0 && onBack && !isUnreachable(err)) onBack(failures);
        throw err;
      }
      failures += 1;
      const pause = backoffMs(failures, { firstMs, maxMs });
      if (onLost) onLost(failures, pause);
      await new Promise((resolve) => setTimeout(resolve, pause));
    }
  }
}

// The file name offered in a content-disposition header, or null.
export function dispositionFileName(header) {
  if (!header) return null;
  const star = /filename\*\s*=\s*([^']*)'[^']*'([^;]+)/i.exec(header);
  if (star) {
    try {
      return decodeURIComponent(star[2].trim());
    } catch {
      /* fall through to the plain form */
    }
  }
  const quoted = /filename\s*=\s*"((?:[^"\\]|\\.)*)"/i.exec(header);
  if (quoted) return quoted[1].replace(/\\(.)/g, "$1");
  const bare = /filename\s*=\s*([^;]+)/i.exec(header);
  return bare ? bare[1].trim() : null;
}

// Fetches a download; an error reply (JSON) becomes ApiError, a file becomes
// {blob, fileName}.
export async function download(api, version, method, params, fallbackName) {
  let response;
  try {
    response = await fetch(entryUrl(api, version, method), {
      method: "POST",
      body: encodeParams(params),
      credentials: "same-origin",
      cache: "no-store",
    });
  } catch (err) {
    throw new ApiError(NO_REPLY, { network: String(err.message || err) }, 0);
  }
  const disposition = response.headers.get("content-disposition");
  const type = response.headers.get("content-type") || "";
  if (!disposition && (type.includes("json") || !response.ok)) {
    unwrap(await response.text(), response.status);
    throw new ApiError(NO_REPLY, { http_status: response.status }, response.status);
  }
  const blob = await response.blob();
  return { blob, fileName: dispositionFileName(disposition) || fallbackName };
}

// Hands a downloaded file to the browser under its name.
export function saveFile(blob, fileName) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = fileName;
  link.hidden = true;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

// Uploads `file` in field "cfx_file"; onProgress(loaded, total) follows the
// upload's own progress events. Resolves to the payload, rejects with ApiError;
// an abort of `signal` stops the upload and rejects with an AbortError.
export function upload(api, version, method, file, onProgress, { signal } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", entryUrl(api, version, method));
    xhr.responseType = "text";
    xhr.upload.onprogress = (event) => {
      if (onProgress) onProgress(event.loaded, event.lengthComputable ? event.total : file.size);
    };
    xhr.onload = () => {
      try {
        resolve(unwrap(xhr.responseText, xhr.status));
      } catch (err) {
        reject(err);
      }
    };
    xhr.onerror = () => reject(new ApiError(NO_REPLY, { network: "upload interrupted" }, 0));
    xhr.onabort = () => reject(new DOMException("The upload was cancelled.", "AbortError"));
    if (signal) {
      if (signal.aborted) return reject(new DOMException("The upload was cancelled.", "AbortError"));
      signal.addEventListener("abort", () => xhr.abort(), { once: true });
    }
    const form = new FormData();
    form.append("cfx_file", file, file.name);
    xhr.send(form);
  });
}

// What the first bytes of `file` say: "empty", "gzip" or "other". A backup
// file is gzip-compressed, so anything else is refused before it is sent.
export async function sniffFile(file) {
  if (!file || file.size === 0) return "empty";
  const head = new Uint8Array(await file.slice(0, 2).arrayBuffer());
  return head.length === 2 && head[0] === 0x1f && head[1] === 0x8b ? "gzip" : "other";
}

// A call that the browser completes even while the page goes away.
export function callOnLeave(api, version, method, params) {
  const url = entryUrl(api, version, method);
  const body = encodeParams(params);
  if (navigator.sendBeacon && navigator.sendBeacon(url, body)) return;
  fetch(url, { method: "POST", body, keepalive: true, credentials: "same-origin" }).catch(() => {});
}
