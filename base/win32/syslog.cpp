/* The system log over the event log.
 *
 * Without openlog nothing is reported: a server that was not asked to log
 * to the system log must not fill the event log. */
#include "base/win32/syslog.h"

#include <cstdio>

#include <windows.h>

namespace {

HANDLE event_source = NULL;

/* The event log knows three kinds of entries; the syslog priorities fall
 * into them by severity. */
WORD event_type_of(int priority)
{
	switch (priority & LOG_PRIMASK) {
	case LOG_EMERG:
	case LOG_ALERT:
	case LOG_CRIT:
	case LOG_ERR:     return EVENTLOG_ERROR_TYPE;
	case LOG_WARNING: return EVENTLOG_WARNING_TYPE;
	default:          return EVENTLOG_INFORMATION_TYPE;
	}
}

} // namespace

void openlog(const char *ident, int logopt, int facility)
{
	(void)ident;
	(void)logopt;
	(void)facility;
	if (event_source == NULL)
		event_source = RegisterEventSourceA(NULL, "Vantorel");
}

void closelog(void)
{
	if (event_source == NULL)
		return;
	DeregisterEventSource(event_source);
	event_source = NULL;
}

void vsyslog(int priority, const char *format, va_list args)
{
	if (event_source == NULL || format == NULL)
		return;

	char message[VANTOREL_WIN32_SYSLOG_MAX];
	if (vsnprintf(message, sizeof(message), format, args) < 0)
		return;

	const char *strings[1] = {message};
	ReportEventA(event_source, event_type_of(priority), 0, 0, NULL, 1, 0, strings, NULL);
}

void syslog(int priority, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	vsyslog(priority, format, args);
	va_end(args);
}

vantorel_boolean_t vantorel_win32_syslog_is_open(void)
{
	return event_source != NULL;
}
