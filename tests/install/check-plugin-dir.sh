#!/usr/bin/env bash
# Install the build tree into a scratch prefix, build a plug-in and a
# program against the installed server library through pkg-config, and
# check that the program's loader finds the plug-in in the installed
# lib/vantorel/ with no setting -- also after the whole tree was moved.
set -euo pipefail
build=$1
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vantorel-plugins.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/first

cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name vantorel-server.pc)")
libdir=$(pkg-config --variable=libdir vantorel-server)
plugin_dir=$libdir/vantorel
[ -d "$plugin_dir" ] || { echo "no plug-in directory $plugin_dir" >&2; exit 1; }

cat > "$scratch/hello.c" <<'C'
#include "server/plugin.h"

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_hello_info = {vantorel_generic, NULL, NULL, "hello"};
VANTOREL_PLUGIN_EXPORT int vantorel_hello_ran = 0;

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_hello_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
	vantorel_hello_ran++;
}
C
cc -std=c11 -Wall -Wextra -Werror -shared -fPIC "$scratch/hello.c" -o "$plugin_dir/libaddon_hello.so" \
   $(pkg-config --cflags vantorel-server)

cat > "$scratch/consumer.c" <<'C'
#include <stdio.h>
#include "server/plugin_loader.h"

int main(void)
{
	vantorel_plugin_loader_t loader;
	void *ran = NULL;
	if (vantorel_plugin_loader_init(&loader) != ret_ok)
		return 1;
	printf("%s\n", loader.module_dir.buf);
	if (vantorel_plugin_loader_load(&loader, "hello") != ret_ok)
		return 2;
	if (vantorel_plugin_loader_get_sym(&loader, "hello", "vantorel_hello_ran", &ran) != ret_ok || *(int *)ran != 1)
		return 3;
	vantorel_plugin_loader_mrproper(&loader);
	return 0;
}
C
# The program finds the libraries beside itself, so the tree can move.
relative_libdir=${libdir#"$prefix"/}
cc -std=c11 -Wall -Wextra -Werror "$scratch/consumer.c" -o "$prefix/consumer" \
   $(pkg-config --cflags --libs vantorel-server) -Wl,-rpath,"\$ORIGIN/$relative_libdir"

found=$("$prefix/consumer")
[ "$found" = "$(realpath "$plugin_dir")" ] || { echo "plug-in directory: $found, expected $plugin_dir" >&2; exit 1; }

mv "$prefix" "$scratch/moved"
found=$("$scratch/moved/consumer")
[ "$found" = "$(realpath "$scratch/moved/$relative_libdir/vantorel")" ] || {
  echo "after the move: $found, expected $scratch/moved/$relative_libdir/vantorel" >&2; exit 1; }
echo "the installed server library loads plug-ins from $relative_libdir/vantorel, also after the tree moved"
