/* MD5 message digest (RFC 1321).
 *
 * Used by the buffer encodings (hexadecimal digests for digest
 * authentication and nonces), by the MD5-based password crypt, and by
 * validator plug-ins that check password files, which is why the raw
 * streaming interface is exported as well.
 *
 * Typical use: MD5Init, any number of MD5Update calls, MD5Final.  The
 * context lives in the caller's memory; every function is re-entrant. */
#ifndef VANTOREL_MD5_H
#define VANTOREL_MD5_H

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

#define VANTOREL_MD5_DIGEST_LEN 16

typedef struct MD5Context {
	uint32_t buf[4];    /* chaining state A, B, C, D */
	uint32_t bytes[2];  /* bytes hashed so far, low word first */
	uint32_t in[16];    /* pending input (the bytes of a partial block) */
} MD5Context;

VANTOREL_EXPORT void MD5Init      (MD5Context *context);
VANTOREL_EXPORT void MD5Update    (MD5Context *context, const void *data, unsigned len);
/* Output first, then the context, which is wiped afterwards. */
VANTOREL_EXPORT void MD5Final     (unsigned char digest[16], MD5Context *context);
/* One compression step: `in` holds the block's sixteen little-endian words. */
VANTOREL_EXPORT void MD5Transform (uint32_t buf[4], const uint32_t in[16]);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_MD5_H */
