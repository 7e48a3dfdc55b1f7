/* Error texts for the Windows build.
 *
 * One function covers the three numbering schemes a Windows process meets:
 * the C run time's error numbers, the socket library's codes (10000 and
 * up) and the system's own error codes.
 *
 * Windows only; valid C11 and C++. */
#ifndef VANTOREL_WIN32_STRERROR_H
#define VANTOREL_WIN32_STRERROR_H

#include <stddef.h>
#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* The smallest buffer win_strerror accepts. */
#define VANTOREL_WIN32_STRERROR_MIN 64

/* Writes the text of `err` into `buf` (always NUL-terminated) and answers
 * `buf`; null when `buf` is null or `bufsize` is below 64. */
VANTOREL_EXPORT char *win_strerror (int err, char *buf, size_t bufsize);

VANTOREL_END_C_DECLS

#if defined(__cplusplus) && defined(VANTOREL_BUILDING_LIBRARY)
/* Inside the base library: the message-table text of a system error code
 * (GetLastError), without its line end, or "Unknown error %d (%#x)".
 * win_strerror cannot serve here: system codes below the run time's
 * error count would read as run-time error numbers. */
char *vantorel_win32_system_error_text (unsigned long code, char *buf, size_t bufsize);
#endif

#endif /* VANTOREL_WIN32_STRERROR_H */
