/* Test logger plug-in "vs_logger": keeps the "file" key of its node. */
#include <cstdlib>

#include "base/config_node.h"
#include "server/plugin.h"
#include "server/plugin_loader.h"
#include "tests/server/plugins/vs_plugins.h"

// Makes a logger that keeps the "file" text of its node in a buffer of its own and installs no
// writing functions. The information record is declared ahead because the constructor passes it to
// the base init, while the record itself names the constructor.
extern "C" VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_vs_logger_info;

namespace {

ret_t logger_free(void *logger)
{
	vantorel_buffer_mrproper(&static_cast<vs_logger_t *>(logger)->file);
	return ret_ok;
}

ret_t logger_new(vantorel_logger_t **logger, vantorel_config_node_t *config)
{
	vs_logger_t *n = static_cast<vs_logger_t *>(calloc(1, sizeof(vs_logger_t)));
	if (n == NULL)
		return ret_nomem;
	ret_t ret = vantorel_logger_init_base(&n->logger, &vantorel_vs_logger_info);
	if (ret != ret_ok) {
		// Nothing but the bare allocation exists yet, so free undoes it all.
		free(n);
		return ret;
	}
	// Installed before the key is read, so that a logger left behind by a failure can still
	// release its buffer.
	n->logger.module.free = logger_free;
	vantorel_buffer_init(&n->file);
	*logger = &n->logger;

	vantorel_buffer_t *file = NULL;
	if (vantorel_config_node_read(config, "file", &file) != ret_ok)
		return ret_error; /* the logger is made: the caller releases it */
	return vantorel_buffer_add_buffer(&n->file, file);
}

} // namespace

extern "C" {

vantorel_plugin_info_t vantorel_vs_logger_info = {vantorel_logger, VANTOREL_PLUGIN_FUNC(logger_new), NULL, "vs_logger"};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_vs_logger_init(vantorel_plugin_loader_t *) {}

}
