#!/usr/bin/env bash
# cidwatch with 10,000 container processes: resident memory of the real program and the
# latency of GET "/" (wrk, one connection). Run as root from the repository root after a build:
#   bench/cidwatch_load.sh [program]      (default: build/cidwatch/cidwatch_stamped, release mode)
# It builds its own "/host_proc" and removes it after; it skips where the machine has one of its
# own or port 8080 is taken, and two runs take turns by a lock.
set -euo pipefail
program=${1:-build/cidwatch/cidwatch_stamped}
processes=10000
marker=/host_proc/.qarn-cidwatch-test

exec 9>/tmp/qarn-cidwatch-e2e.lock
flock -w 300 9
if [ -e /host_proc ] && [ ! -e "$marker" ]; then
  echo "skipped: /host_proc exists and is not ours" >&2
  exit 0
fi
if ss -Hltn 'sport = :8080' | grep -q .; then
  echo "skipped: port 8080 is taken" >&2
  exit 0
fi

pid=
errors=$(mktemp)
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf /host_proc "$errors"
}
trap cleanup EXIT

rm -rf /host_proc
mkdir /host_proc
touch "$marker"
mkdir /host_proc/{1..10000}
for ((i = 1; i <= processes; i++)); do
  printf '0::/system.slice/docker-%064x.scope\n' $((i % 200 + 1)) >"/host_proc/$i/cgroup"
done

"$program" >/dev/null 2>"$errors" &
pid=$!
for ((try = 0; try < 300; try++)); do
  pairs=$(curl -s --noproxy '*' http://127.0.0.1:8080/ | grep -o '"\]' | wc -l || true)
  [ "$pairs" = "$processes" ] && break
  sleep 0.05
done
[ "$pairs" = "$processes" ] || { echo "the program did not answer $processes pairs" >&2; cat "$errors" >&2; exit 1; }

# A few passes more, so that the figure includes two maps alive at the swap.
sleep 7
echo "pairs answered: $pairs"
grep -E '^(VmRSS|VmHWM|RssAnon|RssFile|Threads)' "/proc/$pid/status"
curl -s --noproxy '*' -o /dev/null -w 'one GET "/": %{time_total}s, %{size_download} bytes\n' http://127.0.0.1:8080/
wrk -t1 -c1 -d5s --latency http://127.0.0.1:8080/ | sed -n '/Latency/,/Requests\/sec/p'
grep -E '^(VmRSS|VmHWM)' "/proc/$pid/status" | sed 's/^/after load: /'
