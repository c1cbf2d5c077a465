// Direct calls of the web API from a test, with the page's credentials.
import { request } from "playwright-core";

export const BACKUP = "VELT.Backup.Config.Backup";
export const RESTORE = "VELT.Backup.Config.Restore";

function entry(baseUrl, api, version, method) {
  const q = new URLSearchParams({ api, version: String(version), method });
  return `${baseUrl}webapi/entry?${q}`;
}

// The request side of a browser context, or a request context itself.
const requester = (ctx) => ctx.request ?? ctx;

// Calls api/version/method with JSON-typed parameters; resolves to the reply
// object ({success, data} or {success, error}).
export async function apiCall(ctx, baseUrl, api, version, method, params = {}) {
  const form = {};
  for (const [k, v] of Object.entries(params)) form[k] = JSON.stringify(v);
  const response = await requester(ctx).post(entry(baseUrl, api, version, method), { form, timeout: 20_000 });
  return response.json();
}

// Uploads `buffer` as a backup file named `name`; resolves to the reply object.
export async function apiUpload(ctx, baseUrl, name, buffer) {
  const response = await requester(ctx).post(entry(baseUrl, RESTORE, 1, "upload"), {
    multipart: { cfx_file: { name, mimeType: "application/octet-stream", buffer } },
    timeout: 30_000,
  });
  return response.json();
}

// A backup made through the API alone: {name, buffer}.
export async function apiBackup(appliance) {
  const ctx = await request.newContext({
    httpCredentials: { username: appliance.user, password: appliance.password },
  });
  try {
    const started = await apiCall(ctx, appliance.url, BACKUP, 1, "start");
    if (!started.success) throw new Error(`backup start: ${JSON.stringify(started)}`);
    const taskId = started.data.task_id;
    for (let i = 0; ; i++) {
      const status = await apiCall(ctx, appliance.url, BACKUP, 1, "status", { task_id: taskId });
      if (!status.success) throw new Error(`backup status: ${JSON.stringify(status)}`);
      if (status.data.finish) break;
      if (i >= 100) throw new Error("the export did not finish within 20 s");
      await new Promise((ok) => setTimeout(ok, 200));
    }
    const response = await ctx.post(entry(appliance.url, BACKUP, 1, "download"), {
      form: { task_id: JSON.stringify(taskId) },
      timeout: 20_000,
    });
    const disposition = response.headers()["content-disposition"] ?? "";
    const name = /filename="([^"]+)"/.exec(disposition)?.[1];
    if (!name) throw new Error(`backup download: ${await response.text()}`);
    return { name, buffer: await response.body() };
  } finally {
    await ctx.dispose();
  }
}
