-- The login throttle's script (tools/lighttpd/login-throttle.lua) run on its
-- own, as mod_magnet runs it at its three points of a request, against a
-- stand-in of the server's objects with a clock the test sets. Here the limits
-- are pinned where HTTP cannot reach them exactly: requests held between the
-- password check and the answer, and the time a check may stay in flight.
--
-- usage: lua5.4 login_throttle_script_test.lua PATH-OF-login-throttle.lua
-- Prints one line per case; exits 1 when any case fails.

local script_path = assert(arg[1], "usage: lua5.4 login_throttle_script_test.lua SCRIPT")
local file = assert(io.open(script_path, "r"))
local template = file:read("a")
file:close()

local PAUSE = 60
local MAX_PAUSE = 3600
local ADDRESS = "192.0.2.7"

local STATE = "/state-of-the-test"
local SOCKET = STATE .. "/lighttpd.sock"
-- The accounts of the password file the script reads.
local ACCOUNTS = { "admin", "bob", "carol" }

-- The script as run.sh fills it in for `tries` unproven logins.
local function compile(tries)
  local text = template:gsub("@TRIES@", tostring(tries)):gsub("@PAUSE@", tostring(PAUSE))
      :gsub("@MAX_PAUSE@", tostring(MAX_PAUSE)):gsub("@TAG_KEY@", "test-key")
      :gsub("@LIGHTTPD_SOCKET@", SOCKET):gsub("@STATE@", STATE)
  return text
end

-- A stand-in of the server's base64: hexadecimal text, which the script's
-- header pattern takes as it takes base64.
local function encode(text)
  return (text:gsub(".", function(c) return string.format("%02x", c:byte()) end))
end
local function decode(text)
  if #text % 2 ~= 0 or text:find("[^%x]") then return nil end
  return (text:gsub("%x%x", function(h) return string.char(tonumber(h, 16)) end))
end

-- The password file as `io` opens it: one line per account, hashes left out.
local function password_file(accounts, opened)
  return {
    open = function(path, mode)
      if path ~= STATE .. "/htpasswd" or mode ~= "r" then return nil end
      opened.count = opened.count + 1
      local lines = {}
      for _, name in ipairs(accounts) do lines[#lines + 1] = name .. ":$6$salt$hash" end
      local i = 0
      return {
        lines = function() return function() i = i + 1; return lines[i] end end,
        close = function() end,
      }
    end,
  }
end

-- A stand-in of the keyed digest: any fixed mapping from headers to hex text.
local function digest(key, data)
  local h = 2166136261
  for i = 1, #(key .. data) do
    h = ((h ~ (key .. data):byte(i)) * 16777619) & 0xffffffff
  end
  return string.format("%08x%056x", h, 0)
end

-- One server: its statistics, its clock and its error log.
local function server(tries)
  local s = { stats = {}, now = 1000000, log = {}, text = compile(tries), tries = tries,
              accounts = ACCOUNTS, opened = { count = 0 } }

  -- Runs the script once for `req` at the point its fields say.
  function s.run(req)
    local env = {
      lighty = {
        server = { plugin_stats = s.stats },
        r = req.r,
        c = { hmac = function(_, key, data) return digest(key, data) end, b64dec = decode },
      },
      io = password_file(s.accounts, s.opened),
      os = { time = function() return s.now end },
      print = function(line) s.log[#s.log + 1] = line end,
    }
    setmetatable(env, { __index = _G })
    return assert(load(s.text, "login-throttle", "t", env))()
  end

  -- A request carrying Basic credentials `login` ("name:password"; a name
  -- alone stands for "admin:name"), before the password check.
  function s.request(login)
    if not login:find(":", 1, true) then login = "admin:" .. login end
    local req = {
      r = {
        req_header = { Authorization = "Basic " .. encode(login) },
        req_attr = { ["request.remote-addr"] = ADDRESS, ["request.server-addr"] = SOCKET },
        req_env = {},
        req_item = { http_status = 0 },
        resp_header = {},
        resp_body = { set = function(self, parts) self.text = table.concat(parts) end },
      },
    }
    -- The first point: before the password is checked. A refusal is the answer.
    function req.gate()
      local status = s.run(req)
      if status ~= 0 then req.r.req_item.http_status = status end
      return status
    end
    -- The password was right.
    function req.passed()
      req.r.req_attr["physical.path"] = "/var/www/index.html"
      return s.run(req)
    end
    -- The answer starts with `status`.
    function req.answer(status)
      req.r.req_item.http_status = status
      return s.run(req)
    end
    return req
  end

  -- A wrong password, checked and answered.
  function s.wrong(login)
    local req = s.request(login)
    local status = req.gate()
    if status == 0 then req.answer(401) end
    return status
  end
  return s
end

local failures = 0
local function case(name, body)
  local ok, err = pcall(body)
  print((ok and "ok   " or "FAIL ") .. name .. (ok and "" or ": " .. tostring(err)))
  if not ok then failures = failures + 1 end
end

local function expect(what, got, want)
  if got ~= want then
    error(string.format("%s: got %s, want %s", what, tostring(got), tostring(want)), 2)
  end
end

-- A refusal for logins being checked at once, or a pause, told apart by the answer.
local function expect_busy(req, what)
  expect(what .. ": status", req.r.req_item.http_status, 429)
  expect(what .. ": Retry-After", req.r.resp_header["Retry-After"], "1")
  expect(what .. ": text", req.r.resp_body.text:match("^Too many logins being checked") ~= nil, true)
end
local function expect_paused(req, what, seconds)
  expect(what .. ": status", req.r.req_item.http_status, 429)
  expect(what .. ": Retry-After", req.r.resp_header["Retry-After"], tostring(seconds))
  expect(what .. ": text", req.r.resp_body.text:match("^Too many wrong passwords") ~= nil, true)
end

for _, tries in ipairs({ 1, 3, 5 }) do
  case("exactly " .. tries .. " distinct unproven logins are checked at once", function()
    local s = server(tries)
    local held = {}
    for n = 1, tries + 3 do
      local req = s.request("guess-" .. n)
      local status = req.gate()
      if n <= tries then
        expect("login " .. n, status, 0)
        held[#held + 1] = req
      else
        expect_busy(req, "login " .. n)
      end
    end
    -- The same login as one being checked (a page loading its parts) is no new guess.
    local repeat_of_1 = s.request("guess-1")
    expect("a repeat of login 1", repeat_of_1.gate(), 0)
    held[#held + 1] = repeat_of_1
    -- Once the checks are answered wrong, the next unproven login starts the pause.
    for _, req in ipairs(held) do req.answer(401) end
    local last = s.request("guess-last")
    last.gate()
    expect_paused(last, "after the answers", PAUSE)
  end)
end

case("a check in flight past its ten seconds counts as wrong", function()
  -- Two checks that never reach an answer (the server never answered them),
  -- then a third login 10 and 11 seconds later.
  local results = {}
  for _, later in ipairs({ 10, 11 }) do
    local s = server(3)
    s.request("lost-1").gate()
    s.request("lost-2").gate()
    s.now = s.now + later
    local third = s.request("third")
    expect(later .. " s later: the third is checked", third.gate(), 0)
    third.answer(401)
    local next = s.request("next")
    next.gate()
    results[later] = next
  end
  -- At 10 s the two still count as being checked: the next waits a second.
  expect_busy(results[10], "10 s later")
  -- Past 10 s they count as wrong: with the third that makes three, a pause.
  expect_paused(results[11], "11 s later", PAUSE)
end)

case("a right password clears the count of wrong ones", function()
  local s = server(3)
  expect("wrong 1", s.wrong("wrong-1"), 0)
  expect("wrong 2", s.wrong("wrong-2"), 0)
  local right = s.request("right")
  expect("the right one is checked", right.gate(), 0)
  right.passed()
  right.answer(200)
  -- Three more wrong ones are checked again before the pause.
  for n = 3, 5 do expect("wrong " .. n, s.wrong("wrong-" .. n), 0) end
  local paused = s.request("wrong-6")
  paused.gate()
  expect_paused(paused, "wrong 6", PAUSE)
end)

case("a right password clears also the logins it held being checked", function()
  local s = server(2)
  local right = s.request("right")
  right.gate()
  local other = s.request("other")
  other.gate()
  right.passed()
  right.answer(200)
  -- One slot is free again: one more distinct login is checked, the next waits.
  expect("a new login", s.request("new").gate(), 0)
  local busy = s.request("newer")
  busy.gate()
  expect_busy(busy, "a second new login")
end)

-- A right password, checked and answered: the login is proven from then on.
local function prove(s, login)
  local req = s.request(login)
  expect(login .. " is checked", req.gate(), 0)
  req.passed()
  req.answer(200)
end

case("a proven login stays proven whatever other accounts log in and guess", function()
  local s = server(3)
  prove(s, "admin:right")
  -- bob, a valid account, logs in from the same address, then 20 wrong
  -- passwords come for each account and for names without one.
  prove(s, "bob:bobs")
  for n = 1, 20 do
    s.wrong("admin:wrong-" .. n)
    s.wrong("bob:wrong-" .. n)
    s.wrong("nobody-" .. n .. ":wrong")
  end
  expect("admin's proven login", s.request("admin:right").gate(), 0)
  expect("bob's proven login", s.request("bob:bobs").gate(), 0)
  -- Neither right password was ever refused: the pauses hold only the guesses.
  local guess = s.request("admin:wrong-21")
  guess.gate()
  expect_paused(guess, "admin's next guess", PAUSE)
end)

case("wrong passwords for one account never refuse another's right password", function()
  local s = server(3)
  for n = 1, 20 do s.wrong("bob:wrong-" .. n) end
  local bob = s.request("bob:wrong-21")
  bob.gate()
  expect_paused(bob, "bob's guesses", PAUSE)
  -- carol and admin have not logged in from here yet: their checks go ahead.
  prove(s, "carol:carols")
  prove(s, "admin:right")
end)

case("an administrator not yet logged in is checked behind 200 guesses for other names", function()
  local s = server(5)
  for n = 1, 200 do s.wrong("guess-" .. n .. ":password-" .. n) end
  for n = 1, 10 do s.wrong("carol:wrong-" .. n) end
  prove(s, "admin:right")
  -- Those names share one count, paused since their fifth wrong password.
  local another = s.request("guess-201:x")
  another.gate()
  expect("another name without an account", another.r.req_item.http_status, 429)
end)

case("names without an account share one count and keep the memory bounded", function()
  local s = server(3)
  local function keys()
    local n = 0
    for _ in pairs(s.stats) do n = n + 1 end
    return n
  end
  -- Three wrong, then a pause that has been told in the log.
  for n = 1, 5 do s.wrong("invented-" .. n .. ":x") end
  local held = keys()
  for n = 6, 500 do s.wrong("invented-" .. n .. ":x") end
  expect("numbers kept after 500 names", keys(), held)
  -- The pause and its log lines name no invented name.
  local paused = s.request("invented-501:x")
  paused.gate()
  expect_paused(paused, "an invented name", PAUSE)
  for _, line in ipairs(s.log) do
    expect("log line without an invented name: " .. line, line:find("invented", 1, true), nil)
  end
  expect("the pause's line", s.log[1]:match("for names without an account from 192%.0%.2%.7") ~= nil, true)
end)

case("the log names the account a pause holds", function()
  local s = server(2)
  s.wrong("bob:x1")
  s.wrong("bob:x2")
  s.request("bob:x3").gate()
  expect("log", s.log[1], "login throttle: 2 wrong passwords in a row for bob from 192.0.2.7; "
         .. "refusing those logins for " .. PAUSE .. " s")
end)

case("a header that is not a Basic login counts with names without an account", function()
  local s = server(1)
  local broken = s.request("x")
  broken.r.req_header.Authorization = "Bearer abc"
  expect("checked", broken.gate(), 0)
  broken.answer(401)
  local next = s.request("someone:x")
  next.gate()
  expect_paused(next, "a name without an account", PAUSE)
  prove(s, "admin:right")
end)

case("a known login's requests leave the wrong passwords of its account counted", function()
  local s = server(3)
  prove(s, "admin:right")
  s.wrong("admin:guess-1")
  s.wrong("admin:guess-2")
  -- The administrator keeps polling from the same address meanwhile.
  for _ = 1, 5 do
    local poll = s.request("admin:right")
    expect("a poll", poll.gate(), 0)
    poll.passed()
    poll.answer(200)
  end
  expect("the third guess is checked", s.wrong("admin:guess-3"), 0)
  local fourth = s.request("admin:guess-4")
  fourth.gate()
  expect_paused(fourth, "the fourth guess", PAUSE)
end)

case("a known login passes without a look at the password file", function()
  local s = server(3)
  prove(s, "admin:right")
  local before = s.opened.count
  for _ = 1, 10 do
    local poll = s.request("admin:right")
    poll.gate()
    poll.passed()
    poll.answer(200)
  end
  expect("password file opened", s.opened.count, before)
end)

case("a known header refused after a password change is known no more", function()
  local s = server(1)
  prove(s, "admin:old")
  local stale = s.request("admin:old")
  expect("still passes the gate", stale.gate(), 0)
  stale.answer(401)
  -- Now it is one more unproven login: checked once, then paused.
  expect("checked again", s.wrong("admin:old"), 0)
  local again = s.request("admin:old")
  again.gate()
  expect_paused(again, "the old password", PAUSE)
end)

case("a right password marks its answer for the front, on the front's own socket only", function()
  local s = server(3)
  local right = s.request("admin:right")
  right.gate()
  right.passed()
  right.answer(200)
  expect("marked", right.r.resp_header["X-Velt-Login-Proven"], "1")
  local proven = s.request("admin:right")
  proven.gate()
  proven.passed()
  proven.answer(404)
  expect("a proven login, another status", proven.r.resp_header["X-Velt-Login-Proven"], "1")
  local wrong = s.request("admin:wrong")
  wrong.gate()
  wrong.answer(401)
  expect("a wrong password", wrong.r.resp_header["X-Velt-Login-Proven"], nil)
  local as_sent = s.request("admin:right")
  as_sent.r.req_attr["request.server-addr"] = STATE .. "/as-sent.sock"
  as_sent.gate()
  as_sent.passed()
  as_sent.answer(200)
  expect("passed on as sent", as_sent.r.resp_header["X-Velt-Login-Proven"], nil)
end)

if failures > 0 then
  print(failures .. " failed")
  os.exit(1)
end
