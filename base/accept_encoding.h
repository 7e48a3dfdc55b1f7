/* Reading the Accept-Encoding request header: which content codings a
 * client takes, and how much it prefers each (its q-values).
 *
 * The engine chooses the encoder from it, and a handler whose answer
 * cannot be encoded asks whether the client takes the plain bytes.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_ACCEPT_ENCODING_H
#define VANTOREL_ACCEPT_ENCODING_H

#include <stddef.h>

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* The quality, 0 (refused) to 1000, that the header value `value` (`len`
 * bytes) gives the coding `name`: that of the coding's own entry (names
 * compared without regard to case), else that of "*", else 1000 for
 * "identity" and 0 for any other coding.  An entry whose q-value cannot
 * be read counts as refused. */
VANTOREL_EXPORT int vantorel_accept_encoding_quality (const char *value, size_t len, const char *name);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_ACCEPT_ENCODING_H */
