/* The "gzip" encoder: response bodies compressed by zlib's deflate in the
 * gzip wrapper (Content-Encoding: gzip), chosen from the client's
 * Accept-Encoding when the rule accepts it ("encoder!gzip = 1").  The
 * stream is the base library's (base/zlib_stream.h). */
#include <cstdlib>

#include "base/zlib_stream.h"
#include "server/encoder.h"
#include "server/plugin_loader.h"

namespace {

struct gzip_encoder : vantorel_encoder_t {
	vantorel_zlib_stream_t *stream;
};

gzip_encoder *of(void *module)
{
	return static_cast<gzip_encoder *>(static_cast<vantorel_encoder_t *>(module));
}

ret_t gzip_init(void *module)
{
	return vantorel_zlib_stream_new(&of(module)->stream, zlib_stream_gzip);
}

ret_t gzip_free(void *module)
{
	gzip_encoder *enc = of(module);
	vantorel_zlib_stream_free(enc->stream);
	free(enc);
	return ret_ok;
}

ret_t gzip_add_headers(vantorel_encoder_t *, vantorel_buffer_t *buf)
{
	static constexpr char lines[] = "Content-Encoding: gzip\r\nVary: Accept-Encoding\r\n";
	return vantorel_buffer_add(buf, lines, sizeof(lines) - 1);
}

ret_t gzip_encode(vantorel_encoder_t *encoder, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	return vantorel_zlib_stream_encode(of(encoder)->stream, in, out);
}

ret_t gzip_flush(vantorel_encoder_t *encoder, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	return vantorel_zlib_stream_finish(of(encoder)->stream, in, out);
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT ret_t vantorel_encoder_gzip_new (vantorel_encoder_t **encoder);

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_gzip_info = {
	vantorel_encoder, VANTOREL_PLUGIN_FUNC(vantorel_encoder_gzip_new), NULL, "gzip"};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_gzip_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_encoder_gzip_new(vantorel_encoder_t **encoder)
{
	if (encoder == NULL)
		return ret_error;
	auto *n = static_cast<gzip_encoder *>(calloc(1, sizeof(gzip_encoder)));
	if (n == NULL)
		return ret_nomem;
	vantorel_encoder_init_base(n, &vantorel_gzip_info);
	n->module.init = gzip_init;
	n->module.free = gzip_free;
	n->add_headers = gzip_add_headers;
	n->encode      = gzip_encode;
	n->flush       = gzip_flush;
	n->stream      = NULL;
	*encoder = n;
	return ret_ok;
}

} // extern "C"
