#!/usr/bin/env bash
# Install the build tree into a scratch prefix and build a C program
# against the installed libraries the way a plug-in author would: through
# pkg-config, with nothing from the source tree.
set -euo pipefail
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vantorel-install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name vantorel-base.pc)")

cat > "$prefix/consumer.c" <<'C'
#include <string.h>
#include "base/buffer.h"
#include "base/header.h"
#include "client/url.h"
#include "admin/admin_client.h"

int main(void)
{
	vantorel_buffer_t b = VANTOREL_BUF_INIT;
	if (vantorel_buffer_add_va(&b, "%s-%d", "installed", 42) != ret_ok)
		return 1;
	if (strcmp(b.buf, "installed-42") != 0)
		return 2;
	vantorel_buffer_mrproper(&b);

	vantorel_connection_info_t *info = NULL;
	vantorel_buffer_t record = VANTOREL_BUF_INIT;
	if (vantorel_connection_info_new(&info) != ret_ok)
		return 3;
	vantorel_buffer_add(&info->id, "1", 1);
	if (vantorel_connection_info_build_record(info, &record) != ret_ok || strcmp(record.buf, "[id=1]") != 0)
		return 4;
	vantorel_buffer_mrproper(&record);
	vantorel_connection_info_free(info);
	return 0;
}
C
libdir=$(pkg-config --variable=libdir vantorel-base)
cc -std=c11 -Wall -Wextra -Werror "$prefix/consumer.c" -o "$prefix/consumer" \
   $(pkg-config --cflags --libs vantorel-client vantorel-config) -Wl,-rpath,"$libdir"
"$prefix/consumer"
# The installed program finds the installed libraries by itself and
# fetches a file from a real server.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
mkdir "$prefix/site"
echo "served to the installed tool" > "$prefix/site/page.txt"
coproc peer { exec python3 "$source_dir/tests/client/peers/http_peer.py" static "$prefix/site"; }
peer_pid=$peer_PID
trap 'kill "$peer_pid" 2>/dev/null; rm -rf "$prefix"' EXIT
read -r -t 10 port <&"${peer[0]}"
[ -n "$port" ] || { echo "the file server gave no port" >&2; exit 1; }
env -u LD_LIBRARY_PATH "$prefix/bin/vantorel-fetch" --max-time 20 -o "$prefix/got.txt" \
    "http://127.0.0.1:$port/page.txt"
cmp "$prefix/site/page.txt" "$prefix/got.txt"
echo "installed headers, libraries, pkg-config files and vantorel-fetch work from $prefix"
