#!/usr/bin/env bash
# tunnelbench: compare HTTP tunnels side by side on one machine, loopback only.
#
# Usage: run.sh [options]
#   -m, --modes LIST       comma-separated modes, run in this order
#                          (default: direct,hop,ssh,pagekite,zolmer,sessions; unavailable ones
#                          are skipped)
#                            direct    client -> nginx origin (the machine's own limit)
#                            hop       client -> nginx reverse proxy (keep-alive upstream) -> origin:
#                                      the cost of one user-space HTTP hop
#                            ssh       OpenSSH remote forwarding: private sshd + `ssh -N -R`
#                            pagekite  pagekite front-end + back-end, both on loopback
#                            zolmer    `zolmer relay` + `zolmer agent` (needs ZOLMER_BIN)
#                            sessions  one `zolmer relay` serving 1 agent, then --sessions agents,
#                                      4 routes each, wrk rotating over every route's host name;
#                                      a table of its own (needs ZOLMER_BIN)
#   -d, --duration SEC     length of each wrk/hey phase (default 10)
#   -c, --conns N          connections of the concurrency phase (default 1000)
#   -r, --rate N           total req/s of the fixed-rate latency phase (default 1000)
#       --hey-workers N    hey workers (-c) of that phase (default 10)
#   -S, --small-bytes N    size of the small file (default 100)
#   -L, --large-mib N      size of the bulk file in MiB (default 256)
#       --bulk-runs N      downloads of the bulk file; the best one counts (default 3)
#       --bulk-timeout SEC cap on one download, and on the bulk phase's extra runs (default 30)
#       --nginx-workers N  worker_processes of the origin and of the hop (default 4)
#       --sessions N       agents of the many-session phase of mode sessions (default 16)
#       --max-time SEC     hard cap on the whole run; a partial table is written (default 420)
#   -o, --out FILE         markdown result file (default /tmp/tunnelbench-result.md)
#   -w, --workdir DIR      scratch dir (default: a new mktemp dir under $TMPDIR or /tmp)
#   -k, --keep             keep the scratch dir (configs, logs, raw tool output)
#       --install          apt-get install the Debian packages that are missing, then run
#   -h, --help             print this text
#
# Environment:
#   ZOLMER_BIN         zolmer binary; mode zolmer is skipped when unset or not executable
#   ZOLMER_RELAY_ARGS  extra words appended to the `zolmer relay` command line
#   ZOLMER_AGENT_ARGS  extra words appended to the `zolmer agent` command line
#   SSH_CIPHER         passed to ssh -c (default: OpenSSH's own choice)
#   SSHD_BIN           sshd to run (default: `command -v sshd`, else /usr/sbin/sshd)
#   SSHD_PRIVSEP_DIR   sshd's compiled-in privilege-separation dir (default /run/sshd); when run
#                      as root and it is missing, it is created for the run and removed after
#
# CPU per 10k requests: user + system seconds (utime + stime + reaped children, /proc/PID/stat)
# of the tunnel's processes (hop: nginx master + workers; ssh: sshd + ssh; zolmer: relay + agent),
# never the origin or the load tool, over the small phase, divided by its 2xx responses / 10 000.
#
# Needs: bash, curl, wrk, hey, nginx; ssh/sshd/ssh-keygen for ssh; pagekite for pagekite.
# Every server binds 127.0.0.1 on a free port, all traffic goes to 127.0.0.1, and every
# process the script starts is stopped by its recorded PID (with its descendants) on exit.
# Progress goes to stderr; the result table to stdout and to the --out file.

set -uo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ALL_MODES=(direct hop ssh pagekite zolmer sessions)
MODES=$(IFS=,; echo "${ALL_MODES[*]}")
DUR=10 CONNS=1000 RATE=1000 HEY_W=10 SMALL_BYTES=100 LARGE_MIB=256
BULK_RUNS=3 BULK_TIMEOUT=30 NGINX_WORKERS=4 MAX_TIME=420 SESSIONS=16
ROUTES_PER_SESSION=4
OUT=/tmp/tunnelbench-result.md WORK="" KEEP=0 INSTALL=0
ROUTE=app DOMAIN=localhost
HOSTHDR="$ROUTE.$DOMAIN"
WRK_THREADS=4 SMALL_CONNS=64
SSHD_PRIVSEP_DIR=${SSHD_PRIVSEP_DIR:-/run/sshd}

usage() { awk 'NR==1{next} /^#/{sub(/^# ?/,""); print; next} {exit}' "${BASH_SOURCE[0]}"; }
die() { printf 'tunnelbench: %s\n' "$*" >&2; exit 2; }
log() { printf '[tunnelbench %s] %s\n' "$(date +%T)" "$*" >&2; }

while (($#)); do
  case $1 in
    -m|--modes) MODES=${2:?$1 needs a value}; shift ;;
    -d|--duration) DUR=${2:?$1 needs a value}; shift ;;
    -c|--conns) CONNS=${2:?$1 needs a value}; shift ;;
    -r|--rate) RATE=${2:?$1 needs a value}; shift ;;
    --hey-workers) HEY_W=${2:?$1 needs a value}; shift ;;
    -S|--small-bytes) SMALL_BYTES=${2:?$1 needs a value}; shift ;;
    -L|--large-mib) LARGE_MIB=${2:?$1 needs a value}; shift ;;
    --bulk-runs) BULK_RUNS=${2:?$1 needs a value}; shift ;;
    --bulk-timeout) BULK_TIMEOUT=${2:?$1 needs a value}; shift ;;
    --nginx-workers) NGINX_WORKERS=${2:?$1 needs a value}; shift ;;
    --sessions) SESSIONS=${2:?$1 needs a value}; shift ;;
    --max-time) MAX_TIME=${2:?$1 needs a value}; shift ;;
    -o|--out) OUT=${2:?$1 needs a value}; shift ;;
    -w|--workdir) WORK=${2:?$1 needs a value}; shift ;;
    -k|--keep) KEEP=1 ;;
    --install) INSTALL=1 ;;
    -h|--help) usage; exit 0 ;;
    *) usage >&2; die "unknown option: $1" ;;
  esac
  shift || die "option needs a value"
done
for v in DUR CONNS RATE HEY_W SMALL_BYTES LARGE_MIB BULK_RUNS BULK_TIMEOUT NGINX_WORKERS SESSIONS \
  MAX_TIME; do
  [[ ${!v} =~ ^[0-9]+$ && ${!v} -gt 0 ]] || die "$v must be a positive integer (got '${!v}')"
done
IFS=, read -r -a RUN_MODES <<<"$MODES"
for m in "${RUN_MODES[@]}"; do
  [[ " ${ALL_MODES[*]} " == *" $m "* ]] || die "unknown mode: $m"
done

# ---------------------------------------------------------------- packages
PATH=$PATH:/usr/sbin:/sbin   # nginx and sshd live in sbin, which a non-root PATH may lack
if ((INSTALL)); then
  need=()
  command -v nginx >/dev/null || need+=(nginx-light)
  for p in wrk hey curl pagekite; do command -v $p >/dev/null || need+=($p); done
  command -v ssh >/dev/null || need+=(openssh-client)
  command -v sshd >/dev/null || need+=(openssh-server)
  if ((${#need[@]})); then
    ((EUID == 0)) || die "--install needs root (missing: ${need[*]})"
    log "apt-get install ${need[*]}"
    apt-get update -q >&2 && DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${need[@]}" >&2 \
      || die "apt-get install failed"
  fi
fi
for t in curl wrk hey nginx awk; do command -v $t >/dev/null || die "missing tool: $t (try --install)"; done

# ---------------------------------------------------------------- process bookkeeping
declare -A START_OF=()   # pid -> start time (field 22 of /proc/PID/stat), guards against PID reuse
declare -a ALL_PIDS=() MODE_PIDS=() TUNNEL_ROOTS=()
CUR="" WATCHDOG="" CREATED_RUN_SSHD=0 FINISHED=0 ABORTED=""

proc_field() { # proc_field PID N -> Nth field of /proc/PID/stat (N >= 3; safe for any comm)
  local line rest
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  rest=${line##*) }
  local -a f=($rest)
  printf '%s' "${f[$2-3]:-}"
}
proc_start() { proc_field "$1" 22; }
ours_alive() { # still the process we started, and not yet a zombie
  local p=$1 s
  [[ -n ${START_OF[$p]:-} ]] || return 1
  s=$(proc_start "$p") || return 1
  [[ $s == "${START_OF[$p]}" && $(proc_field "$p" 3) != Z ]]
}
tree_pids() { # given root PIDs, print them plus all their descendants
  local -A in=() ; local p d line rest
  for p in "$@"; do [[ -d /proc/$p ]] && in[$p]=1; done
  local -a pids=() ppids=()
  for d in /proc/[0-9]*; do
    { read -r line <"$d/stat"; } 2>/dev/null || continue
    rest=${line##*) }; rest=${rest#* }
    pids+=("${d#/proc/}"); ppids+=("${rest%% *}")
  done
  local changed=1 i
  while ((changed)); do
    changed=0
    for i in "${!pids[@]}"; do
      if [[ -z ${in[${pids[i]}]:-} && -n ${in[${ppids[i]}]:-} ]]; then in[${pids[i]}]=1; changed=1; fi
    done
  done
  echo "${!in[@]}"
}
start_bg() { # start_bg LOGFILE cmd... ; REPLY=pid
  local logf=$1; shift
  "$@" >"$logf" 2>&1 </dev/null &
  REPLY=$!
  START_OF[$REPLY]=$(proc_start "$REPLY" || echo "?")
  ALL_PIDS+=("$REPLY"); MODE_PIDS+=("$REPLY")
}
stop_pids() { # TERM the given PIDs we started (and their descendants), KILL after 3 s
  local roots=() p all left="" i
  for p in "$@"; do ours_alive "$p" && roots+=("$p"); done
  if ((${#roots[@]})); then
    all=$(tree_pids "${roots[@]}")
    kill -TERM $all 2>/dev/null
    for i in $(seq 30); do
      left=""
      for p in $all; do [[ -d /proc/$p && $(proc_field "$p" 3) != Z ]] && left+=" $p"; done
      [[ -z $left ]] && break
      sleep 0.1
    done
    [[ -n $left ]] && kill -KILL $left 2>/dev/null
  fi
  for p in "$@"; do wait "$p" 2>/dev/null; done
  return 0
}
run_bounded() { # run_bounded SECS OUTFILE cmd... : foreground run that a signal can interrupt
  local secs=$1 outf=$2 rc; shift 2
  timeout -k 2 "$secs" "$@" >"$outf" 2>&1 </dev/null &
  CUR=$!; START_OF[$CUR]=$(proc_start "$CUR" || echo "?")
  wait "$CUR"; rc=$?
  CUR=""
  return $rc
}
stop_all() {
  [[ -n $CUR ]] && stop_pids "$CUR"
  local i
  for ((i=${#ALL_PIDS[@]}-1; i>=0; i--)); do stop_pids "${ALL_PIDS[i]}"; done
  if ((CREATED_RUN_SSHD)); then rmdir "$SSHD_PRIVSEP_DIR" 2>/dev/null; CREATED_RUN_SSHD=0; fi
}

# ---------------------------------------------------------------- small utilities
calc() { awk "BEGIN { printf \"%.6f\", $* }"; }
rand_hex() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
CHOSEN_PORTS=" "
pick_port() { # REPLY = a port that no socket on this machine uses and that we have not handed out
  local used p i
  used=" $(awk 'function hex(s,  i, n) { n = 0; for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789ABCDEF", substr(s, i, 1)) - 1; return n }
    FNR > 1 { split($2, a, ":"); print hex(a[2]) }' /proc/net/tcp /proc/net/tcp6 2>/dev/null | sort -u | tr '\n' ' ') "
  for i in $(seq 500); do
    p=$(( 20000 + (RANDOM * 32768 + RANDOM) % 40000 ))
    [[ $used == *" $p "* || $CHOSEN_PORTS == *" $p "* ]] && continue
    CHOSEN_PORTS+="$p "; REPLY=$p; return 0
  done
  die "no free port found"
}
port_hex() { printf '%04X' "$1"; }
listening() { awk -v h=":$(port_hex "$1")" '$4=="0A" && substr($2, length($2)-4)==h {f=1} END{exit !f}' /proc/net/tcp /proc/net/tcp6 2>/dev/null; }
established() { awk -v h=":$(port_hex "$1")" '$4=="01" && substr($2, length($2)-4)==h {n++} END{print n+0}' /proc/net/tcp /proc/net/tcp6 2>/dev/null; }
wait_listen() { # wait_listen PORT SECS [PID-that-must-stay-alive]
  local i
  for i in $(seq $(( $2 * 10 ))); do
    listening "$1" && return 0
    [[ -n ${3:-} ]] && ! ours_alive "$3" && return 1
    sleep 0.1
  done
  return 1
}
wait_http() { # wait_http URL SECS [HOST] : until a 200 with Host: HOST (default app.localhost)
  local i code
  for i in $(seq $(( $2 * 5 ))); do
    code=$(curl -s -o /dev/null -m 1 -H "Host: ${3:-$HOSTHDR}" -w '%{http_code}' "$1" 2>/dev/null)
    [[ $code == 200 ]] && return 0
    sleep 0.2
  done
  return 1
}
rss_kb() { # summed VmRSS (kB) of the given PIDs and their descendants
  local p k v rest sum=0
  for p in $(tree_pids "$@"); do
    while read -r k v rest; do [[ $k == VmRSS: ]] && { sum=$((sum + v)); break; }; done <"/proc/$p/status" 2>/dev/null
  done
  echo "$sum"
}

CLK_TCK=$(getconf CLK_TCK 2>/dev/null || echo 100)
cpu_ticks() { # CPU ticks (user + system, own + reaped children) of the given PIDs and descendants
  local p line rest sum=0
  local -a st
  for p in $(tree_pids "$@"); do
    { read -r line <"/proc/$p/stat"; } 2>/dev/null || continue
    rest=${line##*) }; read -r -a st <<<"$rest"
    sum=$(( sum + st[11] + st[12] + st[13] + st[14] ))   # fields 14-17: utime stime cutime cstime
  done
  echo "$sum"
}
thread_ticks() { # "TID TICKS" (user + system) for every thread of the given PIDs and descendants
  local p t line rest
  local -a st
  for p in $(tree_pids "$@"); do
    for t in /proc/"$p"/task/*; do
      { read -r line <"$t/stat"; } 2>/dev/null || continue
      rest=${line##*) }; read -r -a st <<<"$rest"
      echo "${t##*/} $(( st[11] + st[12] ))"
    done
  done
}
busiest_share() { # busiest_share BEFORE AFTER SECONDS -> % of one CPU the busiest thread used between
  awk -v secs="$3" -v hz="$CLK_TCK" 'NR == FNR { a[$1] = $2; next }
    { d = $2 - a[$1]; if (d > m) m = d }
    END { if (secs > 0) printf "%.0f", 100 * m / hz / secs; else print "-" }' <(echo "$1") <(echo "$2")
}
machine_ticks() { # "steal total": the whole machine's CPU ticks from /proc/stat
  awk '/^cpu / { t = 0; for (i = 2; i <= 9; i++) t += $i; print $9, t; exit }' /proc/stat
}
steal_share() { # steal_share "STEAL0 TOTAL0" "STEAL1 TOTAL1" -> % of the machine's CPU time the host took
  local a b; read -r -a a <<<"$1"; read -r -a b <<<"$2"
  awk -v s="$(( b[0] - a[0] ))" -v t="$(( b[1] - a[1] ))" 'BEGIN { if (t > 0) printf "%.1f", 100 * s / t; else print "-" }'
}
cpu_per_10k() { # cpu_per_10k TICKS REQUESTS -> CPU seconds per 10 000 requests
  awk -v t="$1" -v n="$2" -v hz="$CLK_TCK" 'BEGIN { if (n > 0) printf "%.3f", t / hz / (n / 10000) }'
}

# ---------------------------------------------------------------- results
declare -A R=()
declare -a RAN=() SKIPPED=() NOTES=() SESS_RAN=() SESS_HOSTS=()
METRICS=(
  "s_rps|small ${SMALL_BYTES} B, wrk -c${SMALL_CONNS}: 2xx req/s|hi"
  "s_p50|small, wrk -c${SMALL_CONNS}: p50 ms|lo"
  "s_p99|small, wrk -c${SMALL_CONNS}: p99 ms|lo"
  "s_err|small, wrk -c${SMALL_CONNS}: errors|cnt"
  "s_cpu|small: tunnel CPU s (user+sys) per 10k req|cpu"
  "s_busy|small: busiest tunnel thread, % of one CPU|cnt"
  "s_steal|small: CPU time the host took (steal), %|cnt"
  "o_rps|one connection, wrk -c1: 2xx req/s|hi"
  "o_p50|one connection: p50 ms|lo"
  "o_p99|one connection: p99 ms|lo"
  "h_rps|fixed rate ~${RATE}/s, hey -c${HEY_W}: req/s|cnt"
  "h_p50|fixed rate: p50 ms|lo"
  "h_p99|fixed rate: p99 ms|lo"
  "h_err|fixed rate: errors|cnt"
  "b_mbs|bulk ${LARGE_MIB} MiB, curl: MB/s (best of ${BULK_RUNS})|hi"
  "c_rps|${CONNS} conns, wrk -c${CONNS}: 2xx req/s|hi"
  "c_p99|${CONNS} conns: p99 ms|lo"
  "c_err|${CONNS} conns: errors (conn/read/write/timeout/non-2xx)|cnt"
  "c_est|${CONNS} conns: peak established at public port|cnt"
  "c_steal|${CONNS} conns: CPU time the host took (steal), %|cnt"
  "m_idle|tunnel RSS idle, MiB|mem"
  "m_load|tunnel RSS peak under ${CONNS} conns, MiB|mem"
  "m_conn|tunnel RSS per connection, KiB|mem"
  "m_conn_pre|tunnel RSS per connection, from just before the ${CONNS}-conn phase, KiB|mem"
)
LABEL_direct="direct" LABEL_hop="nginx hop" LABEL_ssh="ssh -R" LABEL_pagekite="pagekite" LABEL_zolmer="zolmer"

fmt() { # number -> short text
  awk -v v="$1" 'BEGIN {
    if (v == "" || v == "-") { print "-"; exit }
    if (v ~ /^-?[0-9]+$/) { print v; exit }
    if (v !~ /^-?[0-9.]+(e[-+]?[0-9]+)?$/) { print v; exit }
    a = (v < 0) ? -v : v
    if (a >= 100) printf "%.0f\n", v; else if (a >= 10) printf "%.1f\n", v; else printf "%.2f\n", v }'
}
cell() { # cell MODE KEY KIND
  local v=${R[$1.$2]:-} d=${R[direct.$2]:-}
  local s h=${R[hop.$2]:-}; s=$(fmt "$v")
  if [[ $3 == hi || $3 == lo ]] && [[ $1 != direct && $v =~ ^[0-9.]+$ && $d =~ ^[0-9.]+$ ]]; then
    s+=$(awk -v v="$v" -v d="$d" 'BEGIN { if (d > 0) printf " (%.2fx)", v / d }')
  elif [[ $3 == cpu && $1 != hop && $v =~ ^[0-9.]+$ && $h =~ ^[0-9.]+$ ]]; then
    s+=$(awk -v v="$v" -v h="$h" 'BEGIN { if (h > 0) printf " (%.2fx hop)", v / h }')
  fi
  printf '%s' "$s"
}
versions() {
  local v=()
  v+=("nginx $(nginx -v 2>&1 | sed 's/.*nginx\///')")
  v+=("$(wrk -v 2>&1 | head -1 | awk '{print $1, $2}')")
  command -v dpkg-query >/dev/null && v+=("hey $(dpkg-query -W -f='${Version}' hey 2>/dev/null)")
  [[ " ${RAN[*]} " == *" ssh "* ]] && v+=("$(ssh -V 2>&1 | awk '{print $1}' | tr -d ,)")
  [[ -n ${R[pagekite.version]:-} ]] && v+=("pagekite ${R[pagekite.version]}")
  [[ -n ${R[zolmer.version]:-${R[sessions.version]:-}} ]] && v+=("zolmer ${R[zolmer.version]:-${R[sessions.version]}}")
  local IFS=';'; echo "${v[*]}" | sed 's/;/, /g'
}
write_table() {
  local m row key label kind line
  {
    echo "# tunnelbench $(date -u +%Y-%m-%dT%H:%MZ)"
    echo
    echo "nproc $(nproc), $(uname -sr), $(awk '/MemTotal/{printf "%.0f GiB RAM", $2/1048576}' /proc/meminfo); $(versions)."
    echo "Phases ${DUR}s each; wrk -t${WRK_THREADS}; origin nginx with ${NGINX_WORKERS} workers; client, tunnel and origin share the machine."
    [[ -n $ABORTED ]] && echo && echo "**INCOMPLETE: $ABORTED**"
    if ((${#RAN[@]})); then
      echo
      line="| metric |"; for m in "${RAN[@]}"; do local lv="LABEL_$m"; line+=" ${!lv} |"; done; echo "$line"
      line="|---|"; for m in "${RAN[@]}"; do line+="---:|"; done; echo "$line"
      for row in "${METRICS[@]}"; do
        IFS='|' read -r key label kind <<<"$row"
        line="| $label |"
        for m in "${RAN[@]}"; do line+=" $(cell "$m" "$key" "$kind") |"; done
        echo "$line"
      done
      echo
      echo "(N.NNx) = value / direct: above 1 is better for req/s and MB/s, worse for latency."
      echo "(N.NNx hop) = value / nginx hop. Tunnel CPU = utime + stime (+ reaped children) from"
      echo "/proc/PID/stat of the tunnel's processes over the small phase, per 10 000 2xx responses."
      echo "Busiest tunnel thread = the most CPU one thread of those processes used over the phase:"
      echo "near 100, that thread is the tunnel's limit however idle the others are."
      echo "Tunnel RSS = VmRSS summed over the tunnel's processes and their children (nginx master +"
      echo "workers, sshd+ssh, front-end+back-end, relay+agent); neither counts the origin or the client;"
      echo "per connection = (peak - idle) / ${CONNS}, idle being the RSS before the first phase; the row"
      echo "from just before the phase subtracts the RSS the earlier phases left instead (their warm-up"
      echo "is no connection's). hey reports 0.1 ms steps. Steal = the share of the"
      echo "machine's CPU time (/proc/stat) that a virtual machine's host gave to others during the phase:"
      echo "when it is high, every figure of that phase is slower than the code."
      hop_summary
    fi
    ((${#SESS_RAN[@]})) && sessions_table
    for line in "${SKIPPED[@]}"; do echo "- skipped $line"; done
    for line in "${NOTES[@]}"; do echo "- note: $line"; done
  } >"$OUT.tmp"
  mv "$OUT.tmp" "$OUT"
  cat "$OUT"
}

hop_summary() { # each tunnel's small-request req/s over the one-hop proxy's (CPU has its own column)
  local m v h lv out=()
  [[ ${R[hop.s_rps]:-} =~ ^[0-9.]+$ ]] || return 0
  for m in "${RAN[@]}"; do
    [[ $m == direct || $m == hop ]] && continue
    v=${R[$m.s_rps]:-}; h=${R[hop.s_rps]}
    [[ $v =~ ^[0-9.]+$ ]] || continue
    lv="LABEL_$m"
    out+=("${!lv} $(awk -v v="$v" -v h="$h" 'BEGIN { if (h > 0) printf "%.2fx", v / h }')")
  done
  ((${#out[@]})) || return 0
  local IFS=';'; echo "Small req/s / nginx hop's: ${out[*]}." | sed 's/;/, /g'
}
sessions_table() {
  local n base=${SESS_RAN[0]} last=${SESS_RAN[-1]}
  echo
  echo "## One relay, many agent sessions (zolmer)"
  echo
  echo "| agents (sessions) | routes | small, wrk -c${SMALL_CONNS}: 2xx req/s | p50 ms | p99 ms | errors (conn/read/write/timeout/non-2xx) | relay+agents CPU s per 10k req | of which relay | steal % |"
  echo "|---:|---:|---:|---:|---:|---|---:|---:|---:|"
  for n in "${SESS_RAN[@]}"; do
    echo "| $n | ${R[sess.$n.routes]} | $(fmt "${R[sess.$n.rps]}") | $(fmt "${R[sess.$n.p50]}") | $(fmt "${R[sess.$n.p99]}") | ${R[sess.$n.err]} | $(fmt "${R[sess.$n.cpu]}") | $(fmt "${R[sess.$n.rcpu]}") | ${R[sess.$n.steal]:-} |"
  done
  echo
  if ((${#SESS_RAN[@]} > 1)); then
    echo "$last sessions / 1 session: $(awk -v a="${R[sess.$last.rps]}" -v b="${R[sess.$base.rps]}" \
      'BEGIN { if (b > 0) printf "%.2fx", a / b }') req/s. One relay process throughout; every route"
  else
    echo "Only the one-session phase ran. Every route"
  fi
  echo "points at the same origin; each wrk request takes the next host name in turn, so every"
  echo "connection spreads over every route of the phase."
}

finish() {
  ((FINISHED)) && return
  FINISHED=1
  stop_all
  ((${#RAN[@]} + ${#SESS_RAN[@]} + ${#SKIPPED[@]} + ${#NOTES[@]})) && write_table
  if [[ -n $WORK && -d $WORK ]]; then
    if ((KEEP)); then log "kept scratch dir $WORK"; else rm -rf -- "$WORK"; fi
  fi
}
on_signal() { ABORTED="stopped by $1 (time limit ${MAX_TIME}s or user)"; log "$ABORTED"; finish; exit 130; }
trap 'on_signal TERM' TERM
trap 'on_signal INT' INT
trap finish EXIT

# ---------------------------------------------------------------- setup
hard=$(ulimit -Hn); [[ $hard == unlimited ]] && hard=1048576
ulimit -n $(( hard < 65536 ? hard : 65536 )) 2>/dev/null
NOFILE=$(ulimit -n)
(( NOFILE >= CONNS * 2 + 256 )) || NOTES+=("open-file limit $NOFILE is low for $CONNS connections")

if [[ -z $WORK ]]; then WORK=$(mktemp -d "${TMPDIR:-/tmp}/tunnelbench.XXXXXX") || die "mktemp failed"
else mkdir -p "$WORK" || die "cannot create $WORK"; fi
chmod 755 "$WORK"     # nginx workers may run as another user; the tree must be readable
mkdir -p "$WORK/www" "$WORK/nginx/tmp" "$WORK/raw"
LARGE_BYTES=$(( LARGE_MIB * 1048576 ))
head -c "$SMALL_BYTES" /dev/urandom >"$WORK/www/small.bin"
log "generating ${LARGE_MIB} MiB of random data (random, so no tunnel can compress it away)"
head -c "$LARGE_BYTES" /dev/urandom >"$WORK/www/large.bin" || die "cannot write large file"
chmod -R a+rX "$WORK/www"

( sleep "$MAX_TIME" && kill -TERM $$ ) >/dev/null 2>&1 </dev/null &
WATCHDOG=$!; START_OF[$WATCHDOG]=$(proc_start "$WATCHDOG"); ALL_PIDS+=("$WATCHDOG")

pick_port; ORIGIN_PORT=$REPLY
cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes $NGINX_WORKERS;
worker_rlimit_nofile $NOFILE;
daemon off;
master_process on;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections $(( NOFILE > 16484 ? 16384 : NOFILE - 100 )); multi_accept on; }
http {
  access_log off;
  server_tokens off;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  open_file_cache max=16 inactive=120s;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$ORIGIN_PORT backlog=4096 default_server;
    server_name _;
    root $WORK/www;
    location / { }
  }
}
EOF
MODE_PIDS=()
start_bg "$WORK/nginx/stdout.log" nginx -e "$WORK/nginx/error.log" -p "$WORK/nginx/" -c "$WORK/nginx/nginx.conf"
NGINX_PID=$REPLY
wait_listen "$ORIGIN_PORT" 10 "$NGINX_PID" && wait_http "http://127.0.0.1:$ORIGIN_PORT/small.bin" 5 \
  || { cat "$WORK/nginx/error.log" "$WORK/nginx/stdout.log" >&2; die "origin nginx did not start"; }
log "origin nginx on 127.0.0.1:$ORIGIN_PORT (pid $NGINX_PID)"

# ---------------------------------------------------------------- modes
# Each start_MODE sets URL (the public base URL), TUNNEL_ROOTS (PIDs whose trees are the tunnel)
# and returns non-zero on failure. Logs live under $WORK/MODE/.
mode_unavailable() { # prints a reason and succeeds when the mode cannot run here
  case $1 in
    direct|hop) return 1 ;;
    ssh) for t in ssh ssh-keygen; do command -v $t >/dev/null || { echo "($t not installed)"; return 0; }; done
         [[ -x ${SSHD_BIN:-$(command -v sshd || echo /usr/sbin/sshd)} ]] || { echo "(sshd not installed)"; return 0; }
         return 1 ;;
    pagekite) command -v pagekite >/dev/null || { echo "(pagekite not installed)"; return 0; }; return 1 ;;
    zolmer|sessions) [[ -n ${ZOLMER_BIN:-} ]] || { echo "(ZOLMER_BIN not set)"; return 0; }
            [[ -x $ZOLMER_BIN ]] || { echo "(ZOLMER_BIN=$ZOLMER_BIN is not executable)"; return 0; }
            return 1 ;;
  esac
}

start_direct() { URL="http://127.0.0.1:$ORIGIN_PORT"; PUB=$ORIGIN_PORT; TUNNEL_ROOTS=(); }

start_hop() { # a second nginx as reverse proxy, reusing idle upstream connections to the origin
  local d=$WORK/hop
  mkdir -p "$d/tmp"; chmod 755 "$d"
  pick_port; PUB=$REPLY
  # keepalive: idle upstream connections each worker keeps; sized so that no phase has to close
  # and reopen origin connections between requests. Responses stream through memory buffers and
  # never spill to a temp file, as a tunnel streams them.
  cat >"$d/nginx.conf" <<EOF
worker_processes $NGINX_WORKERS;
worker_rlimit_nofile $NOFILE;
daemon off;
master_process on;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections $(( NOFILE > 16484 ? 16384 : NOFILE - 100 )); multi_accept on; }
http {
  access_log off;
  server_tokens off;
  tcp_nodelay on;
  keepalive_timeout 120s;
  keepalive_requests 100000000;
  client_body_temp_path $d/tmp/body;
  proxy_temp_path $d/tmp/proxy;
  fastcgi_temp_path $d/tmp/fastcgi;
  uwsgi_temp_path $d/tmp/uwsgi;
  scgi_temp_path $d/tmp/scgi;
  upstream origin {
    server 127.0.0.1:$ORIGIN_PORT;
    keepalive $(( CONNS > 64 ? CONNS : 64 ));
    keepalive_requests 100000000;
    keepalive_timeout 120s;
  }
  server {
    listen 127.0.0.1:$PUB backlog=4096 default_server;
    server_name _;
    location / {
      proxy_pass http://origin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host \$host;
      proxy_buffering on;
      proxy_buffer_size 16k;
      proxy_buffers 8 64k;
      proxy_busy_buffers_size 128k;
      proxy_max_temp_file_size 0;
    }
  }
}
EOF
  start_bg "$d/stdout.log" nginx -e "$d/error.log" -p "$d/" -c "$d/nginx.conf"
  TUNNEL_ROOTS=("$REPLY")
  wait_listen "$PUB" 10 "$REPLY" || return 1
  URL="http://127.0.0.1:$PUB"
  wait_http "$URL/small.bin" 5
}

ensure_privsep_dir() { # sshd run as root insists on its (compiled-in) privilege-separation dir
  ((EUID == 0)) || return 0
  [[ -d $SSHD_PRIVSEP_DIR ]] && return 0
  mkdir -m 0755 "$SSHD_PRIVSEP_DIR" && CREATED_RUN_SSHD=1   # removed again on exit
}
start_ssh() {
  local d=$WORK/ssh sp sshd_bin
  sshd_bin=${SSHD_BIN:-$(command -v sshd || echo /usr/sbin/sshd)}
  mkdir -p "$d"; chmod 700 "$d"
  ssh-keygen -q -t ed25519 -N '' -C tunnelbench-host -f "$d/host_key" || return 1
  ssh-keygen -q -t ed25519 -N '' -C tunnelbench-client -f "$d/client_key" || return 1
  cp "$d/client_key.pub" "$d/authorized_keys"
  pick_port; sp=$REPLY; pick_port; PUB=$REPLY
  cat >"$d/sshd_config" <<EOF
Port $sp
ListenAddress 127.0.0.1
HostKey $d/host_key
PidFile none
AuthorizedKeysFile $d/authorized_keys
AuthenticationMethods publickey
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PermitRootLogin prohibit-password
AllowTcpForwarding remote
AllowAgentForwarding no
X11Forwarding no
PermitTTY no
GatewayPorts no
UseDNS no
PrintMotd no
LogLevel INFO
EOF
  ensure_privsep_dir || { echo "cannot create $SSHD_PRIVSEP_DIR" >"$d/error"; return 1; }
  start_bg "$d/sshd.log" "$sshd_bin" -D -e -f "$d/sshd_config"; TUNNEL_ROOTS=("$REPLY")
  wait_listen "$sp" 10 "$REPLY" || return 1
  local cipher=(); [[ -n ${SSH_CIPHER:-} ]] && cipher=(-c "$SSH_CIPHER")
  start_bg "$d/ssh.log" ssh -F /dev/null -N -T "${cipher[@]}" -i "$d/client_key" \
    -o IdentitiesOnly=yes -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o ExitOnForwardFailure=yes -o LogLevel=ERROR -p "$sp" -l "$(id -un)" \
    -R "127.0.0.1:$PUB:127.0.0.1:$ORIGIN_PORT" 127.0.0.1
  TUNNEL_ROOTS+=("$REPLY")
  URL="http://127.0.0.1:$PUB"
  wait_http "$URL/small.bin" 15
}

start_pagekite() {
  local d=$WORK/pagekite secret
  mkdir -p "$d/home"; chmod 700 "$d"
  secret=$(rand_hex 12)
  pick_port; PUB=$REPLY
  # --clean: no ~/.pagekite.rc and no pagekite.net defaults; HOME is private too.
  start_bg "$d/fe.out" env HOME="$d/home" pagekite --clean --nullui --nocrashreport \
    --isfrontend --host=127.0.0.1 --ports="$PUB" --protos=http \
    --domain="http:$HOSTHDR:$secret" --logfile="$d/fe.log"
  TUNNEL_ROOTS=("$REPLY")
  wait_listen "$PUB" 15 "$REPLY" || return 1
  start_bg "$d/be.out" env HOME="$d/home" pagekite --clean --nullui --nocrashreport \
    --frontend="127.0.0.1:$PUB" --service_on="http:$HOSTHDR:127.0.0.1:$ORIGIN_PORT:$secret" \
    --logfile="$d/be.log"
  TUNNEL_ROOTS+=("$REPLY")
  URL="http://127.0.0.1:$PUB"
  wait_http "$URL/small.bin" 20 || return 1
  R[pagekite.version]=$(grep -o 'version=[^;]*' "$d/fe.log" | head -1 | cut -d= -f2)
}

start_zolmer() {
  local d=$WORK/zolmer tok ctl adm
  mkdir -p "$d"; chmod 700 "$d"
  tok=$(rand_hex 16)
  pick_port; PUB=$REPLY; pick_port; ctl=$REPLY; pick_port; adm=$REPLY
  # shellcheck disable=SC2086  # extra args are meant to be word-split
  start_bg "$d/relay.log" "$ZOLMER_BIN" relay -token "$tok" -domain "$DOMAIN" \
    -public "127.0.0.1:$PUB" -control "127.0.0.1:$ctl" -admin "127.0.0.1:$adm" ${ZOLMER_RELAY_ARGS:-}
  TUNNEL_ROOTS=("$REPLY")
  wait_listen "$ctl" 10 "$REPLY" || return 1
  # shellcheck disable=SC2086
  start_bg "$d/agent.log" "$ZOLMER_BIN" agent -relay "127.0.0.1:$ctl" -token "$tok" \
    -route "$ROUTE=$ORIGIN_PORT" ${ZOLMER_AGENT_ARGS:-}
  TUNNEL_ROOTS+=("$REPLY")
  URL="http://127.0.0.1:$PUB"
  wait_http "$URL/small.bin" 15 || return 1
  R[zolmer.version]=$("$ZOLMER_BIN" version 2>/dev/null | head -1 | cut -c1-40)
}

# ---------------------------------------------------------------- phases
run_wrk() { # run_wrk MODE TAG CONNS URL [SCRIPT]; sets W_RPS W_OK W_P50 W_P99 W_ERR W_ERRS
  local f=$WORK/raw/$1-$2.txt
  W_RPS="" W_OK="" W_P50="" W_P99="" W_ERR="" W_ERRS=""
  run_bounded $((DUR + 20)) "$f" wrk -t"${W_THREADS:-$WRK_THREADS}" -c"$3" -d"${DUR}s" --latency \
    -s "${5:-$HERE/report.lua}" -H "Host: $HOSTHDR" "$4"
  # the TBRESULT line: KEY=integer words, parsed once without forking per key
  local line kv; local -a kvs; local -A tb=()
  line=$(grep -m1 '^TBRESULT' "$f") || { NOTES+=("$1 $2: wrk gave no result ($(tail -1 "$f" | cut -c1-80))"); return 1; }
  read -r -a kvs <<<"$line"
  for kv in "${kvs[@]:1}"; do tb[${kv%%=*}]=${kv#*=}; done
  W_OK=$(( tb[requests] - tb[status] ))   # only 2xx/3xx responses count
  read -r W_RPS W_P50 W_P99 < <(awk -v n="$W_OK" -v d="${tb[duration_us]}" -v p50="${tb[p50_us]}" \
    -v p99="${tb[p99_us]}" 'BEGIN { printf "%.6f %.6f %.6f\n", n / (d / 1000000), p50 / 1000, p99 / 1000 }')
  W_ERR=$(( tb[connect] + tb[read] + tb[write] + tb[status] + tb[timeout] ))
  W_ERRS="${tb[connect]}/${tb[read]}/${tb[write]}/${tb[timeout]}/${tb[status]}"
}
phase_small() {
  local t0 t1 m0 th0 start
  log "$1: wrk -c$SMALL_CONNS ${DUR}s on the ${SMALL_BYTES}-byte file"
  ((${#TUNNEL_ROOTS[@]})) && t0=$(cpu_ticks "${TUNNEL_ROOTS[@]}") th0=$(thread_ticks "${TUNNEL_ROOTS[@]}")
  m0=$(machine_ticks) start=$EPOCHREALTIME
  run_wrk "$1" small "$SMALL_CONNS" "$URL/small.bin" || return
  R[$1.s_steal]=$(steal_share "$m0" "$(machine_ticks)")
  R[$1.s_rps]=$W_RPS R[$1.s_p50]=$W_P50 R[$1.s_p99]=$W_P99 R[$1.s_err]=$W_ERR
  if ((${#TUNNEL_ROOTS[@]})); then
    t1=$(cpu_ticks "${TUNNEL_ROOTS[@]}")
    R[$1.s_cpu]=$(cpu_per_10k $((t1 - t0)) "$W_OK")
    R[$1.s_busy]=$(busiest_share "$th0" "$(thread_ticks "${TUNNEL_ROOTS[@]}")" \
      "$(calc "$EPOCHREALTIME - $start")")
  else
    R[$1.s_cpu]="n/a" R[$1.s_busy]="n/a"
  fi
}
phase_one() { # one client sending its requests back to back: the latency one user sees
  log "$1: wrk -c1 ${DUR}s on the ${SMALL_BYTES}-byte file"
  W_THREADS=1 run_wrk "$1" one 1 "$URL/small.bin" || return
  R[$1.o_rps]=$W_RPS R[$1.o_p50]=$W_P50 R[$1.o_p99]=$W_P99
}
phase_rate() {
  local f=$WORK/raw/$1-hey.txt q
  q=$(calc "$RATE / $HEY_W")
  log "$1: hey -z ${DUR}s -c $HEY_W -q $q (~$RATE req/s)"
  run_bounded $((DUR + 20)) "$f" hey -z "${DUR}s" -c "$HEY_W" -q "$q" -host "$HOSTHDR" "$URL/small.bin"
  grep -q 'Requests/sec' "$f" || { NOTES+=("$1: hey gave no result ($(tail -1 "$f" | cut -c1-80))"); return; }
  R[$1.h_rps]=$(awk '/Requests\/sec:/ {print $2; exit}' "$f")
  R[$1.h_p50]=$(awk '$1=="50%" && $2=="in" {print $3 * 1000; exit}' "$f")
  R[$1.h_p99]=$(awk '$1=="99%" && $2=="in" {print $3 * 1000; exit}' "$f")
  R[$1.h_err]=$(awk '
    /^Status code distribution:/ {sec="s"; next}
    /^Error distribution:/ {sec="e"; next}
    /^[^ \t]/ {sec=""}
    sec=="s" && $1 ~ /^\[[0-9]+\]$/ { if ($1 !~ /^\[2/) n += $2 }
    sec=="e" && match($0, /\[[0-9]+\]/) { n += substr($0, RSTART+1, RLENGTH-2) }
    END {print n+0}' "$f")
}
phase_bulk() {
  local i code size t rc best="" partial="" t0 f=$WORK/raw/$1-bulk.txt
  log "$1: curl the ${LARGE_MIB} MiB file, best of $BULK_RUNS (each capped at ${BULK_TIMEOUT}s)"
  t0=$SECONDS
  : >"$f"
  for i in $(seq "$BULK_RUNS"); do
    run_bounded $((BULK_TIMEOUT + 5)) "$f.$i" curl -s -o /dev/null -m "$BULK_TIMEOUT" -H "Host: $HOSTHDR" \
      -w '%{http_code} %{size_download} %{time_total}\n' "$URL/large.bin"
    rc=$?
    cat "$f.$i" >>"$f"
    code="" size=0 t=0
    read -r code size t <"$f.$i"
    if [[ $code == 200 && $size == "$LARGE_BYTES" ]]; then
      best=$(awk -v b="$best" -v s="$size" -v t="$t" 'BEGIN { v = s / t / 1e6; print (b == "" || v > b) ? v : b }')
    elif [[ $code == 200 && $size -gt 0 ]]; then   # cut off by the time cap: rate over what arrived
      partial=$(awk -v b="$partial" -v s="$size" -v t="$t" 'BEGIN { v = s / t / 1e6; print (b == "" || v > b) ? v : b }')
      NOTES+=("$1 bulk run $i: cut at ${t}s (curl rc $rc) after $size of $LARGE_BYTES bytes")
    else
      NOTES+=("$1 bulk run $i failed: http ${code:-?}, ${size:-0} bytes in ${t:-?}s (curl rc $rc)")
    fi
    if (( SECONDS - t0 >= BULK_TIMEOUT && i < BULK_RUNS )); then
      NOTES+=("$1 bulk: stopped after $i of $BULK_RUNS runs (phase over ${BULK_TIMEOUT}s)"); break
    fi
  done
  if [[ -n $best ]]; then R[$1.b_mbs]=$best
  elif [[ -n $partial ]]; then R[$1.b_mbs]="~$(fmt "$partial") (partial)"
  else R[$1.b_mbs]=failed; fi
}
phase_conc() {
  local f=$WORK/raw/$1-mem.txt idle=${R[$1.idle_kb]:-} sampler
  log "$1: wrk -c$CONNS ${DUR}s, sampling tunnel RSS"
  ( while :; do
      if ((${#TUNNEL_ROOTS[@]})); then echo "$(rss_kb "${TUNNEL_ROOTS[@]}") $(established "$PUB")"
      else echo "0 $(established "$PUB")"; fi
      sleep 0.5
    done ) >"$f" 2>/dev/null </dev/null &
  sampler=$!; START_OF[$sampler]=$(proc_start "$sampler"); ALL_PIDS+=("$sampler")
  # what the earlier phases left the processes holding, apart from what this one adds
  local pre=""; ((${#TUNNEL_ROOTS[@]})) && pre=$(rss_kb "${TUNNEL_ROOTS[@]}")
  local m0; m0=$(machine_ticks)
  run_wrk "$1" conc "$CONNS" "$URL/small.bin"
  R[$1.c_steal]=$(steal_share "$m0" "$(machine_ticks)")
  stop_pids "$sampler"
  if [[ -n $W_RPS ]]; then
    R[$1.c_rps]=$W_RPS R[$1.c_p99]=$W_P99 R[$1.c_err]="$W_ERR ($W_ERRS)"
  fi
  R[$1.c_est]=$(awk '$2 > m {m = $2} END {print m+0}' "$f")
  if ((${#TUNNEL_ROOTS[@]})) && [[ -n $idle ]]; then
    local peak; peak=$(awk '$1 > m {m = $1} END {print m+0}' "$f")
    R[$1.m_load]=$(calc "$peak / 1024")
    R[$1.m_conn]=$(calc "($peak - $idle) / $CONNS")
    [[ -n $pre ]] && R[$1.m_conn_pre]=$(calc "($peak - $pre) / $CONNS")
  fi
}

run_mode() {
  local m=$1 reason
  if reason=$(mode_unavailable "$m"); then SKIPPED+=("$m $reason"); log "skip $m $reason"; return; fi
  MODE_PIDS=(); TUNNEL_ROOTS=(); URL="" PUB=""
  log "$m: starting"
  if ! start_"$m"; then
    SKIPPED+=("$m (failed to start; rerun with -k and see $m/ in the scratch dir)")
    log "$m: failed to start"; tail -n 5 "$WORK/$m"/* 2>/dev/null >&2
    stop_pids "${MODE_PIDS[@]}"; return
  fi
  RAN+=("$m")
  sleep 1
  if ((${#TUNNEL_ROOTS[@]})); then
    R[$m.idle_kb]=$(rss_kb "${TUNNEL_ROOTS[@]}")
    R[$m.m_idle]=$(calc "${R[$m.idle_kb]} / 1024")
  else
    R[$m.m_idle]="n/a" R[$m.m_load]="n/a" R[$m.m_conn]="n/a" R[$m.m_conn_pre]="n/a"
  fi
  local ph
  for ph in small one rate bulk conc; do
    # a tunnel that fell over in one phase gets up to 10 s to answer again before the next
    wait_http "$URL/small.bin" 10 || NOTES+=("$m: not answering 200 before phase $ph")
    phase_$ph "$m"
  done
  ((${#TUNNEL_ROOTS[@]})) && ! ours_alive "${TUNNEL_ROOTS[-1]}" && NOTES+=("$m: a tunnel process died during the run")
  log "$m: stopping"
  stop_pids "${MODE_PIDS[@]}"
  if [[ $m == pagekite ]]; then
    local n; n=$(cat "$WORK/pagekite/"*.log 2>/dev/null | grep -a -c '^Crashed')
    ((n > 0)) && NOTES+=("pagekite crashed $n time(s) and restarted itself ($(grep -a -h '^Error: ' "$WORK/pagekite/"*.log | sort -u | head -2 | paste -sd ';' -))")
  fi
}

# ---------------------------------------------------------------- one relay, many sessions
# Agent I of the sessions mode publishes routes sIIr1..sIIr4, all to the origin; SESS_HOSTS
# collects their host names. The relay and every agent are the tunnel's processes.
start_session_agent() { # start_session_agent I CTL TOKEN
  local id r args=()
  id=$(printf 's%02d' "$1")
  for ((r = 1; r <= ROUTES_PER_SESSION; r++)); do
    args+=(-route "${id}r$r=$ORIGIN_PORT"); SESS_HOSTS+=("${id}r$r.$DOMAIN")
  done
  # shellcheck disable=SC2086
  start_bg "$WORK/sessions/agent-$id.log" "$ZOLMER_BIN" agent -relay "127.0.0.1:$2" -token "$3" \
    "${args[@]}" ${ZOLMER_AGENT_ARGS:-}
  TUNNEL_ROOTS+=("$REPLY")
}
wait_hosts() { # wait_hosts SECS HOST... : until every host answers 200 through the relay
  local deadline=$((SECONDS + $1)) h i; shift
  local -a pending=("$@") left args codes
  while :; do   # one curl per round, one transfer per host still pending
    args=()
    for h in "${pending[@]}"; do
      ((${#args[@]})) && args+=(--next)
      args+=(-s -o /dev/null -m 1 -w '%{http_code}\n' -H "Host: $h" "$URL/small.bin")
    done
    mapfile -t codes < <(curl "${args[@]}" 2>/dev/null)
    left=()
    for i in "${!pending[@]}"; do [[ ${codes[i]:-} == 200 ]] || left+=("${pending[i]}"); done
    ((${#left[@]})) || return 0
    pending=("${left[@]}")
    if ((SECONDS >= deadline)); then log "sessions: not answering: ${pending[*]}"; return 1; fi
    sleep 0.2
  done
}
phase_sessions() { # phase_sessions N HOST... : wrk -c$SMALL_CONNS rotating over the hosts
  local n=$1 t0 t1 r0 r1 m0; shift
  log "sessions: $n agent(s), $# routes: wrk -c$SMALL_CONNS ${DUR}s rotating over the host names"
  t0=$(cpu_ticks "${TUNNEL_ROOTS[@]}") r0=$(cpu_ticks "${TUNNEL_ROOTS[0]}") m0=$(machine_ticks)
  export TB_HOSTS="$*"
  run_wrk sessions "$n" "$SMALL_CONNS" "$URL/small.bin" "$WORK/sessions/wrk.lua"
  unset TB_HOSTS
  t1=$(cpu_ticks "${TUNNEL_ROOTS[@]}") r1=$(cpu_ticks "${TUNNEL_ROOTS[0]}")
  R[sess.$n.steal]=$(steal_share "$m0" "$(machine_ticks)")
  [[ -n $W_RPS ]] || return 1
  SESS_RAN+=("$n")
  R[sess.$n.routes]=$# R[sess.$n.rps]=$W_RPS R[sess.$n.p50]=$W_P50 R[sess.$n.p99]=$W_P99
  R[sess.$n.err]="$W_ERR ($W_ERRS)" R[sess.$n.cpu]=$(cpu_per_10k $((t1 - t0)) "$W_OK")
  R[sess.$n.rcpu]=$(cpu_per_10k $((r1 - r0)) "$W_OK")
}
run_sessions() {
  local reason d=$WORK/sessions tok ctl adm i p
  if reason=$(mode_unavailable sessions); then SKIPPED+=("sessions $reason"); log "skip sessions $reason"; return; fi
  MODE_PIDS=(); TUNNEL_ROOTS=(); SESS_HOSTS=()
  log "sessions: starting one relay"
  mkdir -p "$d"; chmod 700 "$d"
  cat "$HERE/report.lua" "$HERE/hosts.lua" >"$d/wrk.lua"
  tok=$(rand_hex 16)
  pick_port; PUB=$REPLY; pick_port; ctl=$REPLY; pick_port; adm=$REPLY
  # shellcheck disable=SC2086
  start_bg "$d/relay.log" "$ZOLMER_BIN" relay -token "$tok" -domain "$DOMAIN" \
    -public "127.0.0.1:$PUB" -control "127.0.0.1:$ctl" -admin "127.0.0.1:$adm" ${ZOLMER_RELAY_ARGS:-}
  TUNNEL_ROOTS=("$REPLY")
  URL="http://127.0.0.1:$PUB"
  R[sessions.version]=$("$ZOLMER_BIN" version 2>/dev/null | head -1 | cut -c1-40)
  if wait_listen "$ctl" 10 "$REPLY"; then
    start_session_agent 1 "$ctl" "$tok"
    if wait_hosts 15 "${SESS_HOSTS[@]}"; then
      sleep 1
      phase_sessions 1 "${SESS_HOSTS[@]}" || NOTES+=("sessions: the one-agent phase gave no result")
      for ((i = 2; i <= SESSIONS; i++)); do start_session_agent "$i" "$ctl" "$tok"; done
      if ((SESSIONS == 1)); then
        :
      elif wait_hosts 15 "${SESS_HOSTS[@]}"; then
        sleep 1
        phase_sessions "$SESSIONS" "${SESS_HOSTS[@]}" || NOTES+=("sessions: the $SESSIONS-agent phase gave no result")
      else
        NOTES+=("sessions: not every route of $SESSIONS agents answered; see sessions/ in the scratch dir (-k)")
      fi
    else
      NOTES+=("sessions: the first agent's routes did not answer; see sessions/ in the scratch dir (-k)")
    fi
  else
    NOTES+=("sessions: the relay did not start; see sessions/relay.log in the scratch dir (-k)")
  fi
  for p in "${TUNNEL_ROOTS[@]}"; do ours_alive "$p" || { NOTES+=("sessions: a tunnel process died during the run"); break; }; done
  log "sessions: stopping"
  stop_pids "${MODE_PIDS[@]}"
}

log "modes: ${RUN_MODES[*]}; scratch dir $WORK"
for m in "${RUN_MODES[@]}"; do
  if [[ $m == sessions ]]; then run_sessions; else run_mode "$m"; fi
done
# nginx and the watchdog are stopped by finish (EXIT trap)
exit 0
