#!/usr/bin/env bash
# The server against the web servers users would otherwise pick (Debian's
# nginx, lighttpd and h2o) and against the per-core limit of this machine
# (bench/limit.c, a minimal epoll responder), side by side in one run.
#
#   bash bench/servers.sh BUILD_DIR      (vantorel is BUILD_DIR/bin/vantorel)
#
# Every server runs on its own configuration on a loopback port with
# access logs off, one worker pinned to one core; wrk (2 threads, pinned to
# two other cores) loads it for SERVERS_BENCH_SECONDS (10) per run.  The
# servers take turns within each of SERVERS_BENCH_ROUNDS (3) rounds and
# the medians are printed with our ratio to each.  Cases:
#   ka-1k    a 1 KB file on kept-alive connections, at 10, 100 and 1,000
#            connections (limit: the kept-alive responder);
#   new-1k   the same with a new connection per request (Connection:
#            close; limit: the closing responder);
#   404      a missing file on kept-alive connections (vantorel with
#            "keepalive_on_error" on; the others keep their connections
#            after a 404 by their own default);
#   1m       a 1 MiB file, 100 connections;
#   cores    4 worker processes (nginx: 4 workers, h2o: 4 threads) on the
#            same 4 cores (4-7), wrk with one thread on each of the cores
#            from 8 up to the last (7 on a machine of 15), and our one
#            worker on the same load for the scaling (needs 12 cores;
#            SERVERS_BENCH_CORES="SERVER LOAD" moves it, e.g. "0-3 4-14").
#            Four servers' cores take wrk about as many again: with only
#            4 for wrk it is the limit of every server alike, so each run
#            prints the CPU of the server, of wrk (in % of one core) and
#            the busiest worker's over the workers' mean, which show
#            whether the servers were the limit;
#   idle     ours with 10,000 idle keep-alive connections held open while
#            the 100 busy ones run, over ours without them;
#   mem      resident size of each server holding N idle connections, per
#            connection (RSS/N, and the growth over the idle server per
#            connection).
# SERVERS_BENCH_CASES names the cases to run (for instance "1m idle";
# all by default); SERVERS_BENCH_CPUS="SERVER LOAD" moves the single-core
# cases to other cores ("12 13,14"), away from other work on the machine.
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
[ -e "$build/lib/vantorel/libaddon_file.so" ] || { echo "servers.sh: the file handler is not built" >&2; exit 1; }

for tool in nginx lighttpd h2o wrk taskset python3 cc; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || {
    echo "servers.sh: $tool is not installed: run scripts/install-deps --bench" >&2
    exit 1
  }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
lighttpd_bin=$(command -v lighttpd || echo /usr/sbin/lighttpd)

cores=$(nproc)
if [ "$cores" -ge 4 ]; then
  single_cpu=1; load_cpus=2,3
else
  single_cpu=0; load_cpus=1-$((cores - 1))
  echo "note: fewer than 4 cores: server on core 0, load on the rest (ratios comparable, absolute figures not)"
fi
[ "$cores" -ge 2 ] || { echo "servers.sh: needs at least 2 cores" >&2; exit 1; }
if [ -n "${SERVERS_BENCH_CPUS:-}" ]; then
  read -r single_cpu load_cpus <<<"$SERVERS_BENCH_CPUS"
fi
only=${SERVERS_BENCH_CASES:-}
wanted() { [ -z "$only" ] || [[ " $only " == *" $1 "* ]]; }
server_cpus=$single_cpu
single_load_cpus=$load_cpus
procs=1
# vantorel counts two descriptors per connection and refuses keep-alive
# beyond 15/16 of the connections it may hold: the idle connections and
# the busy ones must fit below that, or the idle case measures refusals
# and new connections.
fd_hard=$(ulimit -Hn)
if [ "$fd_hard" != unlimited ]; then
  fits=$(( ((fd_hard - 12) / 2 - 1) * 15 / 16 - 300 ))
  if [ "$idle_n" -gt "$fits" ]; then
    idle_n=$fits
    echo "note: descriptor limit $fd_hard: $idle_n idle connections instead of ${SERVERS_BENCH_IDLE:-10000}"
  fi
fi
ulimit -Sn "$fd_hard" 2>/dev/null || true
wrk_threads=2

work=$(mktemp -d /tmp/vantorel-servers-bench.XXXXXX)
mkdir -p "$work/empty"
# h2o started as root runs as nobody: it must reach its root.
chmod 755 "$work" "$work/empty"
head -c 1024 /dev/urandom >"$work/empty/1k.bin"
head -c 1048576 /dev/urandom >"$work/empty/1m.bin"
chmod 644 "$work/empty/"*.bin
cc -O2 -o "$work/limit" "$here/limit.c"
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
# leaving its pid in $server_pid.  vantorel asks for the whole descriptor
# limit: it counts two per connection (its socket and a back-end or file
# one).
start_vantorel() {
  local port=$1
  cat >"$work/vantorel.conf" <<CONF
server!port = $port
server!listen = 127.0.0.1
server!fdlimit = $fd_hard
server!timeout = 120
server!keepalive_max_requests = 2000000000
server!keepalive_on_error = 1
server!workers = $procs
server!server_tokens = Product
vserver!1!nick = default
vserver!1!document_root = $work/empty
vserver!1!rule!1!match = default
vserver!1!rule!1!handler = file
CONF
  taskset -c "$server_cpus" "$vantorel" -C "$work/vantorel.conf" >"$work/vantorel.out" 2>&1 &
  server_pid=$!
}

start_limit_ka() {
  taskset -c "$server_cpus" "$work/limit" "$1" keepalive >"$work/limit_ka.out" 2>&1 &
  server_pid=$!
}

start_limit_close() {
  taskset -c "$server_cpus" "$work/limit" "$1" close >"$work/limit_close.out" 2>&1 &
  server_pid=$!
}

start_nginx() {
  local port=$1
  mkdir -p "$work/nginx"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $procs;
worker_rlimit_nofile 20000;
daemon off;
master_process $( [ "$procs" -gt 1 ] && echo on || echo off );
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
  taskset -c "$server_cpus" "$nginx_bin" -p "$work/nginx/" -c "$work/nginx/nginx.conf" >"$work/nginx.out" 2>&1 &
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
  taskset -c "$server_cpus" "$lighttpd_bin" -D -f "$work/lighttpd.conf" >"$work/lighttpd.out" 2>&1 &
  server_pid=$!
}

start_h2o() {
  local port=$1
  cat >"$work/h2o.conf" <<CONF
listen:
  host: 127.0.0.1
  port: $port
num-threads: $procs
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
  taskset -c "$server_cpus" h2o -c "$work/h2o.conf" >"$work/h2o.out" 2>&1 &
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

# Requests per second of one wrk run: PATH CONNECTIONS [wrk options].
load() {
  local path=$1 conns=$2
  shift 2
  taskset -c "$load_cpus" wrk -t"$wrk_threads" -c"$conns" -d"${duration}s" "$@" "http://127.0.0.1:$port$path" |
    awk '/^Requests\/sec:/ {print $2}'
}

# CPU ticks (user and system) of a process and all its threads; 0 once
# it is gone.
ticks() {
  awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$1/stat" 2>/dev/null || echo 0
}

# Sockets a process holds (its connections, and its listeners).
sockets_of() {
  find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l
}

# A process and its children (the workers).
process_tree() {
  echo "$1"
  cat /proc/"$1"/task/*/children 2>/dev/null | tr ' ' '\n' | grep -v '^$' || true
}

# How many cores a taskset list names ("8-14", "4,6,8-9").
cpu_count() {
  local n=0 part
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
  done
  echo "$n"
}

# load for the case of several cores: prints the requests per second, and
# to stderr the CPU of the server's processes, of wrk, and the busiest
# worker over the workers' mean, measured over the middle of the run.
# NAME PATH CONNECTIONS.
load_measured() {
  local name=$1 path=$2 conns=$3 out="$work/wrk.out"
  taskset -c "$load_cpus" wrk -t"$wrk_threads" -c"$conns" -d"${duration}s" "http://127.0.0.1:$port$path" >"$out" &
  local wrk_pid=$!
  sleep 1
  local tree p
  tree=$(process_tree "$server_pid")
  declare -A t0
  for p in $tree $wrk_pid; do t0[$p]=$(ticks "$p"); done
  local start end
  start=$(date +%s.%N)
  sleep $((duration > 3 ? duration - 2 : 1))
  end=$(date +%s.%N)
  local spent=""
  for p in $tree $wrk_pid; do spent+="$p $(( $(ticks "$p") - ${t0[$p]} )) "; done
  local held=""
  for p in $tree; do [ "$p" = "$server_pid" ] || held+="$(sockets_of "$p") "; done
  wait "$wrk_pid" || true
  awk '/^Requests\/sec:/ {print $2}' "$out"
  echo "$spent" | awk -v hz="$(getconf CLK_TCK)" -v start="$start" -v end="$end" \
    -v server="$server_pid" -v wrk="$wrk_pid" -v name="$name" -v cpus="$(cpu_count "$load_cpus")" -v held="$held" '
    BEGIN { secs = end - start }
    { for (i = 1; i < NF; i += 2) { pid = $i; pct = $(i + 1) / hz / secs * 100
        if (pid == wrk) w = pct
        else { total += pct; if (pid != server) { n++; sum += pct; if (pct > max) max = pct } } } }
    END { spread = n > 1 && sum > 0 ? sprintf("busiest worker %.2fx the mean", max / (sum / n)) : "one process"
          k = split(held, c, " "); most = 0; all = 0
          for (i = 1; i <= k; i++) { all += c[i]; if (c[i] > most) most = c[i] }
          conns = k > 1 && all > 0 ? sprintf(", sockets %s: busiest %.2fx the mean", held, most / (all / k)) : ""
          printf "    %-9s server %4.0f%% (%s%s), wrk %4.0f%% of %d00%%\n", name, total, spread, conns, w, cpus }' >&2
}

median() {
  sort -g | awk '{v[NR]=$1} END {if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}

rss_kib() {
  awk '/^VmRSS:/ {print $2}' "/proc/$1/status"
}

# Starts the idle holder against $port; waits until it holds them.
hold_idle() {
  coproc HOLDER { python3 "$here/idle_holder.py" "$port" "$idle_n" /1k.bin; }
  local line
  read -r line <&"${HOLDER[0]}"
  held=${line#ready }
}

release_idle() {
  echo >&"${HOLDER[1]}"
  wait "$HOLDER_PID" 2>/dev/null || true
}

# ------------------------------------------------------------- the cases
# A case: its name, the servers, the path, the connections, and "close"
# for a new connection per request.  wrk sends a header only as
# "Name: value", with the space: "Connection:close" it drops unsent, and
# the case would measure kept-alive connections.
cases=(
  "ka-1k-c10|vantorel h2o nginx lighttpd limit_ka|/1k.bin|10|"
  "ka-1k-c100|vantorel h2o nginx lighttpd limit_ka|/1k.bin|100|"
  "ka-1k-c1000|vantorel h2o nginx lighttpd limit_ka|/1k.bin|1000|"
  "new-1k|vantorel h2o nginx lighttpd limit_close|/1k.bin|100|close"
  "404|vantorel h2o nginx lighttpd|/missing|100|"
  "1m|vantorel h2o nginx lighttpd|/1m.bin|100|"
)
declare -A samples
echo "rounds: $rounds x ${duration}s, one worker on core $single_cpu, wrk -t2 on cores $load_cpus"
for round in $(seq 1 "$rounds"); do
  line="round $round (load average $(cut -d' ' -f1-3 /proc/loadavg)):"
  for c in "${cases[@]}"; do
    IFS='|' read -r name names path conns opts <<<"$c"
    wanted "$name" || continue
    for server in $names; do
      start "$server"
      if [ "$opts" = close ]; then
        r=$(load "$path" "$conns" -H "Connection: close")
      else
        r=$(load "$path" "$conns")
      fi
      samples[$name,$server]+="$r "
      stop
    done
  done
  # Ours with 10,000 idle connections held while the busy ones run.
  if wanted idle; then
  start vantorel
  hold_idle
  samples[idle,with]+="$(load /1k.bin 100) "
  release_idle
  samples[idle,without]+="$(load /1k.bin 100) "
  stop
  fi
  echo "$line done"
done

med() { echo "${samples[$1]}" | tr ' ' '\n' | grep -v '^$' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }

echo
echo "== requests per second, median of $rounds; ratio vantorel/peer"
for c in "${cases[@]}"; do
  IFS='|' read -r name names path conns opts <<<"$c"
  wanted "$name" || continue
  ours=$(med "$name,vantorel")
  printf '  %-12s vantorel %9.0f' "$name" "$ours"
  for server in $names; do
    [ "$server" = vantorel ] && continue
    theirs=$(med "$name,$server")
    printf '   %s %.0f (%s)' "$server" "$theirs" "$(ratio "$ours" "$theirs")"
  done
  echo
done
echo "  targets: ka-1k >= 1.2x h2o at every concurrency and >= 0.9x limit_ka; new-1k >= 1.1x h2o;"
echo "           404 >= 1.1x h2o; 1m >= 1.0x lighttpd"
wanted idle && with=$(med idle,with) && without=$(med idle,without) &&
printf '  idle: with %d idle connections %.0f, without %.0f: ratio %s (target >= 0.90)\n' \
  "$idle_n" "$with" "$without" "$(ratio "$with" "$without")"

# ------------------------------------------------------- several cores
if ! wanted cores; then
  :
elif [ "$cores" -ge 12 ] || [ -n "${SERVERS_BENCH_CORES:-}" ]; then
  server_cpus=4-7; load_cpus=8-$((cores - 1))
  if [ -n "${SERVERS_BENCH_CORES:-}" ]; then
    read -r server_cpus load_cpus <<<"$SERVERS_BENCH_CORES"
  fi
  wrk_threads=$(cpu_count "$load_cpus")
  declare -A multi
  echo
  echo "== 4 workers on cores $server_cpus, wrk -t$wrk_threads -c400 on cores $load_cpus, 1 KB kept alive ($(uptime | sed 's/.*load/load/'))"
  for round in $(seq 1 "$rounds"); do
    for server in vantorel h2o nginx; do
      procs=4
      start "$server"
      multi[$server]+="$(load_measured "$server" /1k.bin 400) "
      stop
    done
    procs=1
    start vantorel
    multi[one]+="$(load_measured "one" /1k.bin 400) "
    stop
  done
  m() { echo "${multi[$1]}" | tr ' ' '\n' | grep -v '^$' | median; }
  printf '  vantorel %.0f   h2o %.0f (%s)   nginx %.0f (%s)   vantorel one worker %.0f (4 workers: %sx)\n' \
    "$(m vantorel)" "$(m h2o)" "$(ratio "$(m vantorel)" "$(m h2o)")" "$(m nginx)" "$(ratio "$(m vantorel)" "$(m nginx)")" \
    "$(m one)" "$(ratio "$(m vantorel)" "$(m one)")"
  echo "  targets: >= 1.2x h2o with 4 threads, >= 3.5x our one worker"
  server_cpus=$single_cpu; load_cpus=$single_load_cpus; wrk_threads=2; procs=1
else
  echo "note: fewer than 12 cores: the case of 4 workers is left out"
fi

# ------------------------------------------------------------- memory
wanted mem || exit 0
declare -A mem_total mem_growth
for name in vantorel h2o nginx lighttpd; do
  start "$name"
  curl -s -o /dev/null "http://127.0.0.1:$port/1k.bin" || true
  base=$(rss_kib "$server_pid")
  hold_idle
  sleep 0.5
  total=$(rss_kib "$server_pid")
  release_idle
  stop
  mem_total[$name]=$(awk -v t="$total" -v n="$held" 'BEGIN {printf "%.0f", t * 1024 / n}')
  mem_growth[$name]=$(awk -v t="$total" -v b="$base" -v n="$held" 'BEGIN {printf "%.0f", (t - b) * 1024 / n}')
done
echo
echo "== memory per idle kept-alive connection (bytes), $idle_n connections: RSS/N and growth/N"
for name in vantorel h2o nginx lighttpd; do
  printf '  %-10s %8s %8s\n' "$name" "${mem_total[$name]}" "${mem_growth[$name]}"
done
echo "  target: vantorel growth <= 512 bytes"
