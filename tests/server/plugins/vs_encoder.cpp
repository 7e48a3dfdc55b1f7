/* Test encoder plug-in "vs_encoder". */
#include "server/plugin.h"
#include "server/plugin_loader.h"

namespace {

// Provides an encoder record whose constructor always returns ret_error and leaves the output
// pointer untouched, so no encoder is ever made.
ret_t encoder_new(vantorel_encoder_t **)
{
	return ret_error;
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_vs_encoder_info = {
	vantorel_encoder, VANTOREL_PLUGIN_FUNC(encoder_new), NULL, "vs_encoder"};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_vs_encoder_init(vantorel_plugin_loader_t *) {}

}
