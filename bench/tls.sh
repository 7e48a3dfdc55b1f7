#!/usr/bin/env bash
# The server over TLS against Debian's nginx and h2o, side by side in one
# run, all three with the same ECDSA P-256 certificate (made here with
# openssl req) and one worker pinned to one core.
#
#   bash bench/tls.sh BUILD_DIR      (vantorel is BUILD_DIR/bin/vantorel)
#
# Cases:
#   keepalive  a 1 KB file over kept-alive TLS connections: wrk (2 threads,
#              100 connections) for TLS_BENCH_SECONDS per run;
#   new        a new TLS connection per request: wrk with "Connection:
#              close"; each connection resumes the session of the one
#              before on its thread (TLS 1.3 tickets), as long as the
#              server gives every resumption a new ticket;
#   resumed    new connections that resume their session: openssl s_time
#              -reuse, against s_time -new (full handshakes) as a check;
# the medians of TLS_BENCH_ROUNDS rounds are printed with our ratio to
# each peer.  Servers are started here and stopped by their process id.
set -euo pipefail

build=$(cd "${1:?usage: tls.sh BUILD_DIR}" && pwd)
rounds=${TLS_BENCH_ROUNDS:-3}
duration=${TLS_BENCH_SECONDS:-8}
vantorel="$build/bin/vantorel"
[ -x "$vantorel" ] || { echo "tls.sh: $vantorel is missing" >&2; exit 1; }
[ -e "$build/lib/vantorel/libaddon_file.so" ] || { echo "tls.sh: the file handler is not built" >&2; exit 1; }
for tool in nginx h2o wrk taskset openssl python3; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "tls.sh: $tool is not installed: run scripts/install-deps --bench" >&2
    exit 1
  }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

cores=$(nproc)
if [ "$cores" -ge 4 ]; then
  server_cpu=1; load_cpus=2,3
else
  server_cpu=0; load_cpus=1-$((cores - 1))
  echo "note: fewer than 4 cores: server on core 0, load on the rest (ratios comparable, absolute figures not)"
fi

work=$(mktemp -d /tmp/vantorel-tls-bench.XXXXXX)
chmod 755 "$work"
mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k.bin"
chmod -R a+rX "$work/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/site.key" \
  -out "$work/site.crt" -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null
chmod 644 "$work/site.key"
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 200); do
    kill -0 "$server_pid" 2>/dev/null || return 1
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),timeout=1)" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

start_vantorel() {
  cat >"$work/vantorel.conf" <<CONF
server!port = $(free_port)
server!port_tls = $port
server!listen = 127.0.0.1
server!fdlimit = 40000
server!timeout = 120
server!keepalive_max_requests = 4000000000
server!server_tokens = Product
vserver!1!nick = default
vserver!1!document_root = $work/www
vserver!1!ssl_certificate_file = $work/site.crt
vserver!1!ssl_certificate_key_file = $work/site.key
vserver!1!rule!1!match = default
vserver!1!rule!1!handler = file
CONF
  taskset -c "$server_cpu" "$vantorel" -C "$work/vantorel.conf" >"$work/vantorel.out" 2>&1 &
  server_pid=$!
}

start_nginx() {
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
  keepalive_requests 4000000000;
  keepalive_timeout 120s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:SSL:10m;
  ssl_session_timeout 1h;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/site.crt;
    ssl_certificate_key $work/site.key;
    root $work/www;
  }
}
CONF
  taskset -c "$server_cpu" "$nginx_bin" -p "$work/nginx/" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
  server_pid=$!
}

start_h2o() {
  cat >"$work/h2o.conf" <<CONF
listen:
  host: 127.0.0.1
  port: $port
  ssl:
    certificate-file: $work/site.crt
    key-file: $work/site.key
    minimum-version: TLSv1.2
num-threads: 1
user: $(id -un)
max-connections: 19000
http1-request-timeout: 120
error-log: $work/h2o.error.log
hosts:
  default:
    paths:
      /:
        file.dir: $work/www
CONF
  taskset -c "$server_cpu" h2o -c "$work/h2o.conf" >"$work/h2o.out" 2>&1 &
  server_pid=$!
}

start() {
  port=$(free_port)
  "start_$1"
  if ! wait_port; then
    echo "tls.sh: $1 did not start:" >&2
    cat "$work/$1.out" >&2 || true
    exit 1
  fi
}

stop() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

wrk_rps() {
  taskset -c "$load_cpus" wrk -t2 -c"$1" -d"${duration}s" "${@:2}" "https://127.0.0.1:$port/1k.bin" |
    awk '/^Requests\/sec:/ {print $2}'
}

# Connections per second of openssl s_time (-new or -reuse).
s_time() {
  taskset -c "$load_cpus" openssl s_time -connect "127.0.0.1:$port" -www /1k.bin "$1" -time "$duration" 2>/dev/null |
    awk '/connections in [0-9.]+ real seconds/ {n = $1; s = $4} END {if (s > 0) printf "%.0f\n", n / s; else print 0}'
}

median() {
  sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

servers=(vantorel h2o nginx)
cases=(keepalive new resumed full)
declare -A samples
echo "rounds: $rounds x ${duration}s per case, server on core $server_cpu, load on cores $load_cpus"
for round in $(seq 1 "$rounds"); do
  for name in "${servers[@]}"; do
    start "$name"
    samples[$name.keepalive]+="$(wrk_rps 100) "
    samples[$name.new]+="$(wrk_rps 50 -H 'Connection: close') "
    samples[$name.resumed]+="$(s_time -reuse) "
    samples[$name.full]+="$(s_time -new) "
    stop
  done
  echo "round $round done"
done

for c in "${cases[@]}"; do
  case $c in
    keepalive) title="1 KB over kept-alive TLS connections, requests per second" ;;
    new)       title="a new TLS connection per request (wrk, resumed from the one before), requests per second" ;;
    resumed)   title="new connections resuming their session (s_time -reuse), connections per second" ;;
    full)      title="new connections with a full handshake (s_time -new), connections per second" ;;
  esac
  echo
  echo "== $title (median of $rounds)"
  ours=$(echo "${samples[vantorel.$c]}" | tr ' ' '\n' | grep -v '^$' | median)
  for name in "${servers[@]}"; do
    value=$(echo "${samples[$name.$c]}" | tr ' ' '\n' | grep -v '^$' | median)
    ratio=$(awk -v a="$ours" -v b="$value" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')
    printf '  %-10s %10.0f   vantorel/%s = %s\n' "$name" "$value" "$name" "$ratio"
  done
done
echo
echo "targets: kept alive vantorel/h2o >= 1.0; new connections vantorel/nginx >= 1.0"
