/* Opening the system log, with an answer.
 *
 * The platform's openlog cannot fail, yet the log it opens may be out of
 * reach: on Linux nothing listens on the log socket in many containers,
 * and on Windows the event source may not register.  A writer that sends
 * its lines to the system log opens it here first, so that it can refuse
 * to start instead of losing every line in silence.  The lines themselves
 * go out through vantorel_syslog (base/util.h).
 *
 * Opens are counted: the log stays open until the last user closes it.
 * The POSIX implementation lives in base/system_log.cpp, the Windows one
 * in base/win32/system_log.cpp.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_SYSTEM_LOG_H
#define VANTOREL_SYSTEM_LOG_H

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* Opens the system log under `ident` (Windows registers its one event
 * source whatever the ident).  ret_error, with the reason printed, when
 * the log cannot be reached. */
VANTOREL_EXPORT ret_t vantorel_system_log_open  (const char *ident);

/* Gives back one open; the last one closes the log. */
VANTOREL_EXPORT ret_t vantorel_system_log_close (void);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_SYSTEM_LOG_H */
