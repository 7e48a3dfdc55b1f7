/* The Windows side of opening the system log (base/system_log.h): the
 * event source of base/win32/syslog.h, whose registration is checked. */
#include "base/system_log.h"

#include <cstdio>

#include <windows.h>

#include "base/win32/strerror.h"
#include "base/win32/syslog.h"

namespace {

unsigned int open_count = 0;

} // namespace

ret_t vantorel_system_log_open(const char *ident)
{
	VANTOREL_RETURN_IF_FAIL(ident != NULL, ret_error);

	if (open_count == 0) {
		openlog(ident, LOG_PID, LOG_DAEMON);
		if (!vantorel_win32_syslog_is_open()) {
			char reason[256];
			vantorel_win32_system_error_text(GetLastError(), reason, sizeof(reason));
			fprintf(stderr, "Couldn't open the system log (event source): %s\n", reason);
			return ret_error;
		}
	}
	open_count++;
	return ret_ok;
}

ret_t vantorel_system_log_close(void)
{
	if (open_count == 0)
		return ret_ok;
	if (--open_count == 0)
		closelog();
	return ret_ok;
}
