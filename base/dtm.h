/* HTTP date codec.
 *
 * Clients send dates in three shapes (RFC 1123, RFC 850 and the C library's
 * asctime form, plus a time-first variant some old agents produce); the
 * server only ever writes the RFC 1123 form.  The connection reads
 * "If-Modified-Since" and "If-Range" with vantorel_dtm_str2time(); the
 * cached clock and the "Expires" header use vantorel_dtm_gmttm2str(). */
#ifndef VANTOREL_DTM_H
#define VANTOREL_DTM_H

#include <time.h>
#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* One entry of the week-day and month name tables: the short name and the
 * long name, each with its length. */
typedef struct {
	const char *name1;
	cuint_t     len1;
	const char *name2;
	cuint_t     len2;
} DtmNameLen_t;

/* Length of an RFC 1123 date text, and the area it needs (with its zero). */
#define VANTOREL_DTM_SIZE_GMTTM_STR 29
#define VANTOREL_DTM_SIZE_GMTTM_BUF 30

/* "Sun" .. "Sat" for 0 .. 6, "???" for anything else. */
VANTOREL_EXPORT const char *vantorel_dtm_wday_name  (cint_t idx);

/* "Jan" .. "Dec" for 0 .. 11, "???" for anything else. */
VANTOREL_EXPORT const char *vantorel_dtm_month_name (cint_t idx);

/* Writes "Sun, 06 Nov 1994 08:49:37 GMT" and a zero into `buf` and returns
 * 29; an area of fewer than 30 bytes receives an empty text and 0. */
VANTOREL_EXPORT size_t vantorel_dtm_gmttm2str (char *buf, size_t bufsize, const struct tm *ptm);

/* Seconds since the epoch of an HTTP date read as UTC, or -1 when the text
 * is not a date of an accepted form or lies outside 1970 .. 2036. */
VANTOREL_EXPORT time_t vantorel_dtm_str2time (const char *str);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_DTM_H */
