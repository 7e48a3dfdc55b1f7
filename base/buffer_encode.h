/* Encodings of a buffer's content: HTML escaping for generated pages,
 * base64 for authentication headers, hexadecimal, and the MD5, SHA-1 and
 * CRC-32 digests that digest authentication, nonces and password checks
 * use.
 *
 * The operations that take a second buffer `encoded` replace its content;
 * they also work when both arguments are the same buffer.  Every size is
 * checked against the 32-bit fields: a result that could not be held
 * answers ret_nomem and leaves the destination unchanged. */
#ifndef VANTOREL_BUFFER_ENCODE_H
#define VANTOREL_BUFFER_ENCODE_H

#include "base/buffer.h"
#include "base/crc32.h"

VANTOREL_BEGIN_C_DECLS

/* Appends `src` with < > & and " written as entities.  ret_error for a
 * source without storage or holding a zero byte; nothing is appended. */
VANTOREL_EXPORT ret_t vantorel_buffer_add_escape_html     (vantorel_buffer_t *buf, vantorel_buffer_t *src);
VANTOREL_EXPORT ret_t vantorel_buffer_escape_html         (vantorel_buffer_t *buf, vantorel_buffer_t *src);

/* Standard alphabet, "=" fill, no line breaks. */
VANTOREL_EXPORT ret_t vantorel_buffer_encode_base64       (vantorel_buffer_t *buf, vantorel_buffer_t *encoded);
/* In place; bytes outside the alphabet (fill, white space, ...) are skipped. */
VANTOREL_EXPORT ret_t vantorel_buffer_decode_base64       (vantorel_buffer_t *buf);

/* Two lower-case digits per byte. */
VANTOREL_EXPORT ret_t vantorel_buffer_encode_hex          (vantorel_buffer_t *buf, vantorel_buffer_t *encoded);
/* In place; stops at the first pair that is not two digits, keeping the
 * bytes decoded before it.  An odd last character is ignored. */
VANTOREL_EXPORT ret_t vantorel_buffer_decode_hex          (vantorel_buffer_t *buf);

/* `encoded` receives the 16 raw digest bytes. */
VANTOREL_EXPORT ret_t vantorel_buffer_encode_md5          (vantorel_buffer_t *buf, vantorel_buffer_t *encoded);
/* The buffer's content becomes its own MD5 as 32 lower-case digits. */
VANTOREL_EXPORT ret_t vantorel_buffer_encode_md5_digest   (vantorel_buffer_t *buf);
/* `encoded` receives the 20 raw digest bytes. */
VANTOREL_EXPORT ret_t vantorel_buffer_encode_sha1         (vantorel_buffer_t *buf, vantorel_buffer_t *encoded);
/* Both buffers end up holding the 28-character base64 SHA-1 of the
 * buffer's original content. */
VANTOREL_EXPORT ret_t vantorel_buffer_encode_sha1_base64  (vantorel_buffer_t *buf, vantorel_buffer_t *encoded);

VANTOREL_EXPORT crc_t vantorel_buffer_crc32               (vantorel_buffer_t *buf);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_BUFFER_ENCODE_H */
