#!/usr/bin/env bash
# Access-Requests per second through FreeRADIUS and the verification service
# on a SQLite store, with radclient in parallel mode, beside the service's own
# rate for the same verifications (wrk, keep-alive, straight at the service)
# and beside FreeRADIUS answering alone, all in one run on this machine.
#
#   bench/freeradius_load.sh [BUILD_DIR]        (default build/release)
#
#   QUORVIN_BENCH_TOKENS     tokens in the store (default 2000)
#   QUORVIN_BENCH_REQUESTS   Access-Requests per radclient case (default 20000)
#   QUORVIN_BENCH_PARALLEL   radclient's packets in flight (default 64)
#   QUORVIN_BENCH_SECONDS    seconds of each wrk case (default 10)
#
# FreeRADIUS runs the shipped module and site with its usual 32 threads and
# no reject delay (its 1 s delay would measure itself); the service runs with
# its defaults. Every token has the same seed, so one passcode list serves all.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
quorvin="$PWD/$build/tools/quorvin"
shipped="$PWD/freeradius"
[[ -x "$quorvin" ]] || { echo "no $quorvin: build the tool first"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }

tokens="${QUORVIN_BENCH_TOKENS:-2000}"
requests="${QUORVIN_BENCH_REQUESTS:-20000}"
parallel="${QUORVIN_BENCH_PARALLEL:-64}"
seconds="${QUORVIN_BENCH_SECONDS:-10}"
seed=00112233445566778899AABBCCDDEEFF0123456789ABCDEF0F1E2D3C4B5A6978
export QUORVIN_TESTING_CLOCK=1700000000
# Rejections keep flowing: no token is ever throttled.
export QUORVIN_THROTTLE_FAILURES=1000000

source tests/freeradius/deployment.sh

# A second site, for the RADIUS layer alone: it rejects every request without
# asking anyone, on a port and for a client of its own.
null_port="$(free_port)"
cat >"$raddb/sites-enabled/null" <<EOF
server null {
	listen {
		type = auth
		ipaddr = 127.0.0.2
		port = $null_port
	}
	client null {
		ipaddr = 127.0.0.1
		secret = $radius_secret
	}
	authorize {
		update control {
			&Auth-Type := Reject
		}
	}
}
EOF
chown --reference="$raddb/radiusd.conf" "$raddb/sites-enabled/null"
chmod go-rwx "$raddb/sites-enabled/null"

echo "== $tokens tokens"
for ((i = 0; i < tokens; i++)); do issue "t$i"; done
start_service
start_radius

# Passcodes of the seed at successive time steps: login k of a token uses
# the k-th, so every one of them is accepted once.
mapfile -t codes < <(for ((k = 0; k < (requests + tokens - 1) / tokens; k++)); do q code t0 --offset "$k"; done)

# radclient_rate NAME FILE HOST:PORT KEY: rate of radclient in parallel mode
# (kept as $work/rate.KEY), and its summary of answers.
radclient_rate() {
  local start end summary
  start="$(date +%s.%N)"
  summary="$(radclient -q -s -d "$raddb" -S "$work/radius.secret" -t 5 -r 1 -p "$parallel" \
    -f "$2" "$3" auth 2>&1)" || true
  end="$(date +%s.%N)"
  local rate
  rate="$(awk -v n="$requests" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", n / (e - s) }')"
  echo "$rate" >"$work/rate.$4"
  printf '%-46s %8.0f Access-Requests/s   (%s)\n' "$1" "$rate" \
    "$(grep -E 'Accepted|Rejected|Lost' <<<"$summary" | tr -s ' \t\n' ' ')"
}

for ((i = 0; i < requests; i++)); do
  printf 'User-Name = "t%d", User-Password = "00000000"\n\n' $((i % tokens))
done >"$work/rejected"
for ((i = 0; i < requests; i++)); do
  printf 'User-Name = "t%d", User-Password = "%s"\n\n' $((i % tokens)) "${codes[i / tokens]}"
done >"$work/accepted"

# wrk_rate NAME PATH BODY_FORMAT: the service's own rate, 32 connections (one
# per FreeRADIUS thread), each request for the next token.
wrk_rate() {
  cat >"$work/wrk.lua" <<EOF
local n = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $service_secret"
request = function()
  n = n + 1
  return wrk.format(nil, "$2", nil, string.format('$3', n % $tokens))
end
EOF
  local out
  out="$(wrk -t 2 -c 32 -d "${seconds}s" --latency -s "$work/wrk.lua" "http://127.0.0.1:$service_port" 2>&1)"
  printf '%-46s %8.0f requests/s           (p50 %s, p99 %s, %s)\n' "$1" \
    "$(awk '/^Requests\/sec/ { print $2 }' <<<"$out")" \
    "$(awk '$1 == "50%" { print $2 }' <<<"$out")" "$(awk '$1 == "99%" { print $2 }' <<<"$out")" \
    "$(grep -oE 'Non-2xx or 3xx responses: [0-9]+' <<<"$out" || echo "all 2xx")"
}

echo "== $requests Access-Requests each, $parallel in flight"
radclient_rate "FreeRADIUS alone, every request rejected" "$work/rejected" "127.0.0.2:$null_port" alone
radclient_rate "FreeRADIUS + service + SQLite, rejected" "$work/rejected" "127.0.0.1:$radius_port" rejected
radclient_rate "FreeRADIUS + service + SQLite, accepted" "$work/accepted" "127.0.0.1:$radius_port" accepted
# What the whole path keeps of FreeRADIUS's own ceiling on this machine.
for kind in accepted rejected; do
  awk -v k="$kind" -v a="$(cat "$work/rate.alone")" -v r="$(cat "$work/rate.$kind")" \
    'BEGIN { printf "ratio %s through the service / FreeRADIUS alone = %.2f\n", k, r / a }'
done
echo "== the service alone, wrk for ${seconds} s"
wrk_rate "service /v1/radius/authenticate, rejected" /v1/radius/authenticate \
  '{"User-Name":{"type":"string","value":["t%d"]},"User-Password":{"type":"string","value":["00000000"]}}'
wrk_rate "service /v1/verify, rejected" /v1/verify '{"token":"t%d","passcode":"00000000"}'

# How the two stop is the tests' business; the trap stops them.
