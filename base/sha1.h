/* SHA-1 message digest (FIPS 180-1).
 *
 * Used by the buffer encodings (raw and base64 digests) and exported for
 * plug-ins.  Typical use: sha_init, any number of sha_update calls,
 * sha_final.  The context lives in the caller's memory; every function is
 * re-entrant. */
#ifndef VANTOREL_SHA1_H
#define VANTOREL_SHA1_H

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

#define VANTOREL_SHA1_DIGEST_LEN 20

typedef struct {
	uint32_t      digest[5];  /* chaining state */
	uint32_t      count_lo;   /* message length in bits, low half */
	uint32_t      count_hi;   /* message length in bits, high half */
	unsigned char data[64];   /* pending input */
	int           local;      /* number of pending bytes in `data` */
} SHA_INFO;

VANTOREL_EXPORT void sha_init   (SHA_INFO *sha_info);
/* A negative count is refused with a precondition report. */
VANTOREL_EXPORT void sha_update (SHA_INFO *sha_info, const void *buffer, int count);
/* Context first, then the output: 20 bytes, big-endian words. */
VANTOREL_EXPORT void sha_final  (SHA_INFO *sha_info, unsigned char digest[20]);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_SHA1_H */
