/* The build information report: see server/info.h.
 *
 * The compilation facts are recorded when the library is built; the
 * support lines say what this build offers, and the polling methods are
 * those the poller can create here. */
#include "server/info.h"

#include <cstdio>

#include "base/buffer.h"
#include "base/fdpoll.h"
#include "base/tls.h"
#include "base/version.h"
#include "server/server.h"

#ifndef VANTOREL_BUILD_ARGUMENTS
// Keeps the report buildable, with an empty entry, when the build does not pass its arguments.
# define VANTOREL_BUILD_ARGUMENTS ""
#endif

namespace {

struct poll_method {
	vantorel_poll_type_t type;
	const char          *name;
};

// The table order is the order of the report. It lists every candidate, and the loop in the report
// drops those the poller refuses.
constexpr poll_method poll_methods[] = {
	{vantorel_poll_epoll, "epoll"},
	{vantorel_poll_kqueue, "kqueue"},
	{vantorel_poll_port, "ports"},
	{vantorel_poll_poll, "poll"},
	{vantorel_poll_select, "select"},
	{vantorel_poll_win32, "win32-select"},
};

// A buffer that was never written has a NULL pointer, which must not reach printf's "%s". The
// result is borrowed from the buffer and must be used before that is released.
const char *text_of(const vantorel_buffer_t &buf)
{
	return buf.buf != NULL ? buf.buf : "";
}

} // namespace

ret_t vantorel_info_build_print_loader(vantorel_plugin_loader_t *loader)
{
	VANTOREL_RETURN_IF_FAIL(loader != NULL, ret_error);

	vantorel_buffer_t builtin = VANTOREL_BUF_INIT;
	// The list of plug-ins is fetched before anything is printed, so a failure leaves no partial
	// report.
	ret_t             ret     = vantorel_plugin_loader_get_mods_info(loader, &builtin);
	if (ret != ret_ok) {
		// The call may have written part of the list before failing, so the buffer is released
		// here too.
		vantorel_buffer_mrproper(&builtin);
		return ret;
	}

	printf("Compilation\n");
	printf(" Version: %s\n", vantorel_version);
	// The compiler fills in the date and time when it compiles this source, so they do not move
	// when only other sources are rebuilt.
	printf(" Compiled on: %s %s\n", __DATE__, __TIME__);
	printf(" Arguments to configure:  %s\n", VANTOREL_BUILD_ARGUMENTS);
	printf("\n");

	printf("Installation\n");
	printf(" Deps dir: %s\n", text_of(loader->deps_dir));
	printf(" Data dir: .\n");
	printf(" Icons dir: ./icons\n");
	printf(" Themes dir: ./themes\n");
	printf(" Plug-in dir: %s\n", text_of(loader->module_dir));
	printf("\n");

	printf("Plug-ins\n");
	printf(" Built-in: %s\n", text_of(builtin));
	printf("\n");

	printf("Support\n");
	printf(" IPv6: yes\n");
	printf(" OpenSSL: %s\n", vantorel_tls_available() ? "yes" : "no");
	printf(" GnuTLS: no\n");
	printf(" Pthreads: no\n");
	printf(" Tracing: yes\n");
	printf(" sendfile(): no\n");
	printf(" syslog(): yes\n");
	printf(" Polling methods: ");
	for (const poll_method &method : poll_methods) {
		int sys_limit = 0, limit = 0;
		// Only the result matters here; the two limits are demanded by the call and then ignored.
		// If just epoll and poll are accepted, the line ends in "epoll poll ".
		if (vantorel_fdpoll_get_fdlimits(method.type, &sys_limit, &limit) == ret_ok)
			printf("%s ", method.name);
	}
	printf("\n");
	// Pushes the report out now, even when stdout is a pipe or a file and therefore fully
	// buffered.
	fflush(stdout);

	vantorel_buffer_mrproper(&builtin);
	return ret_ok;
}

ret_t vantorel_info_build_print(vantorel_server_t *srv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);
	// Needs nothing from the server but its plug-in loader, which must already be set up.
	return vantorel_info_build_print_loader(&srv->loader);
}
