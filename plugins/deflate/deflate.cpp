/* The "deflate" encoder: response bodies compressed by zlib's deflate in the
 * zlib wrapper, which HTTP names "deflate", chosen from the client's
 * Accept-Encoding when the rule accepts it ("encoder!deflate = 1").  The
 * stream is the base library's (base/zlib_stream.h). */
#include "base/zlib_stream.h"
#include "server/encoder.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"

namespace {

struct deflate_encoder : vantorel_encoder_t {
	vantorel_zlib_stream_t *stream;

	static ret_t init(deflate_encoder &self) { return vantorel_zlib_stream_new(&self.stream, zlib_stream_deflate); }

	static void release(deflate_encoder &self) { vantorel_zlib_stream_free(self.stream); }

	static ret_t add_headers(deflate_encoder &, vantorel_buffer_t *buf)
	{
		static constexpr char lines[] = "Content-Encoding: deflate\r\nVary: Accept-Encoding\r\n";
		return vantorel_buffer_add(buf, lines, sizeof(lines) - 1);
	}

	static ret_t encode(deflate_encoder &self, vantorel_buffer_t *in, vantorel_buffer_t *out)
	{
		return vantorel_zlib_stream_encode(self.stream, in, out);
	}

	static ret_t flush(deflate_encoder &self, vantorel_buffer_t *in, vantorel_buffer_t *out)
	{
		return vantorel_zlib_stream_finish(self.stream, in, out);
	}
};

} // namespace

VANTOREL_ENCODER_PLUGIN(deflate, deflate_encoder)
