#!/usr/bin/env bash
# The Windows installed tree: one folder holding the programs, DLLs,
# plug-ins, conf\, www\ and logs\; started with no argument from another
# folder, the server finds its default configuration and the paths in it
# relative to its own folder, and loads its plug-ins from there.
#   check-install-win32.sh SOURCE_DIR BINARY_DIR
set -eu
source_dir=$1
binary_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
tree=$work/Vantorel
cmake --install "$binary_dir" --prefix "$tree" >/dev/null

for f in vantorel.exe vantorelserv.exe libvantorel-base-0.dll libvantorel-server-0.dll \
         plugins/libaddon_file.DLL conf/vantorel.conf conf/mime.conf www/index.html; do
  [ -e "$tree/$f" ] || { echo "missing from the tree: $f"; ls -R "$tree" | head -50; exit 1; }
done
[ -d "$tree/logs" ] || { echo "no logs folder"; exit 1; }
if grep -n "$binary_dir\|$source_dir\|/usr\|/etc\|/var" "$tree/conf/vantorel.conf"; then
  echo "the installed configuration names paths outside its tree"; exit 1
fi

export WINEPREFIX=$binary_dir/wineprefix
cd "$work"
out=$("$source_dir/scripts/wine-run" "$tree/vantorel.exe" -t 2>&1) || { echo "$out"; exit 1; }
case $out in
  *"configuration 'conf/vantorel.conf' is valid"*) ;;
  *) echo "unexpected: $out"; exit 1 ;;
esac
help=$("$source_dir/scripts/wine-run" "$tree/vantorel.exe" -h 2>&1)
case $help in
  *"sc stop Vantorel"*"vantorelserv -reopen"*) ;;
  *) echo "the usage does not tell the Windows ways: $help"; exit 1 ;;
esac
case $help in *SIGHUP*|*"HUP reloads"*) echo "the usage names signals on Windows"; exit 1 ;; esac

# Started with no argument from another folder, it serves the tree's site
# (on a free port instead of the default's 8080).
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -i "s/^server!port = .*/server!port = $port/" "$tree/conf/vantorel.conf"
"$source_dir/scripts/wine-run" "$tree/vantorel.exe" >"$work/out" 2>&1 </dev/null &
server=$!
stop() {
  "$source_dir/scripts/wine-run" "$binary_dir/bin/e2e_set_event.exe" "$port" || kill "$server"
  wait "$server" || true
}
served=""
for _ in $(seq 1 300); do
  served=$(curl -s --max-time 5 "http://127.0.0.1:$port/index.html") && [ -n "$served" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
stop
if [ "$served" != "$(cat "$tree/www/index.html")" ]; then
  echo "the tree's server did not serve its site:"; cat "$work/out"; exit 1
fi
echo "ok: the tree holds everything, and its server runs from its own folder"
