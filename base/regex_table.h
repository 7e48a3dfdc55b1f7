/* Regular-expression table: each pattern text compiled once.
 *
 * Rules and handlers that match request paths ask here for the compiled
 * form of their pattern on every request; the first request compiles it,
 * later ones find it.  The key is the exact pattern text: patterns that
 * differ in letter case are different patterns.  A pattern that does not
 * compile is reported and not stored, so the next request tries again.
 * Compiled patterns stay until the table is freed.  Nothing here locks.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_REGEX_TABLE_H
#define VANTOREL_REGEX_TABLE_H

#include "base/common.h"
#include "base/avl.h"
#include "base/regex.h"

VANTOREL_BEGIN_C_DECLS

typedef struct vantorel_regex_table {
	vantorel_avl_t cache;   /* pattern text (exact) -> vantorel_regex_t */
} vantorel_regex_table_t;

#define VANTOREL_REGEX_TABLE(t) ((vantorel_regex_table_t *)(t))

VANTOREL_EXPORT ret_t vantorel_regex_table_new  (vantorel_regex_table_t **table);
VANTOREL_EXPORT ret_t vantorel_regex_table_free (vantorel_regex_table_t *table);

/* Makes sure `pattern` is compiled and stored: ret_ok or ret_error. */
VANTOREL_EXPORT ret_t vantorel_regex_table_add  (vantorel_regex_table_t *table, const char *pattern);

/* The compiled form of `pattern`, compiled first when new: ret_ok or
 * ret_error.  The table keeps it; the caller must not free it. */
VANTOREL_EXPORT ret_t vantorel_regex_table_get  (vantorel_regex_table_t *table, const char *pattern,
                                                 vantorel_regex_t **regex);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_REGEX_TABLE_H */
