/* The "gzip" encoder: response bodies compressed by zlib's deflate in the
 * gzip wrapper (Content-Encoding: gzip), chosen from the client's
 * Accept-Encoding when the rule accepts it ("encoder!gzip = 1"). */
#include "plugins/gzip/zlib_stream_private.h"
#include "server/plugin_loader.h"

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
	return vantorel_zlib::make(encoder, &vantorel_gzip_info, vantorel_zlib::wrapper::gzip, "gzip");
}

} // extern "C"
