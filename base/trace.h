/* Tracing: debugging lines for the modules selected at start-up.
 *
 * The environment variable "VANTOREL_TRACE" holds a list of module names
 * separated by commas ("all" selects every module, "none" none), plus the
 * words "time", "thread" and "syslog" that prefix each line with the local
 * time or the thread and send the lines to the system log instead of the
 * standard output.  A trace point names its module (or several, separated
 * by commas):
 *
 *     VANTOREL_TRACE("connection,post", "read %d bytes\n", n);
 */
#ifndef VANTOREL_TRACE_H
#define VANTOREL_TRACE_H

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_buffer_t  modules;
	vantorel_boolean_t use_syslog;
	vantorel_boolean_t print_time;
	vantorel_boolean_t print_thread;
} vantorel_trace_t;

#define VANTOREL_TRACE(entry, ...) \
	vantorel_trace_do_trace(entry, VANTOREL_SOURCE_NAME, __LINE__, VANTOREL_FUNCTION, __VA_ARGS__)

/* Reads "VANTOREL_TRACE" and, when it is set, takes its value as the list. */
VANTOREL_EXPORT ret_t vantorel_trace_init        (void);

/* Replaces the list ("none", in any case, empties it) and sets the three
 * options from the words the text contains. */
VANTOREL_EXPORT ret_t vantorel_trace_set_modules (vantorel_buffer_t *modules);

/* Points `modules` at the current list. */
VANTOREL_EXPORT ret_t vantorel_trace_get_trace   (vantorel_buffer_t **modules);

/* Writes one line when one of the entry's modules is selected. */
VANTOREL_EXPORT ret_t vantorel_trace_do_trace    (const char *entry, const char *file, int line,
                                                  const char *func, const char *format, ...) VANTOREL_PRINTF(5, 6);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_TRACE_H */
