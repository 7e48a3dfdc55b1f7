/* Sets the named stop event that the service program uses to stop the
 * server ("vantorel_exit_1"), as the service would.  Exit status 0 once
 * set, 1 when no server has made the event. */
#include <cstdio>

#include <windows.h>

#include "base/platform.h"

int main()
{
	HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, VANTOREL_WIN32_EXIT_EVENT);
	if (event == NULL) {
		fprintf(stderr, "no event %s\n", VANTOREL_WIN32_EXIT_EVENT);
		return 1;
	}
	BOOL ok = SetEvent(event);
	CloseHandle(event);
	return ok ? 0 : 1;
}
