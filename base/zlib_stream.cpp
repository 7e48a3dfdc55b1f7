/* Compressing streams (base/zlib_stream.h). */
#include "base/zlib_stream.h"

#include <cstdlib>
#include <new>

#include <zlib.h>

// Feeds buffers through one zlib deflate state and appends the compressed bytes to the caller's
// output. A stream is created, given pieces through encode, ended once by finish and then freed;
// encode and finish share run() and differ in the flush mode. After the end is written, run()
// refuses further work.
struct vantorel_zlib_stream {
	z_stream stream{};
	bool     started  = false;
	bool     finished = false;
};

namespace {

/* zlib's window bits: 15, plus 16 for the gzip wrapper. */
int window_bits(vantorel_zlib_stream_kind_t kind)
{
	return kind == zlib_stream_gzip ? 15 + 16 : 15;
}

// Leaves `in` itself unchanged, so the caller must empty it before reusing it for the next piece.
ret_t run(vantorel_zlib_stream_t *s, vantorel_buffer_t *in, vantorel_buffer_t *out, int flush)
{
	if (!s->started || s->finished)
		return ret_error;
	z_stream *z = &s->stream;
	z->next_in  = in != nullptr && in->buf != nullptr ? reinterpret_cast<Bytef *>(in->buf) : nullptr;
	z->avail_in = in != nullptr && in->buf != nullptr ? uInt(in->len) : 0;

	for (;;) {
		size_t room = deflateBound(z, z->avail_in) + 64;
		// The extra byte holds the NUL written below, which zlib is not told about.
		if (vantorel_buffer_ensure_addlen(out, cuint_t(room + 1)) != ret_ok)
			return ret_nomem;
		z->next_out  = reinterpret_cast<Bytef *>(out->buf + out->len);
		z->avail_out = uInt(room);
		int rc = deflate(z, flush);
		// With room 100 and avail_out 30 left, 70 bytes were written.
		out->len += cuint_t(room - z->avail_out);
		out->buf[out->len] = '\0';
		if (rc == Z_STREAM_ERROR)
			return ret_error;
		if (flush == Z_FINISH && rc == Z_STREAM_END) {
			s->finished = true;
			return ret_ok;
		}
		// A full output area may mean zlib still holds bytes, so another round follows. If nothing
		// was left, that round answers Z_BUF_ERROR, which is harmless and ends here.
		if (flush != Z_FINISH && z->avail_in == 0 && z->avail_out > 0)
			return ret_ok;
	}
}

} // namespace

ret_t vantorel_zlib_stream_new(vantorel_zlib_stream_t **stream, vantorel_zlib_stream_kind_t kind)
{
	VANTOREL_RETURN_IF_FAIL(stream != NULL, ret_error);
	auto *n = new (std::nothrow) vantorel_zlib_stream;
	VANTOREL_RETURN_IF_NOMEM(n);
	/* Level 6: most of the gain of the slow levels at a fraction of the cost. */
	if (deflateInit2(&n->stream, 6, Z_DEFLATED, window_bits(kind), 8, Z_DEFAULT_STRATEGY) != Z_OK) {
		delete n;
		return ret_error;
	}
	n->started = true;
	*stream = n;
	return ret_ok;
}

ret_t vantorel_zlib_stream_free(vantorel_zlib_stream_t *stream)
{
	if (stream == NULL)
		return ret_ok;
	if (stream->started)
		deflateEnd(&stream->stream);
	delete stream;
	return ret_ok;
}

const char *vantorel_zlib_stream_coding(vantorel_zlib_stream_kind_t kind)
{
	return kind == zlib_stream_gzip ? "gzip" : "deflate";
}

ret_t vantorel_zlib_stream_encode(vantorel_zlib_stream_t *stream, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	VANTOREL_RETURN_IF_FAIL(stream != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(out != NULL, ret_error);
	// Returns before run() checks the state, so an empty piece gets ret_ok even after finish.
	if (in == NULL || in->len == 0)
		return ret_ok;
	return run(stream, in, out, Z_SYNC_FLUSH);
}

ret_t vantorel_zlib_stream_finish(vantorel_zlib_stream_t *stream, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	VANTOREL_RETURN_IF_FAIL(stream != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(out != NULL, ret_error);
	return run(stream, in, out, Z_FINISH);
}
