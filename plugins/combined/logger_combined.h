/* The "combined" logger: the "ncsa" logger (plugins/ncsa/logger_ncsa.h)
 * with its combined switch on, so that access lines carry the referring
 * page and the user agent after the common fields.  It takes the same
 * configuration keys ("access", "error"); the "logger" node is handed to
 * the NCSA logger as it is.
 *
 *   vserver!1!logger = combined
 *   vserver!1!logger!access!type = file
 *   vserver!1!logger!access!filename = /var/log/vantorel/access.log
 *
 * This plug-in links against libaddon_ncsa, which must be in the same
 * plug-in directory; its dependency file has the loader load "ncsa"
 * first, and its initialisation makes sure "ncsa" is registered.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_LOGGER_COMBINED_H
#define VANTOREL_LOGGER_COMBINED_H

#include "base/common.h"
#include "base/config_node.h"
#include "plugins/ncsa/logger_ncsa.h"
#include "server/logger.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

typedef vantorel_logger_ncsa_t vantorel_logger_combined_t;

VANTOREL_PLUGIN_EXPORT extern vantorel_plugin_info_t vantorel_combined_info;

/* Loads "ncsa" through `loader` the first time it runs in the process. */
VANTOREL_PLUGIN_EXPORT void  vantorel_plugin_combined_init  (vantorel_plugin_loader_t *loader);

VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_combined_new   (vantorel_logger_t **logger, vantorel_config_node_t *config);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_LOGGER_COMBINED_H */
