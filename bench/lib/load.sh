# shellcheck shell=bash disable=SC2034,SC2154,SC2207
# Helpers of the load scripts in bench/ (sourced): ports, waiting, wrk's figures, CPU time and a
# static nginx beside the server under test.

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
total() { awk '/requests in/ {print $1}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
errors() { awk '/Socket errors|Non-2xx/ {print}' "$1" | tr '\n' ' '; }
# CPU time in clock ticks of processes with all their threads.
cpu_ticks() {
  local sum=0 p
  for p in "$@"; do sum=$((sum + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$sum"
}
rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$1/status"; }
threads() { awk '/Threads/ {print $2}' "/proc/$1/status"; }
# One wrk run into $work/NAME.txt, and the servers' microseconds of CPU per request into
# $work/NAME.cpu. WRK may put a prefix before wrk (taskset).
run_wrk() {  # name connections url pids...
  local name=$1 conns=$2 url=$3
  shift 3
  local before after
  before=$(cpu_ticks "$@")
  ${WRK_PREFIX:-} wrk -t2 -c"$conns" -d"$duration" --latency "$url" >"$work/$name.txt"
  after=$(cpu_ticks "$@")
  awk -v t=$((after - before)) -v n="$(total "$work/$name.txt")" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f", t * 1e6 / hz / n }' >"$work/$name.cpu"
}
# A ms value from wrk ("620.00us", "8.60ms", "1.20s") in milliseconds.
as_ms() {
  awk -v v="$1" 'BEGIN {
    if (v ~ /us$/) printf "%.3f", substr(v, 1, length(v) - 2) / 1000;
    else if (v ~ /ms$/) printf "%.3f", substr(v, 1, length(v) - 2);
    else if (v ~ /s$/) printf "%.3f", substr(v, 1, length(v) - 1) * 1000;
  }'
}
# nginx on 127.0.0.1:PORT answering every path with BODY (JSON) from its configuration; its
# directory is DIR. Sets nginx_pid and nginx_all (master and workers). PREFIX (taskset) runs it.
start_nginx() {  # dir port body workers [prefix...]
  local dir=$1 port=$2 body=$3 workers=$4
  shift 4
  mkdir -p "$dir"
  printf '%s' "$body" >"$dir/answer.json"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$port;
    location / { default_type "application/json; charset=utf-8"; return 200 '$(cat "$dir/answer.json")'; }
  }
}
CONF
  "$@" nginx -p "$dir" -c "$dir/nginx.conf" &
  nginx_pid=$!
  pids+=("$nginx_pid")
  wait_up "http://127.0.0.1:$port/"
  nginx_all=("$nginx_pid" $(pgrep -P "$nginx_pid"))
}
