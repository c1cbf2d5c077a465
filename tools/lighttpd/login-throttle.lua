-- Login throttle, run by mod_magnet at three points of each request: before
-- lighttpd checks the password, once the check passed, and as the answer
-- starts. It counts per client address and account: the logins for one
-- account of the password file from one address, and, as one more account,
-- those for every name that has no password here. For each: @TRIES@ unproven
-- logins at most (wrong ones in a row plus distinct ones being checked); the
-- next one starts a pause of @PAUSE@ s with 429 for every unproven login of
-- that account from that address, each further pause without a right password
-- in between twice as long, up to @MAX_PAUSE@ s. A right password clears its
-- account's count, and its Authorization header, known good, passes from then
-- on without counting anything, so guesses from the same address, for that
-- account or any other, lock out nobody's right password, a login of another
-- account from that address replaces nothing, and a known login's polling
-- clears no one's wrong passwords. Counts live in the server's memory
-- (plugin_stats), a few numbers for each address and account with a wrong
-- password and one for each header known good there, and a restart clears
-- them. The error log gets a line when a pause starts, at its
-- first refused login, and at most one a second for logins refused while
-- others are checked; never a password, and a name only when it is an
-- account's. run.sh fills in every @NAME@.
local stats = lighty.server.plugin_stats
local r = lighty.r

-- One key per IPv4 address; one per /64 for IPv6, since a client may use any
-- address of its network.
local function client_key(addr)
  if not addr:find(":", 1, true) then return addr end
  if addr:find(".", 1, true) then return addr:match("([%d.]+)$") or addr end
  local groups = {}
  local left, right = addr:match("^(.-)::(.*)$")
  if left then
    local l, rt = {}, {}
    for g in left:gmatch("[^:]+") do l[#l + 1] = g end
    for g in right:gmatch("[^:]+") do rt[#rt + 1] = g end
    for _, g in ipairs(l) do groups[#groups + 1] = g end
    for _ = 1, 8 - #l - #rt do groups[#groups + 1] = "0" end
    for _, g in ipairs(rt) do groups[#groups + 1] = g end
  else
    for g in addr:gmatch("[^:]+") do groups[#groups + 1] = g end
  end
  local net = {}
  for i = 1, 4 do net[i] = string.format("%x", tonumber(groups[i] or "0", 16) or 0) end
  return table.concat(net, ":") .. "::/64"
end

local authorization = r.req_header["Authorization"]
if not authorization then return 0 end

-- The account a login claims: its name when the password file has it, else
-- "" for every name without a password here (their guesses cannot succeed,
-- and they share one count, so inventing names costs no memory).
local function account_of(header)
  local coded = header:match("^[Bb][Aa][Ss][Ii][Cc][ \t]+([%w+/=]+)[ \t]*$")
  local decoded = coded and lighty.c.b64dec(coded)
  local name = decoded and decoded:match("^([^:]+):")
  if not name then return "" end
  local file = io.open("@STATE@/htpasswd", "r")
  if not file then return "" end
  local found = false
  for line in file:lines() do
    if line:sub(1, #name + 1) == name .. ":" then
      found = true
      break
    end
  end
  file:close()
  return found and name or ""
end

local address = client_key(r.req_attr["request.remote-addr"] or "")
-- The header itself is never kept: a keyed digest of it, cut to 28 bits
-- (plugin_stats holds 32-bit numbers; a clash only skips this gate, never
-- the password check).
local tag = tonumber(lighty.c.hmac("sha256", "@TAG_KEY@", authorization):sub(1, 7), 16)
-- Set once this header's password was found right from this address: it
-- passes the gate from then on, with no count and no look at the password file.
local known = "login.known." .. tag .. "." .. address
local now = os.time()
local holds_slot = r.req_env["VELT_LOGIN_SLOT"] == "1"
-- Requests in flight with this header; "checking" counts distinct headers.
local same = "tag." .. tag

-- The counts of the account the login claims, from this address. Worked out
-- at the gate of an unproven login and kept for the request's later points,
-- so that all three count in one place even if the password file changes
-- meanwhile. No account name holds ":" (the password file's separator).
local key, whose
local function scope()
  if key then return end
  local account = r.req_env["VELT_LOGIN_ACCOUNT"]
  if not account then
    account = account_of(authorization)
    r.req_env["VELT_LOGIN_ACCOUNT"] = account
  end
  key = account .. ":" .. address
  -- How the log names the account (names are the password file's own).
  whose = account == "" and "names without an account" or account
end
local function get(name)
  scope()
  return stats["login." .. name .. "." .. key] or 0
end
local function set(name, value)
  scope()
  stats["login." .. name .. "." .. key] = value
end

local function release()
  if holds_slot then
    local left = get(same) - 1
    set(same, math.max(left, 0))
    if left <= 0 then set("checking", math.max(get("checking") - 1, 0)) end
    r.req_env["VELT_LOGIN_SLOT"] = "0"
  end
end

local function refuse(seconds, text)
  r.resp_header["Retry-After"] = tostring(seconds)
  -- This answer comes before mod_setenv adds the answer headers.
  r.resp_header["Content-Security-Policy"] = "default-src 'none'; frame-ancestors 'none'"
  r.resp_header["X-Frame-Options"] = "DENY"
  r.resp_header["X-Content-Type-Options"] = "nosniff"
  r.resp_header["Referrer-Policy"] = "no-referrer"
  r.resp_header["Content-Type"] = "text/plain; charset=utf-8"
  r.resp_body:set({ text .. " Try again in " .. seconds .. " s.\n" })
  return 429
end

if r.req_item.http_status ~= 0 then
  -- The answer starts: a check that ends here did not pass.
  if holds_slot then
    release()
    set("wrong", get("wrong") + 1)
  end
  -- A known header refused now (its password changed since) is known no more.
  if r.req_env["VELT_LOGIN_KNOWN"] == "1" and r.req_item.http_status == 401 then stats[known] = 0 end
  -- haproxy keeps a reserve of connections for addresses with a login proven
  -- right (haproxy.cfg.in); it learns them from this header and takes it off.
  -- Connections passed on as sent never meet its HTTP rules: none there.
  if r.req_env["VELT_LOGIN_PROVEN"] == "1" and
      r.req_attr["request.server-addr"] == "@LIGHTTPD_SOCKET@" then
    r.resp_header["X-Velt-Login-Proven"] = "1"
  end
  return 0
end

if r.req_attr["physical.path"] then
  -- The password was right.
  r.req_env["VELT_LOGIN_PROVEN"] = "1"
  -- A known login's requests count nothing: only a password checked afresh
  -- clears its account's count, so a user polling from an address does not
  -- wipe out the wrong passwords someone else sends there for that account.
  if r.req_env["VELT_LOGIN_KNOWN"] == "1" then return 0 end
  release()
  set("wrong", 0)
  set("pauses", 0)
  stats[known] = 1
  return 0
end

-- Before the password check.
if stats[known] == 1 then
  r.req_env["VELT_LOGIN_KNOWN"] = "1"
  return 0
end
local paused_until = get("until")
if now < paused_until then
  if get("told") ~= paused_until then
    set("told", paused_until)
    print(string.format("login throttle: refusing logins for %s from %s for %d s more", whose,
                        address, paused_until - now))
  end
  return refuse(paused_until - now, "Too many wrong passwords for this account from this address.")
end
-- Checks that never reached an answer (the client left) count as wrong.
if get("checking") > 0 and now - get("since") > 10 then
  set("wrong", get("wrong") + get("checking"))
  set("checking", 0)
end
if get("wrong") >= @TRIES@ then
  local pauses = get("pauses") + 1
  local pause = @MAX_PAUSE@
  if pauses <= 30 then pause = math.min(@PAUSE@ * (1 << (pauses - 1)), @MAX_PAUSE@) end
  set("wrong", 0)
  set("pauses", pauses)
  set("until", now + pause)
  print(string.format("login throttle: %d wrong passwords in a row for %s from %s; refusing those logins for %d s",
                      @TRIES@, whose, address, pause))
  return refuse(pause, "Too many wrong passwords for this account from this address.")
end
r.req_env["VELT_LOGIN_SLOT"] = "1"
if get(same) > 0 then
  -- The same login is being checked already (a page loading its parts at
  -- once): no further guess, so no further slot.
  set(same, get(same) + 1)
  return 0
end
if get("wrong") + get("checking") >= @TRIES@ then
  r.req_env["VELT_LOGIN_SLOT"] = "0"
  if get("told_busy") ~= now then
    set("told_busy", now)
    print(string.format("login throttle: refusing logins for %s from %s while %d are being checked",
                        whose, address, get("checking")))
  end
  return refuse(1, "Too many logins being checked at once for this account from this address.")
end
set("checking", get("checking") + 1)
set("since", now)
set(same, 1)
return 0
