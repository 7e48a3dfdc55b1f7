/* Traffic statistics of the process: what monitoring reads.
 *
 * The counters belong to the process, not to a server object: a reload
 * builds a new server, and the counts go on from where they were.  They
 * are 64-bit in every build, and only the thread that serves connections
 * changes them (this system serves from one thread).
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_STATS_H
#define VANTOREL_STATS_H

#include <time.h>

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	cullong_t requests[6];            /* answers by status class: [1] 1xx ... [5] 5xx, [0] any other */
	cullong_t bytes_in;               /* received from clients */
	cullong_t bytes_out;              /* sent to clients */
	cullong_t connections_accepted;
	time_t    started;                /* when the first server of the process was made */
} vantorel_stats_t;

/* The counters of the process; never NULL. */
VANTOREL_EXPORT vantorel_stats_t *vantorel_stats_get (void);

/* Hooks of the engine. */
VANTOREL_EXPORT void vantorel_stats_count_answer     (int status);
VANTOREL_EXPORT void vantorel_stats_count_rx         (size_t bytes);
VANTOREL_EXPORT void vantorel_stats_count_tx         (size_t bytes);
VANTOREL_EXPORT void vantorel_stats_count_connection (void);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_STATS_H */
