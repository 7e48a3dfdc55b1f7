/* Compressing streams of zlib's deflate, for the content codings of HTTP:
 * "gzip" (the gzip wrapper) and "deflate" (the zlib wrapper, which is what
 * HTTP means by that name).  The "gzip" and "deflate" encoders both run
 * on this one stream.
 *
 * Every piece given to vantorel_zlib_stream_encode is compressed and
 * flushed to a byte boundary, so a piece in gives bytes out at once: the
 * client sees the page grow while the file is read, and the engine never
 * waits on an encoder that holds its input back.  The cost is a few
 * bytes per piece.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_ZLIB_STREAM_H
#define VANTOREL_ZLIB_STREAM_H

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	zlib_stream_deflate = 0,   /* the zlib wrapper: Content-Encoding "deflate" */
	zlib_stream_gzip    = 1    /* the gzip wrapper: Content-Encoding "gzip" */
} vantorel_zlib_stream_kind_t;

typedef struct vantorel_zlib_stream vantorel_zlib_stream_t;

/* ret_ok, ret_nomem, or ret_error when zlib refuses to start. */
VANTOREL_EXPORT ret_t vantorel_zlib_stream_new    (vantorel_zlib_stream_t **stream, vantorel_zlib_stream_kind_t kind);
VANTOREL_EXPORT ret_t vantorel_zlib_stream_free   (vantorel_zlib_stream_t *stream);

/* The Content-Encoding name of the stream's kind. */
VANTOREL_EXPORT const char *vantorel_zlib_stream_coding (vantorel_zlib_stream_kind_t kind);

/* Compresses all of `in` onto the end of `out`, flushed; an empty `in`
 * adds nothing. */
VANTOREL_EXPORT ret_t vantorel_zlib_stream_encode (vantorel_zlib_stream_t *stream, vantorel_buffer_t *in, vantorel_buffer_t *out);

/* Compresses `in` (which may be empty) and ends the stream. */
VANTOREL_EXPORT ret_t vantorel_zlib_stream_finish (vantorel_zlib_stream_t *stream, vantorel_buffer_t *in, vantorel_buffer_t *out);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_ZLIB_STREAM_H */
