# A scratch deployment for RADIUS logins, sourced by the end-to-end tests and
# the benchmark: a record key and SQLite store in a scratch directory,
# `quorvin serve` on a loopback TCP port with a client secret, and FreeRADIUS
# from a configuration directory of the shipped module and site.
#
# The sourcing script sets quorvin (the tool), shipped (a directory with
# mods-available/quorvin and sites-available/quorvin) and seed (the seed
# that issue gives tokens), and exports the service's settings
# (QUORVIN_TESTING_CLOCK, QUORVIN_THROTTLE_...) before it starts anything. Exits 77 (skipped) when FreeRADIUS is not installed.

if ! command -v freeradius >/dev/null; then
  echo "SKIP: freeradius is not installed"
  exit 77
fi
command -v radclient >/dev/null || { echo "FAIL: freeradius without radclient (freeradius-utils)"; exit 1; }
[[ -e /usr/lib/freeradius/rlm_rest.so ]] || { echo "FAIL: freeradius without rlm_rest (freeradius-rest)"; exit 1; }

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
# server_log NAME FILE: the end of a server's log, between the marks that CI's
# failure report reads apart from the test's own output.
server_log() {
  local lines=60
  echo "--- server log $1, last $lines lines:"
  tail -n "$lines" "$2" 2>/dev/null || true
  echo "--- end of server log"
}
finish() {
  stop_pid "$radius_pid" || true
  stop_pid "$service_pid" || true
  if ((failures)) || [[ "${QUORVIN_TEST_KEEP_LOGS:-}" ]]; then
    server_log "FreeRADIUS (radius.log)" "$work/raddb/log/radius.log"
    server_log "quorvin serve (service.log)" "$work/service.log"
  fi
  rm -rf "$work"
}
trap finish EXIT

# A port that nothing on this machine has bound, for TCP and UDP alike, below
# the ephemeral range so that no outgoing connection takes it meanwhile.
free_port() {
  local low port
  local -A bound=()
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  while read -r _ address _; do
    [[ "$address" == *:* ]] && bound[$((16#${address##*:}))]=1
  done < <(cat /proc/net/tcp /proc/net/tcp6 /proc/net/udp /proc/net/udp6 2>/dev/null)
  while :; do
    port=$((low - 1 - RANDOM % (low > 11024 ? 10000 : low - 1024)))
    [[ -z "${bound[$port]:-}" ]] && { echo "$port"; return; }
  done
}
random_secret() { od -An -N24 -tx1 /dev/urandom | tr -d ' \n'; }

q() { "$quorvin" --store "$work/tokens.db" --key-file "$work/record.key" "$@"; }
"$quorvin" keygen --out "$work/record.key" >/dev/null
issue() { printf '%s\n' "$seed" | q issue "$1" --seed - >/dev/null; }
passcode_of() { q code "$1"; }

# ---- the service: loopback TCP with its client secret
service_port="$(free_port)"
service_secret="$(random_secret)"
(umask 077 && printf '%s\n' "$service_secret" >"$work/client.secret")
# start_service [OPTION...]: the service, with further options of serve.
start_service() {
  # Started directly, not through q, so that $! is the service itself.
  "$quorvin" --store "$work/tokens.db" --key-file "$work/record.key" serve \
    --listen "127.0.0.1:$service_port" --client-secret-file "$work/client.secret" "$@" \
    >>"$work/service.log" 2>&1 &
  service_pid=$!
  # Readiness, polled for up to 30 s: a loaded machine starts slowly, and a
  # ready one ends the wait at once.
  for _ in $(seq 600); do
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
  for _ in $(seq 600); do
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
# shortest retransmission interval among RADIUS clients' defaults. Prints "Access-Accept", "Access-Reject"
# "Access-Challenge" or "no answer", then the answer's attributes one a line.
login() {
  local out
  out="$(printf '%s\n' "$1" | radclient -x -d "$raddb" -S "$work/radius.secret" -t 3 -r 1 \
    "127.0.0.1:$radius_port" auth 2>&1)" || true
  answer_of "$out"
}
answer_of() {
  local received
  received="$(grep -oE '^Received Access-(Accept|Reject|Challenge)' <<<"$1" | sed 's/^Received //')" || true
  case "$(grep -c . <<<"$received")" in
    0) echo "no answer"; return ;;
    1) echo "$received" ;;
    *) echo "several answers"; return ;;
  esac
  # The answer's attributes follow its Received line, indented.
  sed -n '/^Received /,$p' <<<"$1" | sed -n 's/^\t//p'
}
pap() { printf 'User-Name = "%s", User-Password = "%s"' "$1" "$2"; }

# events TOKEN RESULT: how many verification events of TOKEN had RESULT.
events() { q log "$1" | awk -v r="$2" '$4 == r' | grep -c . || true; }

