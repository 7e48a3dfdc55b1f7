/* Test plug-in "noinit": an information record of no particular kind,
 * without a constructor, and no init function. */
#include "server/plugin.h"

extern "C" {

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_noinit_info = {vantorel_generic, NULL, NULL, "noinit"};

} // extern "C"
