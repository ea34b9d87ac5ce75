#!/usr/bin/env bash
# Throughput and CPU per request of the engine against nginx serving the same answer; the
# futex calls per request; 1000 connections for a minute; and the fast route's tail latency
# while 300 requests at a time each wait 1 s in a handler.
#   bench/web_throughput.sh [build-dir]      (default: build)
# Needs wrk, nginx and curl (strace for the system-call counts); everything runs on 127.0.0.1
# and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${WRK_DURATION:-10s}
long=${WRK_LONG:-60s}

cmake --build "$build" --target web_bench_server >/dev/null
server_bin=$build/bench/web_bench_server
work=$(mktemp -d /tmp/web-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"

# shellcheck source=bench/lib/load.sh
. bench/lib/load.sh

answer='{"message":"hello, world"}'
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

engine_port=$(free_port)
"$server_bin" "$engine_port" 2>"$work/server.err" &
engine_pid=$!
pids+=("$engine_pid")
wait_up "http://127.0.0.1:$engine_port/json"
[ "$(curl -s "http://127.0.0.1:$engine_port/json")" = "$answer" ]

nginx_port=$(free_port)
start_nginx "$work/nginx" "$nginx_port" "$answer" auto
[ "$(curl -s "http://127.0.0.1:$nginx_port/")" = "$answer" ]

for c in 64 256; do
  run_wrk "engine$c" "$c" "http://127.0.0.1:$engine_port/json" "$engine_pid"
  run_wrk "nginx$c" "$c" "http://127.0.0.1:$nginx_port/" "${nginx_all[@]}"
done

futex_line="strace not installed: futex calls not counted"
if command -v strace >/dev/null; then
  strace -c -f -p "$engine_pid" -o "$work/strace.txt" &
  strace_pid=$!
  sleep 1
  wrk -t2 -c8 -d5s "http://127.0.0.1:$engine_port/json" >"$work/traced.txt"
  kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
  n=$(total "$work/traced.txt")
  # Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
  futex_line=$(awk -v n="$n" '$NF ~ /^(futex|recvfrom|sendmsg|epoll_wait|read|write|writev|sendto)$/ {
      printf "%s %.3f  ", $NF, $4 / n } END { printf "(per request, %d requests on 8 connections)", n }' "$work/strace.txt")
fi

echo "== 1000 connections for $long on /json"
wrk -t2 -c1000 -d"$long" "http://127.0.0.1:$engine_port/json" >"$work/c1000.txt"
sleep 60
rss_after=$(rss_mib "$engine_pid")
threads_after=$(threads "$engine_pid")

echo "== tail latency: 300 requests at a time waiting 1 s in /sleep while wrk measures /json"
(for _ in $(seq 1 20); do
  curl -s -Z --parallel-immediate --parallel-max 300 -o /dev/null "http://127.0.0.1:$engine_port/sleep?ms=1000&n=[1-300]" 2>/dev/null
done) &
pids+=($!)
for _ in $(seq 1 400); do
  [ "$(curl -s "http://127.0.0.1:$engine_port/sleeping")" -ge 250 ] && break
  sleep 0.01
done
parked_before=$(curl -s "http://127.0.0.1:$engine_port/sleeping")
wrk -t2 -c64 -d5s --latency "http://127.0.0.1:$engine_port/json" >"$work/tail.txt"
parked_after=$(curl -s "http://127.0.0.1:$engine_port/sleeping")

echo
echo "load average before: $load_before; $(nproc) cores"
for c in 64 256; do
  e=$(rps "$work/engine$c.txt"); n=$(rps "$work/nginx$c.txt")
  echo "-c$c engine: $e requests/s, p99 $(p99 "$work/engine$c.txt"), $(cat "$work/engine$c.cpu") µs CPU per request"
  echo "-c$c nginx:  $n requests/s, p99 $(p99 "$work/nginx$c.txt"), $(cat "$work/nginx$c.cpu") µs CPU per request"
  echo "-c$c ratio:  $(awk -v a="$e" -v b="$n" 'BEGIN { printf "%.2f", a / b }') (target >= 0.8)"
done
echo "system calls: $futex_line"
echo "-c1000 $long: $(rps "$work/c1000.txt") requests/s; errors: $(errors "$work/c1000.txt")"
echo "           60 s later: $rss_after MiB resident, $threads_after threads"
echo "p99 of /json with $parked_before parked (still $parked_after at the end): $(p99 "$work/tail.txt") (target < 10ms)"
