-- When a connection's first request that haproxy's HTTP parser did not take
-- has come whole enough to pass it to lighttpd as it was sent
-- (haproxy.cfg.in): its headers have ended, and, if it carries a login, its
-- body has come too (by Content-Length, or a chunked body's last chunk). A
-- request without a login passes once its headers have ended: lighttpd
-- answers 401 before it reads any of its body. One whose length or chunks
-- are broken passes as soon as that shows, since lighttpd refuses it (400)
-- without waiting for more. haproxy asks again as more bytes come, until its
-- inspect delay ends.

-- True once a chunked body starting at `from` has come to its last chunk, or
-- has shown a chunk size that is no number (lighttpd refuses it then).
local function chunks_done(data, from)
  local at = from
  while true do
    local line_end = data:find("\r\n", at, true)
    if not line_end then
      -- A size line longer than any sane one is broken already.
      return #data - at > 1024
    end
    local line = data:sub(at, line_end - 1)
    local digits = line:match("^(%x+)[ \t]*$") or line:match("^(%x+)[ \t]*;")
    if not digits or #digits > 15 then return true end
    local size = tonumber(digits, 16)
    if size == 0 then return true end
    at = line_end + 2 + size + 2
    if at > #data + 1 then return false end
    if data:sub(at - 2, at - 1) ~= "\r\n" then return true end
  end
end

core.register_fetches("request_whole", function(txn)
  local data = txn.req:dup()
  if not data then return false end
  local head_end = data:find("\r\n\r\n", 1, true)
  if not head_end then return false end
  local head = data:sub(1, head_end + 1):lower()
  if not head:find("\nauthorization:", 1, true) then return true end
  local body_start = head_end + 4
  if head:find("\ntransfer%-encoding:[^\n]*chunked") then return chunks_done(data, body_start) end
  local length = head:match("\ncontent%-length:[ \t]*([^\r\n]*)")
  if not length then return true end
  -- More digits than any body lighttpd takes, or no number at all.
  local digits = length:match("^(%d+)[ \t]*$")
  if not digits or #digits > 15 then return true end
  return #data - body_start + 1 >= tonumber(digits)
end)
