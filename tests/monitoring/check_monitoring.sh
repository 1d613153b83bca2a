#!/usr/bin/env bash
# The shipped monitoring files, loaded into the real tools: promtool checks
# the alert rules and runs their unit tests; the Grafana dashboard (Grafana
# itself is not in Debian) must parse as JSON; and every metric and result
# that the rules and the dashboard name must be one that a running
# `quorvin serve` exports at /metrics.
#
#   check_monitoring.sh QUORVIN MONITORING_DIR
#
# Exits 77 (skipped) when promtool is not installed.
set -euo pipefail
source "$(dirname "$0")/../support/clear_host_settings.sh"

quorvin="$1"
monitoring="$2"
command -v promtool >/dev/null || { echo "promtool is not installed (Debian package prometheus)"; exit 77; }

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

promtool check rules "$monitoring/quorvin-alerts.yml" || fail "promtool check rules"
(cd "$monitoring" && promtool test rules quorvin-alerts.test.yml) || fail "promtool test rules"
dashboard="$monitoring/quorvin-dashboard.json"
jq -e '(.panels | length > 0) and all(.panels[]; (.targets | length > 0))' "$dashboard" >/dev/null ||
  fail "the dashboard is not JSON with panels that each have a query"

work="$(mktemp -d "${TMPDIR:-/tmp}/quorvin-monitoring-XXXXXX")"
service_pid=""
finish() {
  if [[ -n "$service_pid" ]]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap finish EXIT

q() { "$quorvin" --store "$work/tokens.db" --key-file "$work/record.key" "$@"; }
"$quorvin" keygen --out "$work/record.key" >/dev/null
printf '%s\n' 00112233445566778899AABBCCDDEEFF0123456789ABCDEF0F1E2D3C4B5A6978 |
  q issue alice --seed - >/dev/null 2>&1
# Started directly, not through q, so that $! is the service itself.
"$quorvin" --store "$work/tokens.db" --key-file "$work/record.key" serve \
  --listen "unix:$work/quorvin.sock" 2>"$work/service.log" &
service_pid=$!
scrape() { curl -sf --max-time 5 --unix-socket "$work/quorvin.sock" http://localhost/metrics; }
# Readiness, polled for up to 30 s on a loaded machine.
for _ in $(seq 300); do
  scrape >"$work/metrics" 2>/dev/null && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$work/service.log"; fail "the service did not start"; exit 1; }
  sleep 0.1
done
[[ -s "$work/metrics" ]] || { fail "no scrape"; exit 1; }

# The sample names the service exports (histograms as their _bucket, _sum
# and _count series), and the values its result label takes.
exported="$(grep -oE '^quorvin_[a-z_]+' "$work/metrics" | sort -u)"
results="$(grep -oE 'result="[a-z_]+"' "$work/metrics" | sort -u)"
referenced="$( (cat "$monitoring/quorvin-alerts.yml"; jq -r '.. | .expr? // empty' "$dashboard") |
  grep -oE 'quorvin_[a-z_]+' | sort -u)"
[[ -n "$referenced" ]] || fail "the files name no metric"
for name in $referenced; do
  grep -qxF "$name" <<<"$exported" || fail "$name is named but not exported"
done
for value in $( (cat "$monitoring/quorvin-alerts.yml"; jq -r '.. | .expr? // empty' "$dashboard") |
  grep -oE 'result=~?"[a-z_|]+"' | sed -E 's/^result=~?"//; s/"$//' | tr '|' '\n' | sort -u); do
  grep -qxF "result=\"$value\"" <<<"$results" || fail "result \"$value\" is named but never exported"
done

kill -TERM "$service_pid"
wait "$service_pid" || fail "the service exited with status $?"
service_pid=""
if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "monitoring: passed"
