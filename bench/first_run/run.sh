#!/usr/bin/env bash
# How long `./dev run` takes on a built tree from start to its printed public URL, and whether the
# demo page then comes through the tunnel. Usage: bench/first_run/run.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds=${1:-5}
./dev build >/dev/null 2>&1  # the measured starts find a built tree
times=()
for ((i = 1; i <= rounds; i++)); do
  out=$(mktemp)
  start=$(date +%s%N)
  ./dev run >"$out" 2>&1 &
  pid=$!
  until grep -q 'Public URL:' "$out"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "first_run: ./dev run ended before printing its URL:" >&2
      cat "$out" >&2
      exit 1
    fi
    sleep 0.01
  done
  ms=$((($(date +%s%N) - start) / 1000000))
  port=$(sed -n 's|.*Public URL:  http://demo-demo.localhost:\([0-9]*\)/.*|\1|p' "$out")
  page=$(curl -s --max-time 5 -H 'Host: demo-demo.localhost' "http://127.0.0.1:$port/" || true)
  kill -TERM "$pid"
  wait "$pid" || true
  rm -f "$out"
  case "$page" in
    *"Hello from your machine"*) ;;
    *) echo "first_run: the demo page did not come through: $page" >&2; exit 1 ;;
  esac
  echo "round $i: URL after $ms ms, page served"
  times+=("$ms")
done
sorted=$(printf '%s\n' "${times[@]}" | sort -n)
echo "first_run: $rounds rounds, median $(echo "$sorted" | sed -n "$(((rounds + 1) / 2))p") ms," \
  "slowest $(echo "$sorted" | tail -1) ms"
