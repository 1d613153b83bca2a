# Sourced after bench/service_common.sh by the benchmarks that measure
# quorvin serve against the floor of HTTP on one pinned core: nginx (Debian's
# nginx-light, one worker, no log) answering every request with the fixed
# body a rejected login gets, on $server_core. Offers start_nginx and
# stop_nginx, switches (a process's task switches so far) and medians (the
# median rate of each case in a file of run_wrk lines, and its ratio to
# nginx's), run_case (a wrk run with the service's task switches and CPU
# time per request) and describe_host.
nginx=/usr/sbin/nginx
[[ -x "$nginx" ]] || { echo "nginx is not installed (apt-get install nginx-light)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 1; }
nginx_pid=""
bench_cleanup_extra() {
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
}

start_nginx() {
  mkdir -p "$work/nginx"
  port=$((20000 + RANDOM % 20000))
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  server {
    listen 127.0.0.1:$port;
    location / {
      default_type application/json;
      return 200 '{"result":"rejected"}';
    }
  }
}
CONF
  taskset -c "$server_core" "$nginx" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && return 0
    sleep 0.05
  done
  echo "nginx did not start: $(cat "$work/nginx/error.log")" >&2
  exit 1
}

stop_nginx() {
  kill "$nginx_pid"
  wait "$nginx_pid" || true
  nginx_pid=""
}

switches() {  # switches PID: context switches of all its threads so far
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}

cpu_ticks() {  # cpu_ticks PID: user and system time of all its threads so far, in clock ticks
  awk '{ print $14 + $15 }' /proc/"$1"/stat 2>/dev/null || echo 0
}

# run_case CASE [CODES]: wrk's line, then the service's task switches and
# CPU time (user and system, all threads) per request.
run_case() {
  local before after ticks line requests
  before=$(switches "$service_pid")
  ticks=$(cpu_ticks "$service_pid")
  line=$(run_wrk "$1" "${2:-}")
  after=$(switches "$service_pid")
  ticks=$(($(cpu_ticks "$service_pid") - ticks))
  requests=$(sed 's/.*requests=\([0-9]*\).*/\1/' <<<"$line")
  awk -v line="$line" -v d=$((after - before)) -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v r="$requests" \
    'BEGIN { printf "%s switches_per_request=%.2f cpu_us_per_request=%.1f\n", line,
             (r > 0 ? d / r : 0), (r > 0 ? t * 1e6 / hz / r : 0) }'
}

describe_host() {
  echo "== $(date -u +%FT%TZ) $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "== $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-), tier:$(grep -m1 -o -w 'avx512f' /proc/cpuinfo || echo ' no avx512f') $(grep -m1 -o -w 'sha_ni' /proc/cpuinfo || echo 'no sha_ni')"
}

medians() {  # medians FILE: each case's median rate, ratio to nginx's and switches
  awk '{ split($2, kv, "="); rates[$1] = rates[$1] " " kv[2]
         for (i = 3; i <= NF; i++) {
           if ($i ~ /^switches_per_request=/) { split($i, s, "="); sw[$1] = sw[$1] " " s[2] }
           if ($i ~ /^cpu_us_per_request=/) { split($i, s, "="); cpu[$1] = cpu[$1] " " s[2] }
         } }
    function median(list,   v, n, i, j, t) {
      n = split(list, v, " ")
      if (n == 0) return 0
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END {
      floor = median(rates["nginx_fixed_json"])
      printf "median nginx_fixed_json rate=%.0f\n", floor
      for (c in rates) if (c != "nginx_fixed_json") {
        line = sprintf("median %s rate=%.0f ratio=%.3f", c, median(rates[c]), median(rates[c]) / floor)
        if (sw[c] != "") line = line sprintf(" switches_per_request=%.2f", median(sw[c]))
        if (cpu[c] != "") line = line sprintf(" cpu_us_per_request=%.1f", median(cpu[c]))
        print line
      }
    }' "$1" | sort
}
