# Sourced by the service benchmarks. Given q (the tool), tokens, threads,
# conns and seconds, it makes a scratch folder with a record key and a client
# secret, and offers: prepare_store (tokens that share one seed), the 121
# passcodes of that seed around a fixed clock in $work/codes.txt,
# start_service and stop_service, and run_wrk with bench/service_wrk.lua.
# service_prefix and wrk_prefix (arrays) run the service and wrk under a
# command such as taskset; bench_cleanup_extra stops what a script added.
work=$(mktemp -d /tmp/quorvin-bench-XXXXXX)
service_pid=""
service_prefix=()
wrk_prefix=()
bench_cleanup_extra() { :; }
bench_cleanup() {
  [[ -n "$service_pid" ]] && kill "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null || true
  bench_cleanup_extra
  rm -rf "$work"
}
trap bench_cleanup EXIT

# A fixed clock, so that the passcodes of the accepted case are known: the
# 121 passcodes of the time steps from an hour before to an hour after.
export QUORVIN_TESTING_CLOCK=1700000000
export QUORVIN_RECORD_KEY_FILE="$work/record.key"
export QUORVIN_THROTTLE_FAILURES=1000000   # rejections keep being verified
"$q" keygen --out "$QUORVIN_RECORD_KEY_FILE" >/dev/null
seed=00112233445566778899AABBCCDDEEFF0123456789ABCDEF0F1E2D3C4B5A6978
head -c 32 /dev/urandom | base64 | tr -d '\n=' >"$work/client.secret"
chmod 600 "$work/client.secret"
secret=$(cat "$work/client.secret")

# Every token gets the same seed: one record, imported under $tokens ids.
prepare_store() {  # prepare_store LOCATION
  local location="$1"
  printf '%s\n' "$seed" | QUORVIN_STORE="$location" "$q" issue template --seed - >/dev/null 2>&1
  local record
  record=$(QUORVIN_STORE="$location" "$q" export template | awk '{print $2}')
  for ((i = 0; i < tokens; i++)); do echo "user$i $record"; done >"$work/import.txt"
  QUORVIN_STORE="$location" "$q" import "$work/import.txt" >/dev/null
}
printf '%s\n' "$seed" | "$q" --store "$work/codes.db" issue template --seed - >/dev/null 2>&1
for ((offset = -60; offset <= 60; offset++)); do
  "$q" --store "$work/codes.db" code template --offset "$offset"
done >"$work/codes.txt"

start_service() {  # start_service LOCATION CONNECTIONS [SERVE OPTIONS...]
  QUORVIN_STORE="$1" "${service_prefix[@]}" "$q" serve --listen 127.0.0.1:0 \
    --client-secret-file "$work/client.secret" --store-connections "$2" "${@:3}" \
    2>"$work/service.log" &
  service_pid=$!
  for _ in $(seq 200); do
    port=$(grep -so 'listening on 127.0.0.1:[0-9]*' "$work/service.log" | head -n 1 | cut -d: -f2) || true
    [[ -n "$port" ]] && return 0
    sleep 0.05
  done
  echo "the service did not start: $(cat "$work/service.log")" >&2
  exit 1
}

stop_service() {
  kill "$service_pid"
  wait "$service_pid" || true
  service_pid=""
}

run_wrk() {  # run_wrk CASE [CODES]: one line, the case's name then wrk's figures
  local codes="${2:-}"
  env QUORVIN_BENCH_TOKENS=$tokens QUORVIN_BENCH_THREADS=$threads QUORVIN_BENCH_SECRET="$secret" \
    ${codes:+QUORVIN_BENCH_CODES="$codes"} \
    "${wrk_prefix[@]}" wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 5s \
    -s bench/service_wrk.lua "http://127.0.0.1:$port" | grep '^RESULT' | sed "s/^RESULT/$1/"
}
