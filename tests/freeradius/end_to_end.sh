#!/usr/bin/env bash
# RADIUS logins end to end with the real programs: radclient sends PAP
# Access-Requests to FreeRADIUS, configured from the shipped module and site,
# which asks `quorvin serve` on a scratch SQLite store.
#
#   end_to_end.sh QUORVIN FREERADIUS_CONFIG_DIR CASE
#
# CASE is one of: users verdicts throttling service_down concurrency hostile_names
# pins oath_shapes next_passcode user_next_passcode origins failure_mapping.
# Exits 77 (skipped) when FreeRADIUS is not installed.
set -euo pipefail
source "$(dirname "$0")/../support/clear_host_settings.sh"

quorvin="$1"
shipped="$2"
case_name="$3"

# The fixed clock of the service and the tool: every passcode below is the
# one the token shows at this moment, and time does not pass for the
# throttling delay either.
export QUORVIN_TESTING_CLOCK=1700000000
seed=00112233445566778899AABBCCDDEEFF0123456789ABCDEF0F1E2D3C4B5A6978
# Never the passcode of that seed in any window around the clock.
wrong_passcodes=(00000000 11111111 22222222 33333333)
# Failures in a row before the service refuses; refusals then last
# (the clock stands still) until an unlock.
export QUORVIN_THROTTLE_FAILURES=3
export QUORVIN_THROTTLE_FIRST_DELAY=900

source "$(dirname "$0")/deployment.sh"

expect_answer() {  # expect_answer WHAT EXPECTED ACTUAL
  [[ "$3" == "$2" ]] || fail "$1: expected $(printf '%q' "$2"), got $(printf '%q' "$3")"
}
reject_plain="Access-Reject"
reject_wait="Access-Reject
Reply-Message = \"Too many failed attempts. Wait a while before trying again.\""

# start_with TOKEN...: the service needs its store, so tokens come first.
start_with() {
  for token in "$@"; do issue "$token"; done
  start_service
  start_radius
}

case "$case_name" in
users)
  # A User-Name is a user: either of its tokens logs in, and each of its
  # backup codes once, in any order, bare or grouped, after its PIN.
  issue ivan-phone
  issue ivan-spare
  q assign ivan-phone ivan >/dev/null
  q assign ivan-spare ivan >/dev/null
  mapfile -t codes < <(q backup-codes ivan --count 3)
  expect_answer "codes made" 3 "${#codes[@]}"
  start_service
  start_radius
  expect_answer "a token of the user" "Access-Accept" \
    "$(login "$(pap ivan "$(passcode_of ivan-spare)")")"
  bare="$(tr -d - <<<"${codes[2]}" | tr 'A-Z' 'a-z')"
  expect_answer "a backup code, bare" "Access-Accept" "$(login "$(pap ivan "$bare")")"
  expect_answer "the same code again" "$reject_plain" "$(login "$(pap ivan "${codes[2]}")")"
  expect_answer "another code" "Access-Accept" "$(login "$(pap ivan "${codes[0]}")")"
  printf '2468\n' | q pin set ivan >/dev/null
  expect_answer "a code without the PIN" "$reject_plain" "$(login "$(pap ivan "${codes[1]}")")"
  q unlock ivan >/dev/null
  mapfile -t codes < <(q backup-codes ivan --count 1)
  expect_answer "a code after the PIN" "Access-Accept" "$(login "$(pap ivan "2468${codes[0]}")")"
  expect_answer "backup code events" 3 \
    "$(q log --limit 1000 | grep -c 'backup code' || true)"
  ;;

verdicts)
  start_with alice
  p="$(passcode_of alice)"
  expect_answer "a valid passcode" "Access-Accept" "$(login "$(pap alice "$p")")"
  expect_answer "its replay" "$reject_plain" "$(login "$(pap alice "$p")")"
  expect_answer "a wrong passcode" "$reject_plain" "$(login "$(pap alice "${wrong_passcodes[0]}")")"
  expect_answer "an unknown user" "$reject_plain" "$(login "$(pap nobody "$p")")"
  expect_answer "no password (CHAP)" "$reject_plain" \
    "$(login "User-Name = \"alice\", CHAP-Password = 0x01020304050607080910111213141516")"
  # The service verified each once, for what it was: the replay and the wrong
  # passcode were rejected by the store's rules, not lost on the way.
  expect_answer "alice's events" "accepted
rejected replay
rejected no match" "$(q log alice | sed -E 's/^[^ ]+  [^ ]+  [^ ]+  //; s/  drift [^ ]+ -> [^ ]+//; s/  via .*//; s/ +/ /g')"
  ;;

throttling)
  start_with bob
  p="$(passcode_of bob)"
  for ((i = 0; i < QUORVIN_THROTTLE_FAILURES; i++)); do
    expect_answer "failure $((i + 1))" "$reject_plain" "$(login "$(pap bob "${wrong_passcodes[i]}")")"
  done
  # Refused unverified: even the right passcode, with the message to wait.
  expect_answer "after the limit" "$reject_wait" "$(login "$(pap bob "$p")")"
  expect_answer "after the limit, again" "$reject_wait" "$(login "$(pap bob "${wrong_passcodes[3]}")")"
  q unlock bob >/dev/null
  expect_answer "after the unlock" "Access-Accept" "$(login "$(pap bob "$p")")"
  ;;

service_down)
  start_with carol dave
  # A frozen service accepts the connection and never answers: the module's
  # timeout answers for it, before radclient's 3 s run out.
  kill -STOP "$service_pid"
  expect_answer "service frozen" "$reject_plain" "$(login "$(pap carol "$(passcode_of carol)")")"
  kill -CONT "$service_pid"
  # A stopped service refuses the connection.
  stop_cleanly "the service" "$service_pid"
  expect_answer "service stopped" "$reject_plain" "$(login "$(pap dave "$(passcode_of dave)")")"
  # Started again, it is used again without restarting FreeRADIUS.
  start_service
  expect_answer "service back" "Access-Accept" "$(login "$(pap dave "$(passcode_of dave)")")"
  ;;

concurrency)
  start_with erin
  p="$(passcode_of erin)"
  requests=50
  for ((i = 0; i < requests; i++)); do pap erin "$p"; printf '\n\n'; done >"$work/requests"
  out="$(radclient -d "$raddb" -S "$work/radius.secret" -t 3 -r 1 -p "$requests" \
    -f "$work/requests" "127.0.0.1:$radius_port" auth 2>&1)" || true
  expect_answer "answers" "$requests" "$(grep -cE '^Received Access-(Accept|Reject)' <<<"$out" || true)"
  expect_answer "Access-Accepts" 1 "$(grep -c '^Received Access-Accept' <<<"$out" || true)"
  # Each verification the service took is in the store once it has stopped
  # (a slow one may have outlived FreeRADIUS's timeout and been rejected),
  # or folded into an event there: the replays after the first counted one
  # repeat it exactly, from one NAS through one FreeRADIUS, and the service
  # writes such a repeat once and counts the rest.
  # The bearer secret from a file, not on curl's command line.
  (umask 077 && printf 'Authorization: Bearer %s\n' "$service_secret" >"$work/metrics.header")
  folded="$(curl -sS -H @"$work/metrics.header" "http://127.0.0.1:$service_port/metrics" |
    awk '$1 == "quorvin_events_folded_total" { print $2 }')"
  [[ "$folded" =~ ^[0-9]+$ ]] || fail "no count of folded events: $(printf '%q' "$folded")"
  stop_cleanly "the service" "$service_pid"
  service_pid=""
  expect_answer "accepted events" 1 "$(events erin accepted)"
  expect_answer "rejected events and folded ones" "$((requests - 1))" \
    "$(($(events erin rejected) + folded))"
  ((folded > 0)) || fail "no repeat was folded"
  ;;

hostile_names)
  # Token ids that would break out of a URL, of the JSON body, of a shell
  # command or of a log line, most of them dressed as a real token's id and
  # sent with its valid passcode (radclient's attribute text: \" a quote,
  # \n a newline, \000 a NUL, \377 a byte that is not UTF-8).
  start_with victim
  p="$(passcode_of victim)"
  names=(
    'victim\"'
    "victim'"
    'victim\"}, \"User-Name\": {\"type\": \"string\", \"value\": [\"victim'
    'victim%00'
    '%76ictim'
    'victim%'
    '%{User-Password}'
    '../victim'
    'victim/../victim'
    '/v1/verify'
    'victim '
    ' victim'
    'vic tim'
    'victim\n'
    'victim\r\nX-Injected: 1'
    'victim\000'
    'victim\377'
    "\$(touch $work/pwned)"
    "\`touch $work/pwned\`"
    "victim;touch $work/pwned"
    "$(printf 'v%.0s' $(seq 200))"
  )
  for name in "${names[@]}"; do
    expect_answer "User-Name $name" "$reject_plain" "$(login "$(pap "$name" "$p")")"
  done
  # Nothing else happened: no verification reached the store, both servers
  # still run, no command ran, and the victim's passcode is still unused.
  expect_answer "events" 0 "$(q log | grep -c . || true)"
  kill -0 "$service_pid" 2>/dev/null || fail "the service has gone"
  kill -0 "$radius_pid" 2>/dev/null || fail "FreeRADIUS has gone"
  [[ ! -e "$work/pwned" ]] || fail "a shell ran a User-Name"
  expect_answer "victim's own login" "Access-Accept" "$(login "$(pap victim "$p")")"
  ;;

pins)
  # The PIN typed before the passcode in User-Password, as a VPN client
  # sends it; the service requires PINs.
  issue frank
  issue grace
  printf '2468\n' | q pin set frank >/dev/null
  start_service --require-pin
  start_radius
  p="$(passcode_of frank)"
  p1="$(q code frank --offset 1)"
  p2="$(q code frank --offset 2)"
  expect_answer "PIN and passcode" "Access-Accept" "$(login "$(pap frank "2468$p")")"
  expect_answer "their replay" "$reject_plain" "$(login "$(pap frank "2468$p")")"
  q unlock frank >/dev/null
  # A wrong PIN and a wrong passcode are answered alike and counted alike.
  expect_answer "a wrong PIN" "$reject_plain" "$(login "$(pap frank "1357$p1")")"
  expect_answer "a wrong passcode" "$reject_plain" \
    "$(login "$(pap frank "2468${wrong_passcodes[0]}")")"
  expect_answer "both wrong" "$reject_plain" "$(login "$(pap frank "1357${wrong_passcodes[1]}")")"
  expect_answer "after the limit" "$reject_wait" "$(login "$(pap frank "2468$p2")")"
  q unlock frank >/dev/null
  # The passcode typed in two groups, after the PIN.
  expect_answer "PIN and passcode in groups" "Access-Accept" \
    "$(login "$(pap frank "2468${p2:0:4}-${p2:4:4}")")"
  # A token without a PIN cannot log in while PINs are required, with or
  # without something typed before its passcode.
  expect_answer "no PIN set" "$reject_plain" "$(login "$(pap grace "$p")")"
  expect_answer "a PIN for a token without one" "$reject_plain" "$(login "$(pap grace "2468$p")")"
  expect_answer "frank's events" "accepted
rejected replay
rejected wrong PIN
rejected no match
rejected wrong PIN and passcode
refused throttled
accepted" "$(q log frank | sed -E 's/^[^ ]+  [^ ]+  [^ ]+  //; s/  drift [^ ]+ -> [^ ]+//; s/  via .*//; s/ +/ /g')"
  expect_answer "grace's events" "rejected no PIN set
rejected no PIN set" "$(q log grace | sed -E 's/^[^ ]+  [^ ]+  [^ ]+  //; s/  drift [^ ]+ -> [^ ]+//; s/  via .*//; s/ +/ /g')"
  ;;

oath_shapes)
  # 6-digit TOTP tokens, their codes from oathtool: where the PIN ends is the
  # token's shape, which the service alone knows. rita has no PIN, sam has
  # one; tess's token shows 8 digits, so 6 are a wrong login for it; uma
  # has a 6-digit TOTP token and a Quorvin token under one PIN.
  command -v oathtool >/dev/null || { echo "oathtool not installed"; exit 77; }
  totp() { printf '%s\n' "$seed" | q issue "$1" --kind totp --seed - "${@:2}" >/dev/null; }
  code6() { oathtool --totp --now="@$((QUORVIN_TESTING_CLOCK + ${1:-0}))" "$seed"; }
  code8() { oathtool --totp --digits=8 --now="@$((QUORVIN_TESTING_CLOCK + ${1:-0}))" "$seed"; }
  totp rita
  totp sam
  totp tess --digits 8
  totp uma-phone
  issue uma-token
  q assign uma-phone uma >/dev/null
  q assign uma-token uma >/dev/null
  printf '2468\n' | q pin set sam >/dev/null
  printf '1357\n' | q pin set uma >/dev/null
  start_service
  start_radius
  c="$(code6)"
  expect_answer "a 6-digit code, no PIN" "Access-Accept" "$(login "$(pap rita "$c")")"
  expect_answer "its replay" "$reject_plain" "$(login "$(pap rita "$c")")"
  expect_answer "the next code in two groups" "Access-Accept" \
    "$(login "$(pap rita "$(code6 30 | sed 's/^.../& /')")")"
  # Each right code a wrong PIN came with is spent: one step of the login
  # window each.
  expect_answer "no PIN" "$reject_plain" "$(login "$(pap sam "$(code6 -30)")")"
  expect_answer "PIN and a 6-digit code" "Access-Accept" "$(login "$(pap sam "2468$c")")"
  expect_answer "a wrong PIN" "$reject_plain" "$(login "$(pap sam "1357$(code6 30)")")"
  expect_answer "the 8-digit token's code" "Access-Accept" "$(login "$(pap tess "$(code8)")")"
  expect_answer "6 digits for an 8-digit token" "$reject_plain" \
    "$(login "$(pap tess "$(code8 30 | cut -c3-)")")"
  expect_answer "uma's PIN and TOTP code" "Access-Accept" "$(login "$(pap uma "1357$c")")"
  expect_answer "uma's PIN and Quorvin code" "Access-Accept" \
    "$(login "$(pap uma "1357$(passcode_of uma-token)")")"
  expect_answer "sam's events" "rejected wrong PIN
accepted
rejected wrong PIN" "$(q log sam | sed -E 's/^[^ ]+  [^ ]+  [^ ]+  //; s/  drift [^ ]+ -> [^ ]+//; s/  via .*//; s/ +/ /g')"
  expect_answer "tess's events" "accepted
rejected malformed" "$(q log tess | sed -E 's/^[^ ]+  [^ ]+  [^ ]+  //; s/  drift [^ ]+ -> [^ ]+//; s/  via .*//; s/ +/ /g')"
  ;;

next_passcode)
  # Tokens whose clocks run two hours ahead of the service's: the passcode
  # each shows, and the one it shows a minute later, asked of the tool at
  # those times before any login moves a drift.
  start_with frank grace
  at() { QUORVIN_TESTING_CLOCK=$((QUORVIN_TESTING_CLOCK + $2)) passcode_of "$1"; }
  frank_first="$(at frank 7200)" frank_next="$(at frank 7260)"
  grace_first="$(at grace 7200)" grace_next="$(at grace 7260)"
  challenge() {  # challenge WHAT TOKEN PASSCODE: the State of an Access-Challenge
    local answer
    answer="$(login "$(pap "$2" "$3")")"
    expect_answer "$1" "Access-Challenge" "$(head -n 1 <<<"$answer")"
    grep -qx 'Reply-Message = "Next passcode:"' <<<"$answer" || fail "$1: no Reply-Message asking for the next passcode"
    sed -n 's/^State = \(0x[0-9a-f]*\)$/\1/p' <<<"$answer"
  }
  state="$(challenge "frank's first passcode" frank "$frank_first")"
  [[ -n "$state" ]] || fail "frank's challenge has no State"
  # The client sends the State back with the next passcode.
  expect_answer "frank's next passcode with the State" "Access-Accept" \
    "$(login "$(pap frank "$frank_next"), State = $state")"
  expect_answer "the same request again" "$reject_plain" \
    "$(login "$(pap frank "$frank_next"), State = $state")"
  # A wrong next passcode ends the dialogue: the right one after it fails.
  state="$(challenge "grace's first passcode" grace "$grace_first")"
  expect_answer "a wrong next passcode" "$reject_plain" \
    "$(login "$(pap grace "${wrong_passcodes[0]}"), State = $state")"
  expect_answer "the right one after it" "$reject_plain" \
    "$(login "$(pap grace "$grace_next"), State = $state")"
  expect_answer "frank's events" "next_passcode beyond the login window
accepted
rejected next passcode state not valid" "$(q log frank | sed -E 's/^[^ ]+  [^ ]+  [^ ]+  //; s/  drift [^ ]+ -> [^ ]+//; s/  via .*//; s/ +/ /g')"
  expect_answer "grace's rejections" 2 "$(events grace rejected)"
  ;;

user_next_passcode)
  # A User-Name is a user: the second of its tokens, in token-id order, runs
  # two hours ahead; its first passcode is challenged, and its next passcode
  # with the State logs in, the event naming that token. A PIN set for the
  # user is judged with the second half: a challenge earned with a wrong PIN
  # looks the same and never logs in.
  issue judy-phone
  printf '%s\n' FFEEDDCCBBAA99887766554433221100FEDCBA9876543210F0E1D2C3B4A59687 | q issue judy-spare --seed - >/dev/null
  q assign judy-phone judy >/dev/null
  q assign judy-spare judy >/dev/null
  printf '2468\n' | q pin set judy >/dev/null
  start_service
  start_radius
  at() { QUORVIN_TESTING_CLOCK=$((QUORVIN_TESTING_CLOCK + $2)) passcode_of "$1"; }
  first="$(at judy-spare 7200)" next="$(at judy-spare 7260)"
  challenge() {  # challenge WHAT PASSWORD: the State of an Access-Challenge
    local answer
    answer="$(login "$(pap judy "$2")")"
    expect_answer "$1" "Access-Challenge" "$(head -n 1 <<<"$answer")"
    grep -qx 'Reply-Message = "Next passcode:"' <<<"$answer" || fail "$1: no Reply-Message asking for the next passcode"
    sed -n 's/^State = \(0x[0-9a-f]*\)$/\1/p' <<<"$answer"
  }
  state="$(challenge "a wrong PIN and the spare's passcode" "1357$first")"
  [[ -n "$state" ]] || fail "the challenge has no State"
  expect_answer "the next passcode after a wrong PIN" "$reject_plain" \
    "$(login "$(pap judy "$next"), State = $state")"
  q unlock judy >/dev/null
  state="$(challenge "the PIN and the spare's passcode" "2468$first")"
  expect_answer "the next passcode with the State" "Access-Accept" \
    "$(login "$(pap judy "$next"), State = $state")"
  expect_answer "the same request again" "$reject_plain" \
    "$(login "$(pap judy "$next"), State = $state")"
  expect_answer "judy's events" "judy-spare(judy) next_passcode beyond the login window, PIN not right
judy-spare(judy) rejected wrong PIN
judy-spare(judy) next_passcode beyond the login window
judy-spare(judy) accepted
judy-spare(judy) rejected next passcode state not valid" \
    "$(q log judy | sed -E 's/^[^ ]+  //; s/  athn  / /; s/  drift [^ ]+ -> [^ ]+//; s/  via .*//; s/ +/ /g')"
  ;;

origins)
  # Each event says where the Access-Request came from: the NAS (its
  # address, else its name) and the calling station, as the NAS sent them,
  # escaped and cut when hostile (radclient's attribute text: \" a quote,
  # \n a newline, \033 an escape, \377 a byte that is not UTF-8, which
  # rlm_rest's JSON hands on as U+00FF).
  start_with frank
  p="$(passcode_of frank)"
  expect_answer "from a NAS by address" "Access-Accept" "$(login "$(pap frank "$p"),
NAS-IP-Address = 192.0.2.7, Calling-Station-Id = \"00-11-22-33-44-55\"")"
  expect_answer "from a NAS by name" "$reject_plain" "$(login "$(pap frank "${wrong_passcodes[0]}"),
NAS-Identifier = \"vpn-gw \\\"east\\\"\", Calling-Station-Id = \"198.51.100.9\\n\\033[2J\\377\"")"
  long_station="$(printf 's%.0s' $(seq 200))"
  expect_answer "a long station" "$reject_plain" "$(login "$(pap frank "${wrong_passcodes[1]}"),
NAS-Identifier = \"gw\", Calling-Station-Id = \"$long_station\"")"
  expect_answer "nothing told" "$reject_plain" "$(login "$(pap frank "${wrong_passcodes[2]}")")"
  u_00ff=$'\xc3\xbf'
  origins="$(q log frank --json | jq -c '.[] | [.result, .front_end, .nas, .calling_station,
    (.peer | test("^127\\.0\\.0\\.1:[0-9]+$")), .pam_service]')"
  expect_answer "origins" "[\"accepted\",\"radius\",\"192.0.2.7\",\"00-11-22-33-44-55\",true,null]
[\"rejected\",\"radius\",\"vpn-gw \\\"east\\\"\",\"198.51.100.9\\\\x0a\\\\x1b[2J$u_00ff\",true,null]
[\"rejected\",\"radius\",\"gw\",\"$(printf 's%.0s' $(seq 125))...\",true,null]
[\"rejected\",\"radius\",null,null,true,null]" "$origins"
  # The failures, and from where, in the form an operator reads.
  expect_answer "failed since an hour" 3 "$(q log --failed --since 1h | grep -c ' via radius ')"
  expect_answer "the named NAS in the text log" 1 \
    "$(q log --failed | grep -cF 'nas="vpn-gw \"east\""')"
  ;;

failure_mapping)
  # What each answer of the service, or its absence, makes of an
  # Access-Request: the service refusing a request (400, 401, 404, 413: the
  # module's invalid, reject or notfound) and a service out of reach (fail)
  # are all a plain Access-Reject; only the acceptance logs in. The status
  # the service gave each is read from its request log.
  start_with heidi
  p="$(passcode_of heidi)"
  last_status() {
    grep ' status=' "$work/service.log" | tail -n 1 | sed -n 's/.* status=\([0-9]*\) .*/\1/p'
  }
  expect_refused() {  # expect_refused WHAT STATUS ATTRIBUTES
    local before
    before="$(grep -c ' status=' "$work/service.log" || true)"
    expect_answer "$1" "$reject_plain" "$(login "$3")"
    expect_answer "$1: requests the service logged" "$((before + 1))" \
      "$(grep -c ' status=' "$work/service.log" || true)"
    expect_answer "$1: the service's status" "$2" "$(last_status)"
  }
  # Rows: the status the service answers, then what FreeRADIUS sent back.
  expect_refused "a wrong passcode" 401 "$(pap heidi "${wrong_passcodes[0]}")"
  expect_refused "two User-Passwords, a body the service refuses" 400 \
    "$(pap heidi "$p"), User-Password = \"$p\""
  expect_refused "the next request on that connection" 401 "$(pap heidi "${wrong_passcodes[1]}")"
  # FreeRADIUS again, with the module's request going where the service
  # refuses it; its log emptied so that the next start is waited for.
  restart_radius_with() {  # restart_radius_with SED-EXPRESSION
    stop_cleanly FreeRADIUS "$radius_pid"
    sed -e "$1" "$work/module.conf" >"$work/module.edited"
    cat "$work/module.edited" >"$raddb/mods-enabled/quorvin"
    : >"$raddb/log/radius.log"
    start_radius
  }
  cp "$raddb/mods-enabled/quorvin" "$work/module.conf"
  restart_radius_with 's|/v1/radius/authenticate"|/v1/radius/elsewhere"|'
  expect_refused "a path the service does not serve" 404 "$(pap heidi "$p")"
  restart_radius_with "s|^\(\s*service_secret = \).*|\1\"not-the-service-secret\"|"
  expect_refused "a client secret the service does not take" 401 "$(pap heidi "$p")"
  # Something other than the service at service_url (an address mistyped,
  # a web server in its place): whatever 2xx it gives without the service's
  # 204 is no acceptance, and a 5xx is a service out of reach.
  nginx_port="$(free_port)"
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$nginx_port;
    location /empty/ { return 200 ''; }
    location /object/ { default_type application/json; return 200 '{}'; }
    location /page/ { default_type text/html; return 200 '<html>It works</html>'; }
    location /created/ { default_type application/json; return 201 '{}'; }
    location /failing/ { return 500; }
  }
}
CONF
  /usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break; sleep 0.05; done
  for answer in empty object page created failing; do
    restart_radius_with "s|^\(\s*service_url = \).*|\1\"http://127.0.0.1:$nginx_port/$answer\"|"
    expect_answer "another server's $answer answer" "$reject_plain" "$(login "$(pap heidi "$p")")"
  done
  stop_cleanly nginx "$nginx_pid"
  restart_radius_with 's|^\(\s*service_secret = .*\)$|\1|'
  # Out of reach: nothing listens on the service's port.
  stop_cleanly "the service" "$service_pid"
  expect_answer "no service" "$reject_plain" "$(login "$(pap heidi "$p")")"
  # None of the refusals reached the store: the passcode is still unused.
  start_service
  expect_answer "the passcode after all that" "Access-Accept" "$(login "$(pap heidi "$p")")"
  expect_answer "heidi's events" "rejected no match
rejected no match
accepted" "$(q log heidi | sed -E 's/^[^ ]+  [^ ]+  [^ ]+  //; s/  drift [^ ]+ -> [^ ]+//; s/  via .*//; s/ +/ /g')"
  ;;

*)
  echo "unknown case $case_name"
  exit 2
  ;;
esac

stop_cleanly FreeRADIUS "$radius_pid"
radius_pid=""
stop_cleanly "the service" "$service_pid"
service_pid=""

if ((failures)); then
  echo "$case_name: $failures failure(s)"
  exit 1
fi
echo "$case_name: passed"
