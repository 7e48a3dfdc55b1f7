#!/usr/bin/env bash
# The server against the web servers users would otherwise pick (Debian's
# nginx, lighttpd and h2o), side by side in one run.
#
#   bash bench/servers.sh BUILD_DIR      (vantorel is BUILD_DIR/bin/vantorel)
#
# Every server runs on its own configuration on a loopback port, with one
# worker pinned to one core and access logs off; wrk (2 threads, 100
# keep-alive connections, pinned to two other cores) loads it for 10 s per
# run, several rounds, and the medians are printed with our ratio to each.
# Cases:
#   static  a 1 KB and a 1 MiB file (the file handler, or each server's
#         static files), same load;
#   404   an error page the server makes itself (for vantorel the built-in
#         error handler; a 404 once the file handler is installed);
#   idle  ours with 10,000 idle keep-alive connections held open while the
#         100 busy ones run, over ours without them;
#   mem   resident size of each server holding N idle connections, per
#         connection (RSS/N, and the growth over the idle server per
#         connection).
# Servers are started here and stopped by their process id; never as
# system services.
set -euo pipefail

build=$(cd "${1:?usage: servers.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
rounds=${SERVERS_BENCH_ROUNDS:-3}
duration=${SERVERS_BENCH_SECONDS:-10}
idle_n=${SERVERS_BENCH_IDLE:-10000}
vantorel="$build/bin/vantorel"
[ -x "$vantorel" ] || { echo "servers.sh: $vantorel is missing" >&2; exit 1; }

for tool in nginx lighttpd h2o wrk taskset python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "servers.sh: $tool is not installed: run scripts/install-deps --bench" >&2
    exit 1
  }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
lighttpd_bin=$(command -v lighttpd || echo /usr/sbin/lighttpd)

cores=$(nproc)
if [ "$cores" -ge 4 ]; then
  server_cpu=1; load_cpus=2,3
else
  server_cpu=0; load_cpus=1-$((cores - 1))
  echo "note: fewer than 4 cores: server on core 0, load on the rest (ratios comparable, absolute figures not)"
fi
[ "$cores" -ge 2 ] || { echo "servers.sh: needs at least 2 cores" >&2; exit 1; }

work=$(mktemp -d /tmp/vantorel-servers-bench.XXXXXX)
mkdir -p "$work/empty"
# h2o started as root runs as nobody: it must reach its (empty) root.
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]:-}"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  for p in "${pids[@]:-}"; do
    [ -n "$p" ] && wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  local port=$1 pid=$2
  for _ in $(seq 1 200); do
    kill -0 "$pid" 2>/dev/null || return 1
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$port),timeout=1)" 2>/dev/null; then
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# ------------------------------------------------------------ the servers
# Each start_NAME PORT writes its configuration and starts it pinned,
# leaving its pid in $server_pid.
# The server counts two descriptors per connection (its socket and a
# back-end or file one): 40000 lets it hold the idle and the busy clients
# as the others, configured for about 19000 connections, do.
start_vantorel() {
  local port=$1 handler=""
  if [ -e "$build/lib/vantorel/libaddon_file.so" ]; then
    handler="vserver!1!rule!1!handler = file"
  fi
  cat >"$work/vantorel.conf" <<CONF
server!port = $port
server!listen = 127.0.0.1
server!fdlimit = 40000
server!timeout = 120
server!keepalive_max_requests = 4000000000
server!server_tokens = Product
vserver!1!nick = default
vserver!1!document_root = $work/empty
vserver!1!rule!1!match = default
$handler
CONF
  taskset -c "$server_cpu" "$vantorel" -C "$work/vantorel.conf" >"$work/vantorel.out" 2>&1 &
  server_pid=$!
}

start_nginx() {
  local port=$1
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile 20000;
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 19000; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 4000000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/empty;
  }
}
CONF
  taskset -c "$server_cpu" "$nginx_bin" -p "$work/nginx/" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
  server_pid=$!
}

start_lighttpd() {
  local port=$1
  cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work/empty"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/lighttpd.error.log"
server.max-fds = 20000
server.max-connections = 19000
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 120
server.max-worker = 0
CONF
  taskset -c "$server_cpu" "$lighttpd_bin" -D -f "$work/lighttpd.conf" >"$work/lighttpd.out" 2>&1 &
  server_pid=$!
}

start_h2o() {
  local port=$1
  cat >"$work/h2o.conf" <<CONF
listen:
  host: 127.0.0.1
  port: $port
num-threads: 1
user: $(id -un)
max-connections: 19000
http1-request-timeout: 120
error-log: $work/h2o.error.log
hosts:
  default:
    paths:
      /:
        file.dir: $work/empty
CONF
  taskset -c "$server_cpu" h2o -c "$work/h2o.conf" >"$work/h2o.out" 2>&1 &
  server_pid=$!
}

start() {
  local name=$1
  port=$(free_port)
  "start_$name" "$port"
  pids+=("$server_pid")
  if ! wait_port "$port" "$server_pid"; then
    echo "servers.sh: $name did not start:" >&2
    cat "$work/$name.out" >&2 || true
    exit 1
  fi
}

stop() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# Requests per second of one wrk run against $port.
load() {
  taskset -c "$load_cpus" wrk -t2 -c100 -d"${duration}s" "http://127.0.0.1:$port/missing" |
    awk '/^Requests\/sec:/ {print $2}'
}

median() {
  sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

# Starts the idle holder against $port; waits until it holds them.
hold_idle() {
  coproc HOLDER { python3 "$here/idle_holder.py" "$port" "$idle_n" /missing; }
  local line
  read -r line <&"${HOLDER[0]}"
  held=${line#ready }
}

release_idle() {
  echo >&"${HOLDER[1]}"
  wait "$HOLDER_PID" 2>/dev/null || true
}

# ------------------------------------------------------------- the cases
servers=(vantorel h2o nginx lighttpd)
declare -A rps mem_total mem_growth

start vantorel
status_line=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/missing")
stop
echo "vantorel answers /missing with $status_line (the built-in error page)"
echo "rounds: $rounds x ${duration}s, server on core $server_cpu, wrk -t2 -c100 on cores $load_cpus"

declare -A samples
for round in $(seq 1 "$rounds"); do
  for name in "${servers[@]}"; do
    start "$name"
    r=$(load)
    samples[$name]+="$r "
    if [ "$name" = vantorel ]; then
      hold_idle
      r_idle=$(load)
      samples[vantorel_idle]+="$r_idle "
      release_idle
    fi
    stop
  done
  echo "round $round: $(for n in "${servers[@]}"; do printf '%s %s  ' "$n" "$(echo "${samples[$n]}" | awk '{print $NF}')"; done)idle $(echo "${samples[vantorel_idle]}" | awk '{print $NF}')"
done

for name in "${servers[@]}" vantorel_idle; do
  rps[$name]=$(echo "${samples[$name]}" | tr ' ' '\n' | grep -v '^$' | median)
done

# Memory: each server idle, then holding N idle connections.
for name in "${servers[@]}"; do
  start "$name"
  curl -s -o /dev/null "http://127.0.0.1:$port/missing" || true
  base=$(rss_kib "$server_pid")
  hold_idle
  sleep 0.5
  total=$(rss_kib "$server_pid")
  release_idle
  stop
  mem_total[$name]=$(awk -v t="$total" -v n="$held" 'BEGIN {printf "%.0f", t * 1024 / n}')
  mem_growth[$name]=$(awk -v t="$total" -v b="$base" -v n="$held" 'BEGIN {printf "%.0f", (t - b) * 1024 / n}')
  echo "memory $name: idle $base KiB, with $held connections $total KiB"
done

echo
echo "== error page, requests per second (median of $rounds)"
for name in "${servers[@]}"; do
  ratio=$(awk -v a="${rps[vantorel]}" -v b="${rps[$name]}" 'BEGIN {printf "%.2f", a / b}')
  printf '  %-10s %10.0f   vantorel/%s = %s\n' "$name" "${rps[$name]}" "$name" "$ratio"
done
echo "  target: vantorel/h2o >= 1.10"
echo
echo "== $idle_n idle keep-alive connections held while 100 busy ones run"
printf '  vantorel with them %.0f, without %.0f: ratio %s (target >= 0.90)\n' "${rps[vantorel_idle]}" "${rps[vantorel]}" \
  "$(awk -v a="${rps[vantorel_idle]}" -v b="${rps[vantorel]}" 'BEGIN {printf "%.2f", a / b}')"
echo
echo "== memory per idle connection (bytes): RSS/N and growth/N"
for name in "${servers[@]}"; do
  printf '  %-10s %8s %8s\n' "$name" "${mem_total[$name]}" "${mem_growth[$name]}"
done
echo "  target: vantorel <= 1024 bytes"

# ------------------------------------------------------ static files
# The same servers serve a 1 KB and a 1 MiB file from their document root
# (vantorel through the file handler: the small file from the I/O cache's
# copy with the head in one write, the large one by file sending).
if [ -e "$build/lib/vantorel/libaddon_file.so" ]; then
  head -c 1024 /dev/urandom >"$work/empty/1k.bin"
  head -c 1048576 /dev/urandom >"$work/empty/1m.bin"
  load_file() {
    taskset -c "$load_cpus" wrk -t2 -c100 -d"${duration}s" "http://127.0.0.1:$port/$1" |
      awk '/^Requests\/sec:/ {print $2}'
  }
  declare -A static_samples static_rps
  for round in $(seq 1 "$rounds"); do
    for name in "${servers[@]}"; do
      start "$name"
      static_samples[$name,1k]+="$(load_file 1k.bin) "
      static_samples[$name,1m]+="$(load_file 1m.bin) "
      stop
    done
  done
  echo
  echo "== static files, requests per second (median of $rounds)"
  for size in 1k 1m; do
    for name in "${servers[@]}"; do
      static_rps[$name,$size]=$(echo "${static_samples[$name,$size]}" | tr ' ' '\n' | grep -v '^$' | median)
    done
  done
  printf '  %-10s %12s %12s\n' server "1 KB" "1 MiB"
  for name in "${servers[@]}"; do
    printf '  %-10s %12.0f %12.0f' "$name" "${static_rps[$name,1k]}" "${static_rps[$name,1m]}"
    if [ "$name" != vantorel ]; then
      printf '   vantorel/%s = %s (1 KB), %s (1 MiB)' "$name" \
        "$(awk -v a="${static_rps[vantorel,1k]}" -v b="${static_rps[$name,1k]}" 'BEGIN {printf "%.2f", a / b}')" \
        "$(awk -v a="${static_rps[vantorel,1m]}" -v b="${static_rps[$name,1m]}" 'BEGIN {printf "%.2f", a / b}')"
    fi
    echo
  done
  echo "  targets: 1 KB vantorel/h2o >= 1.10, 1 MiB vantorel/nginx >= 1.00"
fi
