// Direct calls of the web API from a test, with the page's credentials.

// Calls api/version/method with JSON-typed parameters; resolves to the reply
// object ({success, data} or {success, error}).
export async function apiCall(context, baseUrl, api, version, method, params = {}) {
  const q = new URLSearchParams({ api, version: String(version), method });
  const form = {};
  for (const [k, v] of Object.entries(params)) form[k] = JSON.stringify(v);
  const response = await context.request.post(`${baseUrl}webapi/entry?${q}`, { form, timeout: 20_000 });
  return response.json();
}
