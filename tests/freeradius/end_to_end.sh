#!/usr/bin/env bash
# RADIUS logins end to end with the real programs: radclient sends PAP
# Access-Requests to FreeRADIUS, configured from the shipped module and site,
# which asks `quorvin serve` on a scratch SQLite store.
#
#   end_to_end.sh QUORVIN FREERADIUS_CONFIG_DIR CASE
#
# CASE is one of: verdicts throttling service_down concurrency hostile_names.
# Exits 77 (skipped) when FreeRADIUS is not installed.
set -euo pipefail

quorvin="$1"
shipped="$2"
case_name="$3"

if ! command -v freeradius >/dev/null; then
  echo "SKIP: freeradius is not installed"
  exit 77
fi
command -v radclient >/dev/null || { echo "FAIL: freeradius without radclient (freeradius-utils)"; exit 1; }
[[ -e /usr/lib/freeradius/rlm_rest.so ]] || { echo "FAIL: freeradius without rlm_rest (freeradius-rest)"; exit 1; }

# The fixed clock of the service and the tool: every passcode below is the
# one the token shows at this moment, and time does not pass for the
# throttling delay either.
export QUORVIN_TOOL_CLOCK=1700000000
seed=00112233445566778899AABBCCDDEEFF0123456789ABCDEF0F1E2D3C4B5A6978
# Never the passcode of that seed in any window around the clock.
wrong_passcodes=(00000000 11111111 22222222 33333333)
# Failures in a row before the service refuses; refusals then last
# (the clock stands still) until an unlock.
export QUORVIN_THROTTLE_FAILURES=3
export QUORVIN_THROTTLE_FIRST_DELAY=900

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvin-radius-XXXXXX")"
service_pid=""
radius_pid=""
# stop_pid PID: SIGTERM, then SIGKILL after 10 s; returns its exit status.
stop_pid() {
  local pid="$1" status=0
  [[ -n "$pid" ]] || return 0
  kill -CONT "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}
# stop_cleanly NAME PID: both programs exit 0 on SIGTERM; anything else (a
# sanitizer's report included) fails the case.
stop_cleanly() {
  local status=0
  stop_pid "$2" || status=$?
  ((status == 0)) || fail "$1 exited with status $status"
}
finish() {
  stop_pid "$radius_pid" || true
  stop_pid "$service_pid" || true
  if ((failures)) || [[ "${QUORVIN_TEST_KEEP_LOGS:-}" ]]; then
    echo "---- FreeRADIUS log"; cat "$work/raddb/log/radius.log" 2>/dev/null || true
    echo "---- service log"; cat "$work/service.log" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

# A port that nothing on this machine has bound, for TCP and UDP alike.
free_port() {
  local port bound
  bound="$(awk 'NR > 1 { split($2, a, ":"); print strtonum("0x" a[2]) }' \
    /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null | sort -u)"
  while :; do
    port=$((20000 + RANDOM % 40000))
    grep -qx "$port" <<<"$bound" || { echo "$port"; return; }
  done
}
random_secret() { od -An -N24 -tx1 /dev/urandom | tr -d ' \n'; }

q() { "$quorvin" --store "$work/tokens.db" --key-file "$work/record.key" "$@"; }
"$quorvin" keygen --out "$work/record.key" >/dev/null
issue() { q issue "$1" --seed "$seed" >/dev/null; }
passcode_of() { q code "$1"; }

# ---- the service: loopback TCP with its client secret
service_port="$(free_port)"
service_secret="$(random_secret)"
(umask 077 && printf '%s\n' "$service_secret" >"$work/client.secret")
start_service() {
  # Started directly, not through q, so that $! is the service itself.
  "$quorvin" --store "$work/tokens.db" --key-file "$work/record.key" serve \
    --listen "127.0.0.1:$service_port" --client-secret-file "$work/client.secret" \
    >>"$work/service.log" 2>&1 &
  service_pid=$!
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$service_port") 2>/dev/null && return 0
    kill -0 "$service_pid" 2>/dev/null || { fail "the service did not start"; exit 1; }
    sleep 0.05
  done
  fail "the service does not listen on port $service_port"
  exit 1
}

# ---- FreeRADIUS: a configuration directory of the shipped module and site,
# under a main configuration of the test's own (loopback listener, one
# client bound to the quorvin site, no reject delay so that the cases run
# fast), run in the foreground with its thread pool, as an unprivileged user.
radius_port="$(free_port)"
radius_secret="$(random_secret)"
raddb="$work/raddb"
mkdir -p "$raddb/mods-enabled" "$raddb/sites-enabled" "$raddb/log" "$raddb/run"
: >"$raddb/dictionary"
sed -e "s|^\(\s*service_url = \).*|\1\"http://127.0.0.1:$service_port\"|" \
    -e "s|^\(\s*service_secret = \).*|\1\"$service_secret\"|" \
    "$shipped/mods-available/quorvin" >"$raddb/mods-enabled/quorvin"
grep -q "127.0.0.1:$service_port\"" "$raddb/mods-enabled/quorvin" &&
  grep -q "\"$service_secret\"" "$raddb/mods-enabled/quorvin" ||
  { fail "the shipped module has no service_url or service_secret line to set"; exit 1; }
cp "$shipped/sites-available/quorvin" "$raddb/sites-enabled/quorvin"
cat >"$raddb/radiusd.conf" <<EOF
prefix = /usr
exec_prefix = /usr
sysconfdir = /etc
localstatedir = $raddb
sbindir = /usr/sbin
logdir = $raddb/log
raddbdir = $raddb
confdir = $raddb
modconfdir = $raddb/mods-config
run_dir = $raddb/run
libdir = /usr/lib/freeradius
pidfile = $raddb/run/radiusd.pid
name = radiusd
max_request_time = 30
cleanup_delay = 5
max_requests = 16384
hostname_lookups = no
log {
	destination = files
	file = $raddb/log/radius.log
	colourise = no
}
security {
	allow_core_dumps = no
	max_attributes = 200
	reject_delay = 0
	status_server = no
}
thread pool {
	start_servers = 5
	max_servers = 32
	min_spare_servers = 3
	max_spare_servers = 10
	max_requests_per_server = 0
}
client localhost {
	ipaddr = 127.0.0.1
	secret = $radius_secret
	virtual_server = quorvin
}
listen {
	type = auth
	ipaddr = 127.0.0.1
	port = $radius_port
}
modules {
	\$INCLUDE \${confdir}/mods-enabled/
}
policy {
}
\$INCLUDE \${confdir}/sites-enabled/
EOF
(umask 077 && printf '%s\n' "$radius_secret" >"$work/radius.secret")

# FreeRADIUS refuses nothing as root, so the test does not give it root:
# as root it runs as freerad (or nobody), owning only its own directory.
as_user=()
if ((EUID == 0)); then
  user=freerad
  id "$user" >/dev/null 2>&1 || user=nobody
  chmod 0711 "$work"
  chown -R "$user:$(id -gn "$user")" "$raddb"
  as_user=(setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups --)
fi
chmod -R go-rwx "$raddb"

start_radius() {
  "${as_user[@]}" freeradius -f -d "$raddb" &
  radius_pid=$!
  for _ in $(seq 200); do
    grep -q "Ready to process requests" "$raddb/log/radius.log" 2>/dev/null && return 0
    kill -0 "$radius_pid" 2>/dev/null || { fail "FreeRADIUS did not start"; exit 1; }
    sleep 0.05
  done
  fail "FreeRADIUS is not ready"
  exit 1
}

# ---- radclient: answers as it printed them, never its exit status alone
# (1 for a reject and for no answer alike).
#
# login ATTRIBUTES: one Access-Request of radclient's attribute text
# (User-Name = "...", User-Password = "..."), allowed one try of 3 s, the
# retransmission interval of radtest. Prints "Access-Accept", "Access-Reject"
# or "no answer", then the answer's attributes one a line.
login() {
  local out
  out="$(printf '%s\n' "$1" | radclient -x -d "$raddb" -S "$work/radius.secret" -t 3 -r 1 \
    "127.0.0.1:$radius_port" auth 2>&1)" || true
  answer_of "$out"
}
answer_of() {
  local received
  received="$(grep -oE '^Received Access-(Accept|Reject)' <<<"$1" | sed 's/^Received //')" || true
  case "$(grep -c . <<<"$received")" in
    0) echo "no answer"; return ;;
    1) echo "$received" ;;
    *) echo "several answers"; return ;;
  esac
  # The answer's attributes follow its Received line, indented.
  sed -n '/^Received /,$p' <<<"$1" | sed -n 's/^\t//p'
}
pap() { printf 'User-Name = "%s", User-Password = "%s"' "$1" "$2"; }

expect_answer() {  # expect_answer WHAT EXPECTED ACTUAL
  [[ "$3" == "$2" ]] || fail "$1: expected $(printf '%q' "$2"), got $(printf '%q' "$3")"
}
reject_plain="Access-Reject"
reject_wait="Access-Reject
Reply-Message = \"Too many failed attempts. Wait a while before trying again.\""

# events TOKEN RESULT: how many verification events of TOKEN had RESULT.
events() { q log "$1" | awk -v r="$2" '$4 == r' | grep -c . || true; }

start_service
start_radius

case "$case_name" in
verdicts)
  issue alice
  p="$(passcode_of alice)"
  expect_answer "a valid passcode" "Access-Accept" "$(login "$(pap alice "$p")")"
  expect_answer "its replay" "$reject_plain" "$(login "$(pap alice "$p")")"
  expect_answer "a wrong passcode" "$reject_plain" "$(login "$(pap alice "${wrong_passcodes[0]}")")"
  expect_answer "an unknown user" "$reject_plain" "$(login "$(pap nobody "$p")")"
  expect_answer "no password (CHAP)" "$reject_plain" \
    "$(login "User-Name = \"alice\", CHAP-Password = 0x01020304050607080910111213141516")"
  # The service saw each verification once: the replay and the wrong passcode
  # were verified and rejected, not lost on the way.
  expect_answer "alice's acceptances" 1 "$(events alice accepted)"
  expect_answer "alice's rejections" 2 "$(events alice rejected)"
  ;;

throttling)
  issue bob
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
  issue carol
  issue dave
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
  issue erin
  p="$(passcode_of erin)"
  requests=50
  for ((i = 0; i < requests; i++)); do pap erin "$p"; printf '\n\n'; done >"$work/requests"
  out="$(radclient -d "$raddb" -S "$work/radius.secret" -t 3 -r 1 -p "$requests" \
    -f "$work/requests" "127.0.0.1:$radius_port" auth 2>&1)" || true
  expect_answer "answers" "$requests" "$(grep -cE '^Received Access-(Accept|Reject)' <<<"$out" || true)"
  expect_answer "Access-Accepts" 1 "$(grep -c '^Received Access-Accept' <<<"$out" || true)"
  expect_answer "accepted events" 1 "$(events erin accepted)"
  expect_answer "rejected events" "$((requests - 1))" "$(events erin rejected)"
  ;;

hostile_names)
  # Token ids that would break out of a URL, of the JSON body, of a shell
  # command or of a log line, most of them dressed as a real token's id and
  # sent with its valid passcode (radclient's attribute text: \" a quote,
  # \n a newline, \000 a NUL, \377 a byte that is not UTF-8).
  issue victim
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
