/* The "deflate" encoder: response bodies compressed by zlib's deflate in the
 * zlib wrapper, which HTTP names "deflate", chosen from the client's
 * Accept-Encoding when the rule accepts it ("encoder!deflate = 1"). */
#include "plugins/gzip/zlib_stream_private.h"
#include "server/plugin_loader.h"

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
	return vantorel_zlib::make(encoder, &vantorel_deflate_info, vantorel_zlib::wrapper::zlib, "deflate");
}

} // extern "C"
