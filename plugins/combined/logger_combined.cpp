/* The "combined" logger plug-in: see plugins/combined/logger_combined.h.
 * Everything but the switch is the NCSA logger's. */
#include "plugins/combined/logger_combined.h"

#include <cstdlib>

#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"

namespace {

/* The process loads the NCSA plug-in once, however many loaders and
 * virtual servers use this one. */
bool ncsa_loaded = false;

/* Everything but the switch is the NCSA logger's. */
constexpr vantorel_plugin_kit::logger_operations operations = {
	vantorel_logger_ncsa_init,   vantorel_logger_ncsa_free,         vantorel_logger_ncsa_flush,
	vantorel_logger_ncsa_reopen, vantorel_logger_ncsa_write_access, vantorel_logger_ncsa_write_error,
	vantorel_logger_ncsa_write_string,
};

ret_t init_combined(vantorel_logger_combined_t *logger, vantorel_config_node_t *config)
{
	ret_t ret = vantorel_logger_ncsa_init_base(logger, config);
	logger->combined = true;
	return ret;
}

} // namespace

VANTOREL_PLUGIN_KIT_RECORD(combined, vantorel_logger, vantorel_logger_combined_new)

extern "C" {

void vantorel_plugin_combined_init(vantorel_plugin_loader_t *loader)
{
	if (ncsa_loaded)
		return;
	ncsa_loaded = true;
	/* A failure is the loader's to report; the functions this plug-in
	 * calls are bound already, through the link. */
	vantorel_plugin_loader_load(loader, "ncsa");
}

ret_t vantorel_logger_combined_new(vantorel_logger_t **logger, vantorel_config_node_t *config)
{
	return vantorel_plugin_kit::logger_new<vantorel_logger_combined_t, operations>(
		logger, config, &vantorel_combined_info, init_combined);
}

} // extern "C"
