#!/usr/bin/env bash
# Download throughput of vantorel-fetch against curl, side by side: both
# fetch one 256 MiB file from a local nginx into /dev/null, several runs
# each, and the ratio of their median throughputs is printed.
#
#   bash bench/fetch.sh BUILD_DIR      (the programs are in BUILD_DIR/bin)
#
# nginx runs here on its own configuration: a loopback port, and a private
# prefix, pid file, logs and temporary paths.  It is stopped at the end by
# its pid.
set -euo pipefail

build=$(cd "${1:?usage: fetch.sh BUILD_DIR}" && pwd)
fetch="$build/bin/vantorel-fetch"
runs=${FETCH_BENCH_RUNS:-5}
size_mib=256

[ -x "$fetch" ] || { echo "fetch.sh: $fetch is missing" >&2; exit 1; }

# Installing is scripts/install-deps --bench's business (make bench calls
# it); this script only starts what is there.
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
for tool in "$nginx_bin" curl; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "fetch.sh: $(basename "$tool") is not installed: run scripts/install-deps --bench" >&2
    exit 1
  }
done

work=$(mktemp -d /tmp/vantorel-fetch-bench.XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp" "$work/logs"
truncate -s "${size_mib}M" "$work/www/file.bin"
chmod -R a+rX "$work"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/nginx.conf" <<EOF
worker_processes 1;
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/logs/error.log;
events { worker_connections 64; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $work/tmp/body;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    types { application/octet-stream bin; }
    server {
        listen 127.0.0.1:$port;
        root $work/www;
    }
}
EOF

"$nginx_bin" -p "$work" -e "$work/logs/error.log" -c "$work/nginx.conf" &
nginx_pid=$!

url="http://127.0.0.1:$port/file.bin"
for _ in $(seq 100); do
  curl -s -o /dev/null -r 0-0 "$url" && break
  kill -0 "$nginx_pid" 2>/dev/null || { echo "fetch.sh: nginx did not start" >&2; cat "$work/logs/error.log" >&2; exit 1; }
  sleep 0.1
done

# Seconds for one download, to stdout.  A failed download has no time
# worth comparing: it stops the run (errexit does not reach into $(...)).
time_one() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null || { echo "fetch.sh: '$*' failed" >&2; return 1; }
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

ours=() theirs=()
for i in $(seq "$runs"); do
  ours+=("$(time_one "$fetch" -o /dev/null "$url")")
  theirs+=("$(time_one curl -s -o /dev/null "$url")")
done

t_ours=$(printf '%s\n' "${ours[@]}" | median)
t_curl=$(printf '%s\n' "${theirs[@]}" | median)
mibs_ours=$(awk -v s="$size_mib" -v t="$t_ours" 'BEGIN { print s / t }')
mibs_curl=$(awk -v s="$size_mib" -v t="$t_curl" 'BEGIN { print s / t }')
ratio=$(awk -v a="$mibs_ours" -v b="$mibs_curl" 'BEGIN { print a / b }')

printf 'fetch: %d MiB from nginx, median of %d runs\n' "$size_mib" "$runs"
printf '  vantorel-fetch  %8.1f MiB/s  (%.3f s)\n' "$mibs_ours" "$t_ours"
printf '  curl            %8.1f MiB/s  (%.3f s)\n' "$mibs_curl" "$t_curl"
printf '  throughput ratio vantorel-fetch / curl: %.2f\n' "$ratio"
