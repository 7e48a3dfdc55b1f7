/* The error handler: the HTML page of an error status.
 *
 * The connection installs it whenever a request is refused and the
 * virtual server has no error handler of its own.  The page names the
 * status and, for some statuses, says more: the moved document's new
 * address, the request head that could not be understood (without the
 * lines that carry credentials or cookies), the URL that was not found.
 * Everything taken from the request is HTML-escaped.
 *
 * Its information record is exported like a plug-in's, but the loader's
 * table does not hold it: connections create it directly.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_HANDLER_ERROR_H
#define VANTOREL_HANDLER_ERROR_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/config_node.h"
#include "server/handler.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_handler_t handler;
	vantorel_buffer_t  content;   /* the page */
} vantorel_handler_error_t;

#define VANTOREL_HANDLER_ERROR(x) ((vantorel_handler_error_t *)(x))

VANTOREL_EXPORT extern vantorel_plugin_info_handler_t vantorel_error_info;

VANTOREL_EXPORT ret_t vantorel_handler_error_new       (vantorel_handler_t **hdl, vantorel_connection_t *conn,
                                                        vantorel_module_props_t *props);
VANTOREL_EXPORT ret_t vantorel_handler_error_configure (vantorel_config_node_t *conf, vantorel_server_t *srv,
                                                        vantorel_module_props_t **props);
VANTOREL_EXPORT void  vantorel_plugin_error_init       (vantorel_plugin_loader_t *loader);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_HANDLER_ERROR_H */
