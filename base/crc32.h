/* CRC-32 (ISO-HDLC: reflected polynomial 0xEDB88320, initial value all
 * ones, final complement), the checksum of gzip and PNG.
 *
 * Exported for encoder plug-ins and used by the buffer encodings.  A CRC
 * can be computed in pieces: crc32_partial_sz(crc32_sz(a), b) is the CRC of
 * a followed by b, and a previous CRC of 0 starts afresh. */
#ifndef VANTOREL_CRC32_H
#define VANTOREL_CRC32_H

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

typedef uint32_t crc_t;

VANTOREL_EXPORT crc_t crc32_sz         (const void *buf, size_t size);
VANTOREL_EXPORT crc_t crc32_partial_sz (crc_t crc, const void *buf, size_t size);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CRC32_H */
