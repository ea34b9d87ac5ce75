#!/usr/bin/env bash
# GET /process of a running lab beside `ps -eo pid,comm,rss,stat,lstart` (and a psutil pass over
# the same fields, where python3 has psutil), in alternation over the same process table; prints
# the medians and the ratio of the route's time to ps's. The route's time is the request as curl
# times it (connection to last byte), without curl's own start; ps and psutil are timed whole, as
# a run of either costs. Start the lab first (scripts/run-lab), then:
#   bench/process_vs_ps.sh [host:port]     (default 127.0.0.1:53441)
# SLEEPERS=N starts N extra `sleep 600` processes for the run (ended by process id at the end);
# ROUNDS=N sets the rounds (default 30).
set -euo pipefail
where=${1:-127.0.0.1:53441}
rounds=${ROUNDS:-30}
sleepers=${SLEEPERS:-0}

pids=()
cleanup() {
  if ((${#pids[@]})); then kill "${pids[@]}" 2>/dev/null || true; fi
}
trap cleanup EXIT
for ((i = 0; i < sleepers; i++)); do
  sleep 600 &
  pids+=($!)
done

psutil_pass='
import psutil
for p in psutil.process_iter(["pid", "name", "memory_info", "status", "create_time", "cmdline"]):
    p.info
'
have_psutil=0
python3 -c 'import psutil' 2>/dev/null && have_psutil=1

# Milliseconds a command takes, from bash's own clock.
elapsed_ms() {
  local start=$EPOCHREALTIME
  "$@" >/dev/null 2>&1
  local end=$EPOCHREALTIME
  echo "$(((${end/./} - ${start/./}) / 1000)).$(((${end/./} - ${start/./}) % 1000 / 100))"
}
median() { sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

curl -sf -o /dev/null "http://$where/process"  # the first listing fills the IO cache
route=() ps_times=() psutil_times=()
for ((r = 0; r < rounds; r++)); do
  route+=("$(curl -sf -o /dev/null -w '%{time_total}' "http://$where/process" | awk '{printf "%.1f", $1 * 1000}')")
  ps_times+=("$(elapsed_ms ps -eo pid,comm,rss,stat,lstart)")
  ((have_psutil)) && psutil_times+=("$(elapsed_ms python3 -c "$psutil_pass")")
done
records=$(curl -sf "http://$where/process" | grep -o '"pid":' | wc -l)
route_ms=$(printf '%s\n' "${route[@]}" | median)
ps_ms=$(printf '%s\n' "${ps_times[@]}" | median)
echo "processes: $(find /proc -maxdepth 1 -name '[0-9]*' | wc -l) in /proc, $records listed; $rounds rounds; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "GET /process median: $route_ms ms"
echo "ps median:           $ps_ms ms"
if ((have_psutil)); then
  echo "psutil median:       $(printf '%s\n' "${psutil_times[@]}" | median) ms"
else
  echo "psutil:              not installed (python3 has no psutil module)"
fi
awk -v a="$route_ms" -v b="$ps_ms" 'BEGIN {printf "route / ps:          %.2fx (goal <= 0.25x)\n", a / b}'
