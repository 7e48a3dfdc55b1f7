/* The system log for the Windows build: the event log.
 *
 * openlog registers the event source "Vantorel", syslog reports one
 * message as one event, closelog deregisters the source.
 *
 * Windows only; valid C11 and C++. */
#ifndef VANTOREL_WIN32_SYSLOG_H
#define VANTOREL_WIN32_SYSLOG_H

#include <stdarg.h>
#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* Priorities (the low three bits of a priority argument). */
#define LOG_EMERG    0
#define LOG_ALERT    1
#define LOG_CRIT     2
#define LOG_ERR      3
#define LOG_WARNING  4
#define LOG_NOTICE   5
#define LOG_INFO     6
#define LOG_DEBUG    7
#define LOG_PRIMASK  0x07

/* Facilities and options: accepted, not used by the event log. */
#define LOG_KERN     (0 << 3)
#define LOG_USER     (1 << 3)
#define LOG_DAEMON   (3 << 3)
#define LOG_AUTH     (4 << 3)
#define LOG_LOCAL0   (16 << 3)
#define LOG_LOCAL1   (17 << 3)
#define LOG_LOCAL2   (18 << 3)
#define LOG_LOCAL3   (19 << 3)
#define LOG_LOCAL4   (20 << 3)
#define LOG_LOCAL5   (21 << 3)
#define LOG_LOCAL6   (22 << 3)
#define LOG_LOCAL7   (23 << 3)

#define LOG_PID      0x01
#define LOG_CONS     0x02
#define LOG_ODELAY   0x04
#define LOG_NDELAY   0x08
#define LOG_NOWAIT   0x10

/* The longest message, in bytes with its NUL; longer ones are cut. */
#define VANTOREL_WIN32_SYSLOG_MAX 1024

VANTOREL_EXPORT void openlog  (const char *ident, int logopt, int facility);
VANTOREL_EXPORT void closelog (void);
VANTOREL_EXPORT void syslog   (int priority, const char *format, ...) VANTOREL_PRINTF(2, 3);
VANTOREL_EXPORT void vsyslog  (int priority, const char *format, va_list args) VANTOREL_PRINTF(2, 0);

/* True while the event source is registered: openlog cannot answer, so
 * whoever must know whether messages will arrive asks here. */
VANTOREL_EXPORT vantorel_boolean_t vantorel_win32_syslog_is_open (void);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_WIN32_SYSLOG_H */
