/* The named events through which a server is asked to stop or to reopen
 * its logs (base/platform.h).
 *
 * Both are manual-reset events on every side (the service's launcher,
 * the server, the tools that set them), so that a set event stays set
 * until the server has seen it: the server resets it when it looks, and a
 * server that makes its own event anew clears what a predecessor of the
 * same instance left set.  An event made by the launcher (the instance
 * came from the environment) is left as it is: it belongs to the
 * launcher.
 *
 * The events have default security: only the account the server runs
 * as (and the administrators) may set them.  An allow-everybody access
 * list would let any local account stop the server.  The handles are
 * inheritable, as the service's start-up passes them on. */
#include "base/platform.h"
#include "base/platform_private.h"

#include <windows.h>

namespace {

struct watched_event {
	const char *base;
	HANDLE      handle;
	bool        checked_once;
	time_t      last_check;
};

watched_event exit_event   = {VANTOREL_WIN32_EXIT_EVENT, NULL, false, 0};
watched_event reopen_event = {VANTOREL_WIN32_REOPEN_EVENT, NULL, false, 0};

HANDLE make_event(const char *base)
{
	bool inherited = false;
	const char *instance = vantorel_events_instance(&inherited);
	vantorel_buffer_t name = VANTOREL_BUF_INIT;
	if (vantorel_win32_event_name(base, instance, &name) != ret_ok) {
		vantorel_buffer_mrproper(&name);
		return NULL;
	}
	SECURITY_ATTRIBUTES attributes = {sizeof(attributes), NULL, TRUE};
	HANDLE handle = CreateEventA(&attributes, TRUE, FALSE, name.buf);
	if (handle != NULL && GetLastError() == ERROR_ALREADY_EXISTS && !inherited)
		ResetEvent(handle);
	vantorel_buffer_mrproper(&name);
	return handle;
}

/* Whether `event` was set since the last look; `failed` is the answer
 * when the event cannot be made. */
bool look_at(watched_event *event, time_t bogo_now, bool failed)
{
	if (event->handle == NULL) {
		event->handle = make_event(event->base);
		if (event->handle == NULL)
			return failed;
	}
	if (event->checked_once && bogo_now == event->last_check)
		return false;
	event->checked_once = true;
	event->last_check   = bogo_now;

	if (WaitForSingleObject(event->handle, 0) != WAIT_OBJECT_0)
		return false;
	ResetEvent(event->handle);
	return true;
}

} // namespace

vantorel_boolean_t vantorel_win32_shutdown_signaled(time_t bogo_now)
{
	/* A server that cannot be asked to stop must not run. */
	return look_at(&exit_event, bogo_now, true);
}

vantorel_boolean_t vantorel_win32_reopen_signaled(time_t bogo_now)
{
	return look_at(&reopen_event, bogo_now, false);
}
