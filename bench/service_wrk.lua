-- wrk script for quorvin serve: POST /v1/verify spread over many tokens.
--   QUORVIN_BENCH_TOKENS   how many tokens (user0 .. userN-1)
--   QUORVIN_BENCH_THREADS  wrk's -t, so that threads share the tokens out
--   QUORVIN_BENCH_CODES    a file of passcodes, one per line: request n for a
--                          token uses line (n / tokens) + 1, so each token
--                          sees the passcodes in order, each once (accepted
--                          logins); unset: always 00000000 (rejected logins)
--   QUORVIN_BENCH_SPRAY    set: a different wrong passcode every request, so
--                          that each counts (the throttle's defaults then
--                          refuse a token after its fifth)
--   QUORVIN_BENCH_UNKNOWN  set: ids no token has, each with a PIN
--   QUORVIN_BENCH_DELAY_MS set: each connection waits this long between
--                          requests (a paced load rather than a closed loop)
--   QUORVIN_BENCH_SECRET   the bearer secret
local tokens = tonumber(os.getenv("QUORVIN_BENCH_TOKENS") or "10000")
local threads = tonumber(os.getenv("QUORVIN_BENCH_THREADS") or "1")
local secret = os.getenv("QUORVIN_BENCH_SECRET") or ""
local codesFile = os.getenv("QUORVIN_BENCH_CODES")
local spray = os.getenv("QUORVIN_BENCH_SPRAY")
local unknown = os.getenv("QUORVIN_BENCH_UNKNOWN")
local delayMs = tonumber(os.getenv("QUORVIN_BENCH_DELAY_MS") or "")

local created = {}
local nextId = 0
function setup(thread)
  thread:set("id", nextId)
  nextId = nextId + 1
  table.insert(created, thread)
end

local codes = {}
local sent = 0
accepted = 0
rejected = 0
refused = 0
unknownIds = 0
other = 0

function init(args)
  if codesFile then
    for line in io.lines(codesFile) do table.insert(codes, line) end
  end
end

local headers = {
  ["Content-Type"] = "application/json",
  ["Authorization"] = "Bearer " .. secret,
}

function request()
  local n = sent * threads + id
  sent = sent + 1
  local code = "00000000"
  if #codes > 0 then code = codes[math.floor(n / tokens) % #codes + 1] end
  if spray then code = string.format("%08d", (n * 7919 + 12345) % 100000000) end
  local body = '{"token":"user' .. (n % tokens) .. '","passcode":"' .. code .. '"}'
  if unknown then
    body = '{"token":"nobody-' .. id .. '-' .. sent .. '","passcode":"11111111","pin":"1234"}'
  end
  return wrk.format("POST", "/v1/verify", headers, body)
end

if delayMs then
  function delay() return delayMs end
end

function response(status, headers, body)
  if status == 200 and body:find('"accepted"', 1, true) then
    accepted = accepted + 1
  elseif status == 200 and body:find('"rejected"', 1, true) then
    rejected = rejected + 1
  elseif status == 200 and body:find('"refused"', 1, true) then
    refused = refused + 1
  elseif status == 200 and body:find('"unknown"', 1, true) then
    unknownIds = unknownIds + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local a, r, t, u, o = 0, 0, 0, 0, 0
  for _, thread in ipairs(created) do
    a = a + thread:get("accepted")
    r = r + thread:get("rejected")
    t = t + thread:get("refused")
    u = u + thread:get("unknownIds")
    o = o + thread:get("other")
  end
  local seconds = summary.duration / 1e6
  io.write(string.format("RESULT rate=%.0f p50_ms=%.2f p99_ms=%.2f accepted=%d rejected=%d refused=%d unknown=%d other=%d errors=%d requests=%d\n",
    summary.requests / seconds, latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    a, r, t, u, o, summary.errors.connect + summary.errors.read + summary.errors.write +
    summary.errors.timeout, summary.requests))
end
