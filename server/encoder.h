/* Encoders: transformations of a response body (compression, say).
 *
 * A rule's configuration entry holds a table of the encoders it accepts
 * (name to constructor); the connection picks one from the client's
 * Accept-Encoding, and the thread passes every piece of body through it.
 * Every encoder embeds this record first.  Its operations answer ret_ok
 * or a negative result; unlike a handler's, an encoder's own free also
 * releases the record.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_ENCODER_H
#define VANTOREL_ENCODER_H

#include "base/common.h"
#include "base/buffer.h"
#include "server/module.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

typedef ret_t (*vantorel_encoder_func_add_headers_t) (vantorel_encoder_t *enc, vantorel_buffer_t *buf);
typedef ret_t (*vantorel_encoder_func_encode_t)      (vantorel_encoder_t *enc, vantorel_buffer_t *in, vantorel_buffer_t *out);
typedef ret_t (*vantorel_encoder_func_flush_t)       (vantorel_encoder_t *enc, vantorel_buffer_t *in, vantorel_buffer_t *out);

struct vantorel_encoder {
	vantorel_module_t                    module;       /* no properties */
	vantorel_encoder_func_add_headers_t  add_headers;  /* its Content-Encoding line, say */
	vantorel_encoder_func_encode_t       encode;       /* in -> out */
	vantorel_encoder_func_flush_t        flush;        /* the last bytes; ends the stream */
	vantorel_connection_t               *conn;         /* not owned */
};

#define VANTOREL_ENCODER(x) ((vantorel_encoder_t *)(x))

VANTOREL_EXPORT ret_t vantorel_encoder_init_base   (vantorel_encoder_t *enc, vantorel_plugin_info_t *info);

/* Stores the connection, then runs the encoder's init. */
VANTOREL_EXPORT ret_t vantorel_encoder_init        (vantorel_encoder_t *enc, vantorel_connection_t *conn);

/* Dispatch: a missing operation answers ret_error. */
VANTOREL_EXPORT ret_t vantorel_encoder_add_headers (vantorel_encoder_t *enc, vantorel_buffer_t *buf);
VANTOREL_EXPORT ret_t vantorel_encoder_encode      (vantorel_encoder_t *enc, vantorel_buffer_t *in, vantorel_buffer_t *out);
VANTOREL_EXPORT ret_t vantorel_encoder_flush       (vantorel_encoder_t *enc, vantorel_buffer_t *in, vantorel_buffer_t *out);
VANTOREL_EXPORT ret_t vantorel_encoder_free        (vantorel_encoder_t *enc);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_ENCODER_H */
