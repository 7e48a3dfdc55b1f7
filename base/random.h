/* Unpredictable bytes from the operating system's cryptographic source.
 *
 * Anything a client must not be able to guess (authentication nonces,
 * for one) is drawn from here, never from the clock or rand().  On Linux
 * the bytes come from getrandom(), on other POSIX systems from
 * getentropy(), on Windows from the system's preferred generator.  The
 * Windows side lives in base/win32/random.cpp.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_RANDOM_H
#define VANTOREL_RANDOM_H

#include <stddef.h>
#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* Fills `len` bytes at `out`.  ret_ok, or ret_error when the system
 * cannot provide them (the buffer is then unusable). */
VANTOREL_EXPORT ret_t vantorel_random_bytes (void *out, size_t len);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_RANDOM_H */
