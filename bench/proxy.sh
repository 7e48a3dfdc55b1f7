#!/usr/bin/env bash
# The reverse proxy against the proxies users would otherwise pick
# (Debian's nginx with proxy_pass, HAProxy), side by side in one run.
#
#   bash bench/proxy.sh BUILD_DIR      (vantorel is BUILD_DIR/bin/vantorel)
#
# One back end for all: Debian's lighttpd serving a 1 KB file, pinned to a
# core of its own.  Each proxy runs with one worker (one thread) pinned to
# one core; wrk (2 threads, 100 keep-alive connections, pinned to two
# other cores) loads it for 10 s per run, several rounds; the medians are
# printed with our ratios:
#   vantorel without back-end reuse / nginx without upstream keep-alive
#   vantorel with reuse / HAProxy with http-reuse, and / nginx with
#   upstream keep-alive.
# Then the memory a relayed exchange holds: the proxy's resident size
# while N clients each have a large answer on its way and read none of it,
# over N.
# Servers are started here and stopped by their process id.
set -euo pipefail

build=$(cd "${1:?usage: proxy.sh BUILD_DIR}" && pwd)
rounds=${PROXY_BENCH_ROUNDS:-3}
duration=${PROXY_BENCH_SECONDS:-10}
slow_n=${PROXY_BENCH_SLOW:-200}
vantorel="$build/bin/vantorel"
[ -x "$vantorel" ] || { echo "proxy.sh: $vantorel is missing" >&2; exit 1; }
[ -e "$build/lib/vantorel/libaddon_mirror.so" ] || { echo "proxy.sh: the mirror plug-in is missing" >&2; exit 1; }

for tool in nginx lighttpd haproxy wrk taskset python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "proxy.sh: $tool is not installed: run scripts/install-deps --bench" >&2
    exit 1
  }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
lighttpd_bin=$(command -v lighttpd || echo /usr/sbin/lighttpd)
haproxy_bin=$(command -v haproxy || echo /usr/sbin/haproxy)

cores=$(nproc)
if [ "$cores" -ge 5 ]; then
  proxy_cpu=1; load_cpus=2,3; backend_cpu=4
else
  proxy_cpu=0; load_cpus=1; backend_cpu=$((cores - 1))
  echo "note: fewer than 5 cores: proxy on core 0, load on core 1, back end on core $backend_cpu (ratios comparable, absolute figures not)"
fi
[ "$cores" -ge 3 ] || { echo "proxy.sh: needs at least 3 cores" >&2; exit 1; }

work=$(mktemp -d /tmp/vantorel-proxy-bench.XXXXXX)
mkdir -p "$work/root"
head -c 1024 /dev/urandom >"$work/root/1k.bin"
head -c $((64 * 1024 * 1024)) /dev/zero >"$work/root/64m.bin"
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

# ------------------------------------------------------------ the back end
backend_port=$(free_port)
cat >"$work/lighttpd.conf" <<CONF
server.document-root = "$work/root"
server.bind = "127.0.0.1"
server.port = $backend_port
server.errorlog = "$work/lighttpd.error.log"
server.max-fds = 20000
server.max-connections = 8000
server.max-keep-alive-requests = 1000000
server.max-keep-alive-idle = 120
server.max-worker = 0
CONF
taskset -c "$backend_cpu" "$lighttpd_bin" -D -f "$work/lighttpd.conf" >"$work/lighttpd.out" 2>&1 &
pids+=($!)
wait_port "$backend_port" "$!" || { echo "proxy.sh: lighttpd did not start" >&2; cat "$work/lighttpd.out" >&2; exit 1; }

# ------------------------------------------------------------ the proxies
# Each start_NAME PORT writes its configuration and starts it pinned,
# leaving its pid in $server_pid.
start_vantorel() {
  local port=$1 keep=$2
  cat >"$work/vantorel.conf" <<CONF
server!port = $port
server!listen = 127.0.0.1
server!fdlimit = 40000
server!timeout = 120
server!keepalive_max_requests = 4000000000
server!server_tokens = Product
source!1!type = host
source!1!host = 127.0.0.1:$backend_port
source!1!keepalive = $keep
vserver!1!nick = default
vserver!1!document_root = $work/root
vserver!1!rule!1!match = default
vserver!1!rule!1!handler = mirror
vserver!1!rule!1!handler!balancer = round_robin
vserver!1!rule!1!handler!balancer!source!1 = 1
CONF
  taskset -c "$proxy_cpu" "$vantorel" -C "$work/vantorel.conf" >"$work/vantorel.out" 2>&1 &
  server_pid=$!
}
start_vantorel_plain() { start_vantorel "$1" 0; }
start_vantorel_reuse() { start_vantorel "$1" 128; }

start_nginx() {
  local port=$1 keep=$2 upstream_keep="" proxy_keep=""
  if [ "$keep" -gt 0 ]; then
    upstream_keep="keepalive $keep;"
    proxy_keep='proxy_http_version 1.1; proxy_set_header Connection "";'
  fi
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
worker_rlimit_nofile 40000;
daemon off;
master_process off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 19000; }
http {
  access_log off;
  keepalive_requests 4000000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  upstream back { server 127.0.0.1:$backend_port; $upstream_keep }
  server {
    listen 127.0.0.1:$port;
    location / { proxy_pass http://back; $proxy_keep }
  }
}
CONF
  taskset -c "$proxy_cpu" "$nginx_bin" -p "$work/nginx/" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
  server_pid=$!
}
start_nginx_plain() { start_nginx "$1" 0; }
start_nginx_reuse() { start_nginx "$1" 128; }

start_haproxy() {
  local port=$1
  cat >"$work/haproxy.cfg" <<CONF
global
  nbthread 1
  maxconn 9000
defaults
  mode http
  timeout connect 5s
  timeout client 120s
  timeout server 120s
  http-reuse always
frontend in
  bind 127.0.0.1:$port
  default_backend back
backend back
  server b1 127.0.0.1:$backend_port
CONF
  taskset -c "$proxy_cpu" "$haproxy_bin" -db -f "$work/haproxy.cfg" >"$work/haproxy.out" 2>&1 &
  server_pid=$!
}

start() {
  local name=$1
  port=$(free_port)
  "start_$name" "$port"
  pids+=("$server_pid")
  if ! wait_port "$port" "$server_pid"; then
    echo "proxy.sh: $name did not start:" >&2
    cat "$work/${name%%_*}.out" >&2 || true
    exit 1
  fi
}

stop() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

load() {
  taskset -c "$load_cpus" wrk -t2 -c100 -d"${duration}s" "http://127.0.0.1:$port/1k.bin" |
    awk '/^Requests\/sec:/ {print $2} /Non-2xx/ {print "non-2xx: " $0 > "/dev/stderr"}'
}

median() {
  sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'
}

# ------------------------------------------------------------- the cases
proxies=(vantorel_plain nginx_plain vantorel_reuse nginx_reuse haproxy)
start vantorel_plain
check=$(curl -s "http://127.0.0.1:$port/1k.bin" | cmp - "$work/root/1k.bin" && echo same || echo different)
stop
echo "the 1 KB file through vantorel: $check bytes"
echo "rounds: $rounds x ${duration}s, proxy on core $proxy_cpu, lighttpd on core $backend_cpu, wrk -t2 -c100 on cores $load_cpus"

declare -A samples rps
for round in $(seq 1 "$rounds"); do
  line="round $round:"
  for name in "${proxies[@]}"; do
    start "$name"
    r=$(load)
    stop
    samples[$name]+="$r "
    line+=" $name $r"
  done
  echo "$line"
done
for name in "${proxies[@]}"; do
  rps[$name]=$(echo "${samples[$name]}" | tr ' ' '\n' | grep -v '^$' | median)
done

echo
echo "== 1 KB through the proxy, requests per second (median of $rounds)"
for name in "${proxies[@]}"; do
  printf '  %-15s %10.0f\n' "$name" "${rps[$name]}"
done
echo "  vantorel/nginx, no back-end reuse:   $(ratio "${rps[vantorel_plain]}" "${rps[nginx_plain]}")  (target >= 1.50)"
echo "  vantorel/HAProxy, reuse:             $(ratio "${rps[vantorel_reuse]}" "${rps[haproxy]}")  (target >= 1.00)"
echo "  vantorel/nginx, upstream keep-alive: $(ratio "${rps[vantorel_reuse]}" "${rps[nginx_reuse]}")"

# ------------------------------------------------------------- memory
# N clients ask for 64 MiB each and read nothing: every exchange is held
# at the proxy as long as the client's socket is full.
rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}
start vantorel_reuse
curl -s -o /dev/null "http://127.0.0.1:$port/1k.bin"
base=$(rss_kib "$server_pid")
coproc SLOW { python3 - "$port" "$slow_n" <<'PY'
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET /64m.bin HTTP/1.1\r\nHost: x\r\n\r\n")
    held.append(s)
time.sleep(2)
print("ready", len(held), flush=True)
sys.stdin.readline()
PY
}
read -r line <&"${SLOW[0]}"
total=$(rss_kib "$server_pid")
echo >&"${SLOW[1]}"
wait "$SLOW_PID" 2>/dev/null || true
stop
echo
echo "== memory held per relayed exchange ($slow_n clients reading none of a 64 MiB answer)"
echo "  vantorel: idle $base KiB, with them $total KiB: $(awk -v t="$total" -v b="$base" -v n="$slow_n" 'BEGIN {printf "%.1f", (t - b) / n}') KiB per exchange"
