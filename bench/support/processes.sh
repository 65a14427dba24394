# What the benchmark scripts share, sourced by them: a scratch directory and the processes they
# start, both removed on exit; a free loopback port; waiting for a line in a process's log.
# The sourcing script sets BENCH_NAME (the prefix of its messages) first.

work=$(mktemp -d)
pids=()
cleanup() {
  [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# Waits until the file holds the text; 30 s at most.
wait_for() {
  local file=$1 text=$2 i
  for ((i = 0; i < 300; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$BENCH_NAME: no \"$text\" in $file:" >&2
  cat "$file" >&2
  return 1
}
