-- haproxy's check of a whole request (tools/haproxy/request-whole.lua) run on
-- its own against a stand-in of haproxy's `core` and request channel: which
-- requests are passed on to lighttpd and which are still waited for. Over HTTP
-- only the stalled and the whole cases are reachable; a chunked body and the
-- cases in between are pinned here.
--
-- usage: lua5.4 request_whole_script_test.lua PATH-OF-request-whole.lua
-- Prints one line per case; exits 1 when any case fails.

local script_path = assert(arg[1], "usage: lua5.4 request_whole_script_test.lua SCRIPT")
local fetches = {}
core = { register_fetches = function(name, fn) fetches[name] = fn end }
dofile(script_path)
local whole = assert(fetches.request_whole, "the script registers no request_whole fetch")

local function txn(data)
  return { req = { dup = function() return data end } }
end

local LOGIN = "Authorization: Basic YWRtaW46eA==\r\n"
local POST = "POST /webapi/entry HTTP/1.1\r\nHost: x\r\n"

-- (label, bytes received so far, passed on)
local cases = {
  { "nothing yet", nil, false },
  { "headers not ended", "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: abc", false },
  { "headers ended, no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true },
  { "no login: a body is not waited for", POST .. "Content-Length: 1000\r\n\r\nab", true },
  { "login, body short of its length", POST .. LOGIN .. "Content-Length: 10\r\n\r\n123456789", false },
  { "login, body whole", POST .. LOGIN .. "Content-Length: 10\r\n\r\n1234567890", true },
  { "login, header names in another case", POST .. "AUTHORIZATION: Basic eA==\r\ncontent-LENGTH:  4\r\n\r\nab", false },
  { "login, no body declared", POST .. LOGIN .. "\r\n", true },
  { "login, chunked, last chunk not come", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n", false },
  { "login, chunked, last chunk come", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n", true },
  { "login, chunked, empty body", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", true },
  { "login, chunked, a size with a leading zero", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n0a\r\nabc", false },
  { "login, chunked, last chunk with an extension", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0;n=v\r\n\r\n", true },
  { "login, chunked, a chunk's data that looks like a last chunk", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n9\r\nab\r\n0\r\n\r\n", false },
  { "login, chunked, two chunks, the last not come", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\nab", false },
  { "login, chunked, two chunks and the last", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n3\r\nabc\r\n0\r\n\r\n", true },
  -- Broken bodies pass at once: lighttpd refuses them without waiting.
  { "login, chunked, a size that is no number", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc", true },
  { "login, chunked, a size followed by junk", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n5x\r\nabcde\r\n", true },
  { "login, chunked, more size digits than any body", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", true },
  { "login, chunked, data longer than its size", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", true },
  { "login, chunked, a size line that never ends", POST .. LOGIN .. "Transfer-Encoding: chunked\r\n\r\n" .. string.rep("0", 1100), true },
  { "login, a length past any number", POST .. LOGIN .. "Content-Length: 9223372036854775808\r\n\r\n", true },
  { "login, a length that is no number", POST .. LOGIN .. "Content-Length: ten\r\n\r\n", true },
  { "login, a negative length", POST .. LOGIN .. "Content-Length: -1\r\n\r\n", true },
  { "login, a large length still to come", POST .. LOGIN .. "Content-Length: 100000\r\n\r\nab", false },
}

local failed = 0
for _, case in ipairs(cases) do
  local label, data, expected = case[1], case[2], case[3]
  local got = whole(txn(data))
  local ok = got == expected
  if not ok then failed = failed + 1 end
  print(string.format("%s %s: passed on %s, expected %s", ok and "ok  " or "FAIL", label,
                      tostring(got), tostring(expected)))
end
os.exit(failed == 0 and 0 or 1)
