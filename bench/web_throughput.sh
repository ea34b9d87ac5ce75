#!/usr/bin/env bash
# Throughput of the engine against nginx serving the same answer, and the fast route's tail
# latency while 200 requests sleep in a slow handler.
#   bench/web_throughput.sh [build-dir]      (default: build)
# Needs wrk, nginx and curl; everything runs on 127.0.0.1 and is stopped at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${WRK_DURATION:-10s}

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

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>/dev/tcp/127.0.0.1/$p) 2>/dev/null || { echo "$p"; return; }
  done
}
wait_up() {
  for _ in $(seq 1 500); do curl -sf -o /dev/null "$1" && return 0; sleep 0.01; done
  echo "not answering: $1" >&2; return 1
}
rps() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }

answer='{"message":"hello, world"}'
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

engine_port=$(free_port)
"$server_bin" "$engine_port" 2>"$work/server.err" &
pids+=($!)
wait_up "http://127.0.0.1:$engine_port/json"
[ "$(curl -s "http://127.0.0.1:$engine_port/json")" = "$answer" ]

nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { default_type "application/json; charset=utf-8"; return 200 '$answer'; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_up "http://127.0.0.1:$nginx_port/"
[ "$(curl -s "http://127.0.0.1:$nginx_port/")" = "$answer" ]

echo "== engine: GET /json, wrk -t2 -c64 -d$duration"
wrk -t2 -c64 -d"$duration" --latency "http://127.0.0.1:$engine_port/json" | tee "$work/engine.txt"
echo "== nginx: same answer, wrk -t2 -c64 -d$duration"
wrk -t2 -c64 -d"$duration" --latency "http://127.0.0.1:$nginx_port/" | tee "$work/nginx.txt"

engine_rps=$(rps "$work/engine.txt")
nginx_rps=$(rps "$work/nginx.txt")
ratio=$(awk -v a="$engine_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", a / b }')

echo "== tail latency: 200 requests sleeping in /sleep (5 s) while wrk measures /json"
curl -s -Z --parallel-immediate --parallel-max 200 -o /dev/null "http://127.0.0.1:$engine_port/sleep?n=[1-200]" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 400); do
  [ "$(curl -s "http://127.0.0.1:$engine_port/sleeping")" = 200 ] && break
  sleep 0.01
done
parked_before=$(curl -s "http://127.0.0.1:$engine_port/sleeping")
wrk -t2 -c64 -d3s --latency "http://127.0.0.1:$engine_port/json" | tee "$work/tail.txt"
parked_after=$(curl -s "http://127.0.0.1:$engine_port/sleeping")

echo
echo "load average before: $load_before"
echo "engine:  $engine_rps requests/s, p99 $(p99 "$work/engine.txt")"
echo "nginx:   $nginx_rps requests/s, p99 $(p99 "$work/nginx.txt")"
echo "ratio:   $ratio (target >= 0.50)"
echo "engine p99 with $parked_before parked (still $parked_after at the end): $(p99 "$work/tail.txt") (target < 10ms)"
