/* Test handler plug-in "vs_bare": a handler record without a constructor. */
#include "server/plugin.h"
#include "server/plugin_loader.h"

extern "C" {

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_handler_t vantorel_vs_bare_info = {
	{vantorel_handler, NULL, NULL, "vs_bare"}, http_all_methods};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_vs_bare_init(vantorel_plugin_loader_t *) {}

}
