-- When a connection's first request that haproxy's HTTP parser did not take
-- has come whole enough to pass it to lighttpd as it was sent
-- (haproxy.cfg.in): its headers have ended, and, if it carries a login, its
-- body has come too (by Content-Length, or a chunked body's last chunk). A
-- request without a login passes once its headers have ended: lighttpd
-- answers 401 before it reads any of its body. haproxy asks again as more
-- bytes come, until its inspect delay ends.
core.register_fetches("request_whole", function(txn)
  local data = txn.req:dup()
  if not data then return false end
  local head_end = data:find("\r\n\r\n", 1, true)
  if not head_end then return false end
  local head = data:sub(1, head_end + 1):lower()
  if not head:find("\nauthorization:", 1, true) then return true end
  local body = #data - (head_end + 3)
  if head:find("\ntransfer%-encoding:[^\n]*chunked") then
    return data:find("\r\n0\r\n", head_end + 2, true) ~= nil or
           data:find("\r\n0;", head_end + 2, true) ~= nil
  end
  local length = tonumber(head:match("\ncontent%-length:[ \t]*(%d+)") or "0")
  return body >= length
end)
