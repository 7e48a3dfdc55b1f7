/* The "gzip" encoder: response bodies compressed by zlib's deflate in the
 * gzip wrapper (Content-Encoding: gzip), chosen from the client's
 * Accept-Encoding when the rule accepts it ("encoder!gzip = 1").  The
 * stream is the base library's (base/zlib_stream.h). */
#include "base/zlib_stream.h"
#include "server/encoder.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"

namespace {

struct gzip_encoder : vantorel_encoder_t {
	vantorel_zlib_stream_t *stream;

	static ret_t init(gzip_encoder &self) { return vantorel_zlib_stream_new(&self.stream, zlib_stream_gzip); }

	static void release(gzip_encoder &self) { vantorel_zlib_stream_free(self.stream); }

	static ret_t add_headers(gzip_encoder &, vantorel_buffer_t *buf)
	{
		static constexpr char lines[] = "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
		return vantorel_buffer_add(buf, lines, sizeof(lines) - 1);
	}

	static ret_t encode(gzip_encoder &self, vantorel_buffer_t *in, vantorel_buffer_t *out)
	{
		return vantorel_zlib_stream_encode(self.stream, in, out);
	}

	static ret_t flush(gzip_encoder &self, vantorel_buffer_t *in, vantorel_buffer_t *out)
	{
		return vantorel_zlib_stream_finish(self.stream, in, out);
	}
};

} // namespace

VANTOREL_ENCODER_PLUGIN(gzip, gzip_encoder)
