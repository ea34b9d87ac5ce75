#!/usr/bin/env bash
# Threads and resident memory of a running lab after a burst of 1000 requests (400 GET /sysinfo,
# 600 GET /process at once), sampled every 5 s for a minute under a light steady load of about
# 20 requests a second.  Start the lab first (scripts/run-lab), then:
#   bench/lab_burst.sh [host:port]      (default: 127.0.0.1:53441; LAB_PID names the process)
# LIGHT_LOAD_SECONDS=0 ends after the burst (default 60).
set -euo pipefail
where=${1:-127.0.0.1:53441}
pid=${LAB_PID:-$(pgrep -x qarn-lab | head -1)}
[ -n "$pid" ] || { echo "no qarn-lab process" >&2; exit 1; }
threads() { awk '/Threads/ {print $2}' "/proc/$pid/status"; }
rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }

curl -sf -o /dev/null "http://$where/uptime"
idle_threads=$(threads); idle_rss=$(rss_mib)
echo "idle: $idle_threads threads, $idle_rss MiB"

curl -s -Z --parallel-immediate --parallel-max 1000 \
  "http://$where/sysinfo?n=[1-400]" "http://$where/process?n=[1-600]" >/dev/null 2>&1 &
burst=$!
peak_threads=0
while kill -0 "$burst" 2>/dev/null; do
  t=$(threads); ((t > peak_threads)) && peak_threads=$t
  sleep 0.2
done
echo "burst done: peak $peak_threads threads, now $(threads) threads, $(rss_mib) MiB"
light_seconds=${LIGHT_LOAD_SECONDS:-60}
((light_seconds > 0)) || exit 0

(for _ in $(seq 1 1300); do curl -s -o /dev/null "http://$where/uptime"; sleep 0.05; done) &
light=$!
trap 'kill $light 2>/dev/null || true' EXIT
for s in $(seq 5 5 "$light_seconds"); do
  sleep 5
  echo "after ${s}s of light load: $(threads) threads, $(rss_mib) MiB"
done
echo "idle was $idle_threads threads, $idle_rss MiB (targets: within 8 threads and 40 MB)"
