/* The compressing stream that the "gzip" and "deflate" encoders share:
 * zlib's deflate, in the gzip wrapper or the zlib wrapper (which is what
 * HTTP calls "deflate").
 *
 * Every piece of body is compressed and flushed to a byte boundary, so a
 * piece in gives bytes out at once: the client sees the page grow while
 * the file is read, and the engine never waits on an encoder that holds
 * its input back.  The cost is a few bytes per piece. */
#ifndef VANTOREL_PLUGINS_ZLIB_STREAM_PRIVATE_H
#define VANTOREL_PLUGINS_ZLIB_STREAM_PRIVATE_H

#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "base/buffer.h"
#include "server/encoder.h"

namespace vantorel_zlib {

/* zlib's window bits: 15, plus 16 for the gzip wrapper. */
enum class wrapper : int { zlib = 15, gzip = 15 + 16 };

struct encoder_t {
	vantorel_encoder_t encoder;
	z_stream           stream;
	bool               started;
	wrapper            kind;
	const char        *name;    /* the Content-Encoding */
};

inline encoder_t *of(vantorel_encoder_t *enc)
{
	return reinterpret_cast<encoder_t *>(enc);
}

inline ret_t init(void *module)
{
	encoder_t *enc = static_cast<encoder_t *>(module);
	memset(&enc->stream, 0, sizeof(enc->stream));
	/* Level 6: most of the gain of the slow levels at a fraction of the cost. */
	if (deflateInit2(&enc->stream, 6, Z_DEFLATED, int(enc->kind), 8, Z_DEFAULT_STRATEGY) != Z_OK)
		return ret_error;
	enc->started = true;
	return ret_ok;
}

inline ret_t release(void *module)
{
	encoder_t *enc = static_cast<encoder_t *>(module);
	if (enc->started)
		deflateEnd(&enc->stream);
	free(enc);
	return ret_ok;
}

inline ret_t add_headers(vantorel_encoder_t *encoder, vantorel_buffer_t *buf)
{
	return vantorel_buffer_add_va(buf, "Content-Encoding: %s\r\nVary: Accept-Encoding\r\n", of(encoder)->name);
}

/* Compresses all of `in` onto the end of `out`. */
inline ret_t run(encoder_t *enc, vantorel_buffer_t *in, vantorel_buffer_t *out, int flush)
{
	if (!enc->started)
		return ret_error;
	z_stream *z = &enc->stream;
	z->next_in  = reinterpret_cast<Bytef *>(in->buf);
	z->avail_in = in->buf != NULL ? uInt(in->len) : 0;

	for (;;) {
		size_t room = deflateBound(z, z->avail_in) + 64;
		if (vantorel_buffer_ensure_addlen(out, room + 1) != ret_ok)
			return ret_nomem;
		z->next_out  = reinterpret_cast<Bytef *>(out->buf + out->len);
		z->avail_out = uInt(room);
		int rc = deflate(z, flush);
		out->len += cuint_t(room - z->avail_out);
		out->buf[out->len] = '\0';
		if (rc == Z_STREAM_ERROR)
			return ret_error;
		if (flush == Z_FINISH ? rc == Z_STREAM_END : (z->avail_in == 0 && z->avail_out > 0))
			return ret_ok;
	}
}

inline ret_t encode(vantorel_encoder_t *encoder, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	if (in->len == 0)
		return ret_ok;
	return run(of(encoder), in, out, Z_SYNC_FLUSH);
}

inline ret_t flush(vantorel_encoder_t *encoder, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	return run(of(encoder), in, out, Z_FINISH);
}

inline ret_t make(vantorel_encoder_t **out, vantorel_plugin_info_t *info, wrapper kind, const char *name)
{
	if (out == NULL)
		return ret_error;
	encoder_t *n = static_cast<encoder_t *>(calloc(1, sizeof(encoder_t)));
	if (n == NULL)
		return ret_nomem;
	vantorel_encoder_init_base(&n->encoder, info);
	n->encoder.module.init = init;
	n->encoder.module.free = release;
	n->encoder.add_headers = add_headers;
	n->encoder.encode      = encode;
	n->encoder.flush       = flush;
	n->started             = false;
	n->kind                = kind;
	n->name                = name;
	*out = &n->encoder;
	return ret_ok;
}

} // namespace vantorel_zlib

#endif /* VANTOREL_PLUGINS_ZLIB_STREAM_PRIVATE_H */
