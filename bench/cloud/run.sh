#!/usr/bin/env bash
# cloudbench: small requests through a tunnel in `zolmer cloud` (memory store, development seed,
# warm caches, the request instrumentation on with its access lines written to a file) beside the
# same through the self-hosted `zolmer relay`, in one run on one machine, loopback only.
#
# Usage: run.sh [-d SEC] [-c CONNS] [-t THREADS] [-o FILE]
#   -d SEC      length of each wrk phase (default 10)
#   -c CONNS    wrk connections (default 64)
#   -t THREADS  wrk threads (default 2)
#   -o FILE     markdown result file (default /tmp/cloudbench-result.md)
# Environment: ZOLMER_BIN, the zolmer executable (required).
# Needs: wrk, nginx, curl. Every process the script starts is stopped by its PID on exit.
set -euo pipefail

DUR=10 CONNS=64 THREADS=2 OUT=/tmp/cloudbench-result.md
while getopts "d:c:t:o:h" opt; do
  case $opt in
    d) DUR=$OPTARG ;;
    c) CONNS=$OPTARG ;;
    t) THREADS=$OPTARG ;;
    o) OUT=$OPTARG ;;
    *) sed -n '2,12p' "$0"; exit 2 ;;
  esac
done
Z=${ZOLMER_BIN:?set ZOLMER_BIN to the zolmer executable}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || { echo "cloudbench: $tool is missing" >&2; exit 1; }
done

BENCH_NAME=cloudbench
# shellcheck source=bench/support/processes.sh
source "$(dirname "$0")/../support/processes.sh"
# Waits until the tunnel answers 200 for the host.
wait_tunnel() {
  local port=$1 host=$2 i
  for ((i = 0; i < 300; i++)); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' -H "Host: $host" "http://127.0.0.1:$port/small")" = 200 ] && return 0
    sleep 0.1
  done
  echo "cloudbench: the tunnel at $host does not answer" >&2
  return 1
}

# The origin: nginx with one small file.
origin=$(free_port)
mkdir -p "$work/www" "$work/nginx"
# nginx workers run as an unprivileged account when started as root.
chmod 755 "$work" "$work/www"
head -c 100 /dev/zero | tr '\0' 'z' >"$work/www/small"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$origin; root $work/www; }
}
CONF
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' &
pids+=($!)

# The self-hosted relay behind a proxy (agents over WebSocket, as in the hosted product) and its
# agent.
rpub=$(free_port) radm=$(free_port)
"$Z" relay -token bench-token-0123456789 -domain localhost -behind-proxy "127.0.0.1:$rpub" \
  -admin "127.0.0.1:$radm" >"$work/relay.log" 2>&1 &
pids+=($!)
wait_for "$work/relay.log" "BEHIND-PROXY mode"
XDG_CONFIG_HOME="$work/cfg1" "$Z" agent -transport ws -relay "ws://127.0.0.1:$rpub" \
  -token bench-token-0123456789 -route "bench=127.0.0.1:$origin" >"$work/agent1.log" 2>&1 &
pids+=($!)
wait_for "$work/agent1.log" "agent: connected"
wait_tunnel "$rpub" bench.localhost

# The hosted product and its agent with a key of the seeded workspace.
cport=$(free_port)
ZOLMER_DEV_SEED=true ZOLMER_DEV_SEED_PASSWORD=bench-password ZOLMER_DEV_SEED_KEY_FILE="$work/key" \
  ZOLMER_METRICS_TOKEN=bench-scrape-token DATABASE_URL="" \
  "$Z" cloud -addr "127.0.0.1:$cport" -domain localhost >"$work/cloud.log" 2>&1 &
pids+=($!)
wait_for "$work/cloud.log" "cloud: listening on"
read -r key <"$work/key"
XDG_CONFIG_HOME="$work/cfg2" "$Z" agent -transport ws -relay "ws://127.0.0.1:$cport" -token "$key" \
  -route "bench=127.0.0.1:$origin" >"$work/agent2.log" 2>&1 &
pids+=($!)
wait_for "$work/agent2.log" "agent: connected"
wait_tunnel "$cport" bench-demo.localhost

# One wrk phase: "req/s p99" with p99 in milliseconds.
phase() {
  local port=$1 host=$2 out
  # Warm-up: connections, caches, the agent's stream pool.
  wrk -t "$THREADS" -c "$CONNS" -d 2 -H "Host: $host" "http://127.0.0.1:$port/small" >/dev/null
  out=$(wrk -t "$THREADS" -c "$CONNS" -d "$DUR" --latency -H "Host: $host" "http://127.0.0.1:$port/small")
  local rps p99 unit non2xx
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  read -r p99 unit < <(awk '$1 == "99%" {v=$2; u=v; gsub(/[0-9.]/, "", u); gsub(/[a-z]/, "", v); print v, u}' <<<"$out")
  case $unit in
    us) p99=$(awk -v v="$p99" 'BEGIN {printf "%.3f", v / 1000}') ;;
    s) p99=$(awk -v v="$p99" 'BEGIN {printf "%.1f", v * 1000}') ;;
  esac
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  echo "$rps $p99 ${non2xx:-0}"
}

echo "cloudbench: zolmer relay ($DUR s, -c$CONNS)" >&2
read -r relay_rps relay_p99 relay_bad < <(phase "$rpub" bench.localhost)
echo "cloudbench: zolmer cloud ($DUR s, -c$CONNS)" >&2
read -r cloud_rps cloud_p99 cloud_bad < <(phase "$cport" bench-demo.localhost)
ratio=$(awk -v a="$cloud_rps" -v b="$relay_rps" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}')

{
  echo "| path (100-byte GET, wrk -t$THREADS -c$CONNS, ${DUR} s) | req/s | p99 ms | non-2xx |"
  echo "|---|---:|---:|---:|"
  echo "| zolmer relay (self-hosted, behind-proxy mode) | $relay_rps | $relay_p99 | $relay_bad |"
  echo "| zolmer cloud (memory store, instrumented) | $cloud_rps | $cloud_p99 | $cloud_bad |"
  echo
  echo "cloud / relay req/s: $ratio (target >= 0.8)"
} | tee "$OUT"
