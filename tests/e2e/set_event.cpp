/* Sets a server's named event as the service program would: the stop
 * event ("vantorel_exit_1" of the instance), or with -reopen the
 * log-reopen event.  The instance is the server's port, or what the
 * service names it.
 *   e2e_set_event [-reopen] INSTANCE
 * Exit status 0 once set, 1 when no server has made the event. */
#include <cstdio>
#include <cstring>

#include <windows.h>

#include "base/platform.h"

int main(int argc, char **argv)
{
	const char *base = VANTOREL_WIN32_EXIT_EVENT;
	int         at   = 1;
	if (at < argc && strcmp(argv[at], "-reopen") == 0) {
		base = VANTOREL_WIN32_REOPEN_EVENT;
		at++;
	}
	vantorel_buffer_t name = VANTOREL_BUF_INIT;
	if (vantorel_win32_event_name(base, at < argc ? argv[at] : "", &name) != ret_ok)
		return 1;
	HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.buf);
	if (event == NULL) {
		fprintf(stderr, "no event %s\n", name.buf);
		vantorel_buffer_mrproper(&name);
		return 1;
	}
	BOOL ok = SetEvent(event);
	CloseHandle(event);
	vantorel_buffer_mrproper(&name);
	return ok ? 0 : 1;
}
