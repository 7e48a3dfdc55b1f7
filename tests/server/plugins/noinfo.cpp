/* Test plug-in "noinfo": a library that exports an init function but no
 * information record. */
#include "server/plugin.h"

extern "C" {

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_noinfo_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

} // extern "C"
