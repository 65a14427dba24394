#!/usr/bin/env bash
# mailedgebench: messages accepted per second by concurrent SMTP clients through `zolmer mail-edge`
# and the mail bridge into `zolmer cloud` on the memory store, beside the floor: the same clients
# against the edge's SMTP server with a session that stores nothing (mailedge_load without -addr),
# in one run on one machine, loopback only. Each client holds one connection and sends its
# messages one transaction after the other.
#
# Usage: run.sh [-c CLIENTS] [-n MESSAGES] [-s BYTES] [-p] [-o FILE]
#   -c CLIENTS   concurrent SMTP clients (default 16)
#   -n MESSAGES  messages per client (default 60; the workspace's plan takes 1000 an hour)
#   -s BYTES     message size (default 1024)
#   -p           record the edge and cloud processes with perf during the edge phase
#   -o FILE      markdown result file (default /tmp/mailedgebench-result.md)
# Environment: ZOLMER_BIN, the zolmer executable, and ZOLMER_MAIL_LOAD, the mailedge_load client
# (both required). Needs curl. Every process the script starts is stopped by its PID on exit.
set -euo pipefail

CLIENTS=16 MESSAGES=60 SIZE=1024 PROFILE=0 OUT=/tmp/mailedgebench-result.md
while getopts "c:n:s:po:h" opt; do
  case $opt in
    c) CLIENTS=$OPTARG ;;
    n) MESSAGES=$OPTARG ;;
    s) SIZE=$OPTARG ;;
    p) PROFILE=1 ;;
    o) OUT=$OPTARG ;;
    *) sed -n '2,15p' "$0"; exit 2 ;;
  esac
done
Z=${ZOLMER_BIN:?set ZOLMER_BIN to the zolmer executable}
LOAD=${ZOLMER_MAIL_LOAD:?set ZOLMER_MAIL_LOAD to the mailedge_load client}
command -v curl >/dev/null || { echo "mailedgebench: curl is missing" >&2; exit 1; }
[ "$PROFILE" -eq 0 ] || command -v perf >/dev/null || { echo "mailedgebench: perf is missing" >&2; exit 1; }

BENCH_NAME=mailedgebench
# shellcheck source=bench/support/processes.sh
source "$(dirname "$0")/../support/processes.sh"

token=$(head -c 24 /dev/urandom | base64 | tr -d '/+=\n')
token=${token}${token}
cloud_port=$(free_port)
ZOLMER_DEV_SEED=true ZOLMER_DEV_SEED_PASSWORD="bench-${token:0:24}" \
  ZOLMER_DEV_SEED_KEY_FILE="$work/seed.key" ZOLMER_MAIL_INGEST_TOKEN=$token \
  "$Z" cloud -addr "127.0.0.1:$cloud_port" -domain localhost >"$work/cloud.log" 2>&1 &
cloud_pid=$!
pids+=("$cloud_pid")
wait_for "$work/cloud.log" "cloud: listening on"
read -r key <"$work/seed.key"

# One inbox of the seeded workspace, created through the API with a service account's mail token
# (the mailbox API takes no agent key).
api() {  # api KEY PATH BODY IDEMPOTENCY-KEY
  curl -sS -X POST -H "Host: localhost" -H "Authorization: Bearer $1" \
    -H "Content-Type: application/json" -H "Idempotency-Key: $4" -d "$3" \
    "http://127.0.0.1:$cloud_port$2"
}
field() { sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
sa=$(api "$key" /api/v1/service-accounts '{"name":"mail-bench"}' bench-service-account | field ID)
[ -n "$sa" ] || { echo "mailedgebench: zolmer cloud made no service account" >&2; exit 1; }
mail_token=$(api "$key" "/api/v1/service-accounts/$sa/tokens" \
  '{"label":"mail","scopes":["mail:read","mail:write"]}' bench-mail-token | field secret)
[ -n "$mail_token" ] || { echo "mailedgebench: zolmer cloud made no mail token" >&2; exit 1; }
created=$(api "$mail_token" /api/v1/mailboxes '{"localPart":"bench","lifetimeSeconds":3600}' \
  bench-inbox)
address=$(printf '%s' "$created" | sed -n 's/.*"address":"\([^"]*\)".*/\1/p')
[ -n "$address" ] || { echo "mailedgebench: zolmer cloud made no mailbox (it needs its mailbox service): $created" >&2; exit 1; }

# The bridge URL names the base host: other hosts go to the relay.
smtp_port=$(free_port)
ZOLMER_MAIL_INGEST_TOKEN=$token "$Z" mail-edge -smtp-addr "127.0.0.1:$smtp_port" \
  -health-addr "127.0.0.1:$(free_port)" -domain "${address#*@}" \
  -bridge-url "http://localhost:$cloud_port" >"$work/edge.log" 2>&1 &
edge_pid=$!
pids+=("$edge_pid")
wait_for "$work/edge.log" "mail edge ready"

load() { "$LOAD" -c "$CLIENTS" -n "$MESSAGES" -size "$SIZE" "$@"; }
rate() { sed -n 's/.* rate=\([0-9.]*\).*/\1/p' <<<"$1"; }

floor=$(load)
echo "floor: $floor"
if [ "$PROFILE" -eq 1 ]; then
  perf record -q -g -o "$work/perf.data" -p "$edge_pid,$cloud_pid" >/dev/null 2>&1 &
  perf_pid=$!
  pids+=("$perf_pid")
  sleep 1
fi
edge=$(load -addr "127.0.0.1:$smtp_port" -to "$address")
echo "edge:  $edge"
if [ "$PROFILE" -eq 1 ]; then
  kill -INT "$perf_pid"
  wait "$perf_pid" 2>/dev/null || true
  perf report -q -i "$work/perf.data" --no-children --sort comm,dso,symbol -g none --stdio \
    2>/dev/null | grep '%' | sed 's/[[:space:]-]*$//' | head -40 >"$work/profile.txt" || true
fi

floor_rate=$(rate "$floor")
edge_rate=$(rate "$edge")
ratio=$(awk -v e="$edge_rate" -v f="$floor_rate" 'BEGIN { if (f > 0) printf "%.2f", e / f; else print "n/a" }')
{
  echo "# mail-edge benchmark"
  echo
  echo "$CLIENTS clients, $MESSAGES messages each, $SIZE bytes a message, $(nproc) cores."
  echo
  echo "| path | result | messages/s |"
  echo "|---|---|---|"
  echo "| floor: the SMTP server, a session that stores nothing | $floor | $floor_rate |"
  echo "| mail-edge, bridge, zolmer cloud (memory store) | $edge | $edge_rate |"
  echo
  echo "Edge over floor: $ratio (target 0.4 or more)."
  if [ -s "$work/profile.txt" ]; then
    echo
    echo "## Where the time goes (perf, edge and cloud processes)"
    echo
    echo '```'
    cat "$work/profile.txt"
    echo '```'
  fi
} >"$OUT"
cat "$OUT"
