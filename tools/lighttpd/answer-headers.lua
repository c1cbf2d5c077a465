-- The headers of every answer, set by mod_magnet as the answer starts. This
-- hook runs for lighttpd's own error answers too (400, 413, 431, 501, 505 and
-- the like, made before any request handling), which mod_setenv's response
-- headers never reach. A policy already set (the throttle's stricter one on its
-- 429) is kept. run.sh fills in the page's policy
-- (tools/content-security-policy.txt, which haproxy's answers take too).
local r = lighty.r
local h = r.resp_header

if not h["Content-Security-Policy"] then
  h["Content-Security-Policy"] = "@CSP@"
end
-- No framing by another site, no guessing of content types, no address
-- leaking to other sites.
h["X-Frame-Options"] = "DENY"
h["X-Content-Type-Options"] = "nosniff"
h["Referrer-Policy"] = "no-referrer"

-- API answers and downloads are never kept by a cache, refusals included. A
-- request refused while its headers were read may have no parsed target (its
-- request line too long, an unknown HTTP version): it may have been one of
-- the API's, so its refusal is not kept either.
local path = r.req_attr["uri.path"]
if not path or path == "" then
  path = (r.req_attr["request.uri"] or ""):match("^[^?#]*")
end
if path == "/webapi/entry" or path == "" then
  h["Cache-Control"] = "no-store"
end
return 0
