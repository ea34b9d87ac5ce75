#!/usr/bin/env bash
# GET /docker through the whole lab (plain gateway stand-in, no container engine) against nginx
# answering the same bytes from its configuration: both servers pinned to CPUs 0,1 with wrk on
# 2,3, then unpinned; at 64 and 256 connections: throughput, p99 and server CPU per request.
# Then the lab's system calls per request under strace -c -f over at least 50,000 requests on 8
# connections (futex: wake-ups of another thread).
#   flock /tmp/qarnapp.lock bench/lab_vs_nginx.sh [build-dir]     (default: build; as root)
# The lab takes its fixed port 53441 and the device paths under /qarnapp, as scripts/run-lab.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${WRK_DURATION:-10s}
[ "$(id -u)" = 0 ] || { echo "lab_vs_nginx: run as root" >&2; exit 1; }

cmake --build "$build" --target qarn-lab qarn-standin-gateway >/dev/null
work=$(mktemp -d /tmp/lab-bench.XXXXXX)
pids=()
certs=/qarnapp/run/certs
made_certs=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
  [ ${#made_certs[@]} -eq 0 ] || rm -f "${made_certs[@]}"
}
trap cleanup EXIT
ulimit -n "$(ulimit -Hn)"
# shellcheck source=bench/lib/load.sh
. bench/lib/load.sh

# The lab loads the platform's client certificate at start, also when the gateway is plain; one
# of its own where scripts/run-lab has not left one (removed at the end).
if [ ! -f "$certs/app.crt" ] || [ ! -f "$certs/app.key" ] || [ ! -f "$certs/box.crt" ]; then
  mkdir -p "$certs"
  made_certs=("$certs/app.crt" "$certs/app.key" "$certs/box.crt")
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=qarn-lab \
    -keyout "$certs/app.key" -out "$certs/app.crt" 2>/dev/null
  cp "$certs/app.crt" "$certs/box.crt"
fi

lab_port=53441
lab_url=http://127.0.0.1:$lab_port/docker
gateway="unix://$work/gateway.socket"
"$build/tests/standins/qarn-standin-gateway" --listen "$gateway" >"$work/gateway.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "serving on" "$work/gateway.log" && break; sleep 0.1; done

start_lab() {  # prefix...
  env -u http_proxy -u https_proxy -u HTTP_PROXY -u HTTPS_PROXY QARN_LAB_HOST=127.0.0.1 \
    QARN_CIDWATCH_HOST=127.0.0.1 DROWSEL_BOX_NAME=qarnbox QARNAPP_API_GATEWAY_ADDRESS="$gateway" \
    "$@" "$build/backend/qarn-lab" -port "$lab_port" -dbpath "$work/lab.db" >"$work/lab.log" 2>&1 &
  lab_pid=$!
  pids+=("$lab_pid")
  # Its start opens the store and the platform connections first.
  for _ in $(seq 300); do
    curl -sf -o /dev/null "$lab_url" && return 0
    kill -0 "$lab_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "the lab does not answer $lab_url:" >&2
  cat "$work/lab.log" >&2
  return 1
}
stop() {  # pid
  kill "$1"; wait "$1" 2>/dev/null || true
}

# One round: both servers under the same prefix, wrk under its own.
round() {  # name nginx-workers server-prefix... -- wrk-prefix...
  local name=$1 workers=$2
  shift 2
  local server_prefix=() 
  while [ "$1" != -- ]; do server_prefix+=("$1"); shift; done
  shift
  start_lab "${server_prefix[@]}"
  body=$(curl -s "$lab_url")
  start_nginx "$work/nginx-$name" "$(free_port)" "$body" "$workers" "${server_prefix[@]}"
  local nginx_url
  nginx_url=http://127.0.0.1:$(sed -n 's/.*listen 127.0.0.1:\([0-9]*\);/\1/p' "$work/nginx-$name/nginx.conf")/
  [ "$(curl -s "$nginx_url")" = "$body" ]
  echo "== $name: lab threads $(threads "$lab_pid"); body ${#body} bytes"
  for c in 64 256; do
    WRK_PREFIX="$*" run_wrk "lab-$name$c" "$c" "$lab_url" "$lab_pid"
    WRK_PREFIX="$*" run_wrk "nginx-$name$c" "$c" "$nginx_url" "${nginx_all[@]}"
  done
  stop "$nginx_pid"
  stop "$lab_pid"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
round pinned 2 taskset -c 0,1 -- taskset -c 2,3
round unpinned auto --
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

start_lab
strace -c -f -p "$lab_pid" -o "$work/strace.txt" &
strace_pid=$!
sleep 1
traced=0
while [ "$traced" -lt 50000 ]; do
  wrk -t2 -c8 -d10s "$lab_url" >"$work/traced.txt"
  traced=$((traced + $(total "$work/traced.txt")))
done
kill -INT "$strace_pid"; wait "$strace_pid" 2>/dev/null || true
# strace slows the lab to a few thousand requests a second, so that anything paced by the clock
# (the loop monitor's tick) looks like a cost per request; the kernel's own counters at full speed
# tell the two apart.
perf_calls=""
if command -v perf >/dev/null && perf stat -e syscalls:sys_enter_futex true >/dev/null 2>&1; then
  wrk -t2 -c64 -d8s "$lab_url" >"$work/counted.txt" &
  wrk_pid=$!
  sleep 2
  perf stat -x, -e syscalls:sys_enter_futex,syscalls:sys_enter_sendmsg -p "$lab_pid" -- sleep 4 2>"$work/perf.txt"
  wait "$wrk_pid"
  perf_calls=$(awk -F, '/sys_enter_futex/ { f = $1 } /sys_enter_sendmsg/ { s = $1 }
    END { if (s > 0) printf "futex %.4f per answer (%d futex calls, %d answers in 4 s)", f / s, f, s }' "$work/perf.txt")
fi
# Columns: % time, seconds, usecs/call, calls, [errors,] syscall.
calls=$(awk -v n="$traced" '$NF ~ /^(futex|recvfrom|sendmsg|sendto|epoll_wait|read|write|writev)$/ {
    printf "%s %.3f  ", $NF, $4 / n }' "$work/strace.txt")

echo
echo "load average before: $load_before, after the wrk rounds: $load_after; $(nproc) cores"
for name in pinned unpinned; do
  for c in 64 256; do
    l=$work/lab-$name$c.txt n=$work/nginx-$name$c.txt
    echo "$name -c$c lab:   $(rps "$l") requests/s, p99 $(p99 "$l"), $(cat "$work/lab-$name$c.cpu") µs CPU per request $(errors "$l")"
    echo "$name -c$c nginx: $(rps "$n") requests/s, p99 $(p99 "$n"), $(cat "$work/nginx-$name$c.cpu") µs CPU per request $(errors "$n")"
    echo "$name -c$c ratio: throughput $(awk -v a="$(rps "$l")" -v b="$(rps "$n")" 'BEGIN { printf "%.3f", a / b }') (target >= 0.95)," \
      "p99 $(awk -v a="$(as_ms "$(p99 "$l")")" -v b="$(as_ms "$(p99 "$n")")" 'BEGIN { printf "%.2f", a / b }') (target <= 2)"
  done
done
echo "system calls per request under strace, $traced requests on 8 connections: $calls"
[ -z "$perf_calls" ] || echo "at full speed (perf's system-call counters, 64 connections): $perf_calls"
