/* The names of a server's stop and log-reopen events (base/platform.h).
 *
 * The names are made the same way on every platform, so that a tool on
 * one machine names the events of a server by its port or instance alone;
 * only Windows makes the events themselves (base/win32/events.cpp). */
#include "base/platform.h"
#include "base/platform_private.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string own_instance;
bool        instance_known = false;   /* fixed: the environment named it, or events exist */

void read_environment()
{
	if (instance_known)
		return;
	const char *named = getenv(VANTOREL_WIN32_INSTANCE_VARIABLE);
	if (named != NULL && named[0] != '\0') {
		own_instance   = named;
		instance_known = true;
	}
}

} // namespace

void vantorel_win32_events_port(int port)
{
	read_environment();
	if (instance_known || port <= 0)
		return;
	own_instance = std::to_string(port);
}

const char *vantorel_events_instance(bool *inherited)
{
	read_environment();
	if (inherited != NULL)
		*inherited = instance_known;
	instance_known = true;
	return own_instance.c_str();
}

ret_t vantorel_win32_event_name(const char *base, const char *instance, vantorel_buffer_t *name)
{
	VANTOREL_RETURN_IF_FAIL(base != NULL && name != NULL, ret_error);
	if (instance == NULL) {
		read_environment();
		instance = own_instance.c_str();
	}
	ret_t ret = vantorel_buffer_add(name, base, strlen(base));
	if (ret != ret_ok || instance[0] == '\0')
		return ret;
	size_t at = name->len + 1;
	ret = vantorel_buffer_add_va(name, "_%s", instance);
	for (size_t i = at; ret == ret_ok && i < name->len; i++) {
		if (name->buf[i] == '\\')
			name->buf[i] = '_';
	}
	return ret;
}
