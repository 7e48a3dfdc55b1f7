/* The cached clock.
 *
 * The server's main loop refreshes these variables once per step, so that
 * request handling, response heads and log lines read the current second
 * without asking the system, and the RFC 1123 text of the "Date" header is
 * formatted once per second and shared.  Other libraries and plug-ins read
 * the variables directly; a reader in another thread brackets its reads
 * with vantorel_bogotime_lock_read() and vantorel_bogotime_release(). */
#ifndef VANTOREL_BOGOTIME_H
#define VANTOREL_BOGOTIME_H

#include <time.h>
#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

/* The current second, as of the last update; it never moves backwards. */
VANTOREL_EXPORT extern time_t            vantorel_bogonow_now;
/* That second, broken down in UTC and in local time. */
VANTOREL_EXPORT extern struct tm         vantorel_bogonow_tmgmt;
VANTOREL_EXPORT extern struct tm         vantorel_bogonow_tmloc;
/* That second as "Sun, 06 Nov 1994 08:49:37 GMT". */
VANTOREL_EXPORT extern vantorel_buffer_t vantorel_bogonow_strgmt;
/* '+' when the C library's zone value (seconds west of UTC, without
 * daylight saving) is zero or positive, '-' when it is negative; and the
 * magnitude of that value in whole hours. */
VANTOREL_EXPORT extern cint_t            vantorel_bogonow_tzloc_sign;
VANTOREL_EXPORT extern cint_t            vantorel_bogonow_tzloc_offset;

VANTOREL_EXPORT ret_t vantorel_bogotime_init       (void);
VANTOREL_EXPORT ret_t vantorel_bogotime_update     (void);
VANTOREL_EXPORT ret_t vantorel_bogotime_try_update (void);
VANTOREL_EXPORT ret_t vantorel_bogotime_lock_read  (void);
VANTOREL_EXPORT ret_t vantorel_bogotime_release    (void);
VANTOREL_EXPORT ret_t vantorel_bogotime_free       (void);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_BOGOTIME_H */
