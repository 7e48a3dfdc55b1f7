/* The "deflate" encoder: response bodies compressed by zlib's deflate in the
 * zlib wrapper, which HTTP names "deflate", chosen from the client's
 * Accept-Encoding when the rule accepts it ("encoder!deflate = 1").  The
 * stream is the base library's (base/zlib_stream.h). */
#include <cstdlib>

#include "base/zlib_stream.h"
#include "server/encoder.h"
#include "server/plugin_loader.h"

namespace {

struct deflate_encoder : vantorel_encoder_t {
	vantorel_zlib_stream_t *stream;
};

deflate_encoder *of(void *module)
{
	return static_cast<deflate_encoder *>(static_cast<vantorel_encoder_t *>(module));
}

ret_t deflate_init(void *module)
{
	return vantorel_zlib_stream_new(&of(module)->stream, zlib_stream_deflate);
}

ret_t deflate_free(void *module)
{
	deflate_encoder *enc = of(module);
	vantorel_zlib_stream_free(enc->stream);
	free(enc);
	return ret_ok;
}

ret_t deflate_add_headers(vantorel_encoder_t *, vantorel_buffer_t *buf)
{
	static constexpr char lines[] = "Content-Encoding: deflate\r\nVary: Accept-Encoding\r\n";
	return vantorel_buffer_add(buf, lines, sizeof(lines) - 1);
}

ret_t deflate_encode(vantorel_encoder_t *encoder, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	return vantorel_zlib_stream_encode(of(encoder)->stream, in, out);
}

ret_t deflate_flush(vantorel_encoder_t *encoder, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	return vantorel_zlib_stream_finish(of(encoder)->stream, in, out);
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT ret_t vantorel_encoder_deflate_new (vantorel_encoder_t **encoder);

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_deflate_info = {
	vantorel_encoder, VANTOREL_PLUGIN_FUNC(vantorel_encoder_deflate_new), NULL, "deflate"};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_deflate_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_encoder_deflate_new(vantorel_encoder_t **encoder)
{
	if (encoder == NULL)
		return ret_error;
	auto *n = static_cast<deflate_encoder *>(calloc(1, sizeof(deflate_encoder)));
	if (n == NULL)
		return ret_nomem;
	vantorel_encoder_init_base(n, &vantorel_deflate_info);
	n->module.init = deflate_init;
	n->module.free = deflate_free;
	n->add_headers = deflate_add_headers;
	n->encode      = deflate_encode;
	n->flush       = deflate_flush;
	n->stream      = NULL;
	*encoder = n;
	return ret_ok;
}

} // extern "C"
