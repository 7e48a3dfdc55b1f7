/* The "combined" logger plug-in: see plugins/combined/logger_combined.h.
 * Everything but the switch is the NCSA logger's. */
#include "plugins/combined/logger_combined.h"

#include <cstdlib>

#include "server/plugin_loader.h"

namespace {

/* The process loads the NCSA plug-in once, however many loaders and
 * virtual servers use this one. */
bool ncsa_loaded = false;

} // namespace

extern "C" {

vantorel_plugin_info_t vantorel_combined_info = {vantorel_logger, VANTOREL_PLUGIN_FUNC(vantorel_logger_combined_new),
                                                 NULL, "combined"};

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
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	vantorel_logger_combined_t *n = (vantorel_logger_combined_t *)calloc(1, sizeof(vantorel_logger_combined_t));
	VANTOREL_RETURN_IF_NOMEM(n);

	ret_t ret = vantorel_logger_init_base(&n->logger, &vantorel_combined_info);
	if (ret != ret_ok) {
		free(n);
		return ret;
	}
	n->logger.module.init  = (vantorel_module_func_init_t)vantorel_logger_ncsa_init;
	n->logger.module.free  = (vantorel_module_func_free_t)vantorel_logger_ncsa_free;
	n->logger.flush        = vantorel_logger_ncsa_flush;
	n->logger.reopen       = vantorel_logger_ncsa_reopen;
	n->logger.write_error  = vantorel_logger_ncsa_write_error;
	n->logger.write_access = vantorel_logger_ncsa_write_access;
	n->logger.write_string = vantorel_logger_ncsa_write_string;

	ret = vantorel_logger_ncsa_init_base(n, config);
	if (ret < ret_ok) {
		vantorel_logger_free(&n->logger);
		return ret;
	}
	n->combined = true;
	*logger     = &n->logger;
	return ret_ok;
}

} // extern "C"
