/* The platform's text for an error number.
 *
 * The lowest layer of error reporting: the buffer's formatter and the
 * utilities' error printer both build on it, so it depends on nothing but
 * the shared vocabulary.  On POSIX the numbers are errno values; on
 * Windows also the socket library's and the system's codes.  The
 * implementations are base/posix/strerror.cpp and base/win32/strerror.cpp.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_STRERROR_H
#define VANTOREL_STRERROR_H

#include <stddef.h>

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* The platform's text for `err` in `buf`; null when there is none. */
VANTOREL_EXPORT char *vantorel_strerror_r (int err, char *buf, size_t bufsize);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_STRERROR_H */
