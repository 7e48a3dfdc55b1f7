/* Balancers: which back-end source serves a request.
 *
 * A balancing strategy is a plug-in of the kind balancer.  Its node in
 * the configuration carries the plug-in's name as value and a "source"
 * child listing, by entry number, the sources of the server's `source`
 * section it chooses among, in the order it uses them:
 *
 *     handler!balancer = round_robin
 *     handler!balancer!source!1 = 1
 *     handler!balancer!source!2 = 2
 *
 * A handler asks `dispatch` for a source for each request, and tells the
 * balancer through `report_failure` of a source that refused it or did
 * not answer in time, so that a strategy can leave it aside for a while.
 * The source list does not change after configuration; the sources
 * belong to the server.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_BALANCER_H
#define VANTOREL_BALANCER_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/config_node.h"
#include "server/module.h"
#include "server/plugin.h"
#include "server/source.h"

VANTOREL_BEGIN_C_DECLS

typedef ret_t (*vantorel_balancer_configure_func_t) (vantorel_balancer_t *balancer, vantorel_server_t *srv,
                                                     vantorel_config_node_t *conf);
typedef ret_t (*vantorel_balancer_dispatch_func_t)  (vantorel_balancer_t *balancer, vantorel_connection_t *conn,
                                                     vantorel_source_t **source);
typedef ret_t (*vantorel_balancer_report_func_t)    (vantorel_balancer_t *balancer, vantorel_connection_t *conn,
                                                     vantorel_source_t *source);

struct vantorel_balancer {
	vantorel_module_t                   module;        /* free is the plug-in's release of its own state */
	vantorel_source_t                 **sources;       /* the array owned, the sources not */
	cuint_t                             sources_len;
	cuint_t                             sources_size;
	vantorel_balancer_configure_func_t  configure;     /* the plug-in's; the base never calls it */
	vantorel_balancer_dispatch_func_t   dispatch;

	/* Beyond the documented record: told of a source that failed a
	 * request (may be absent). */
	vantorel_balancer_report_func_t     report_failure;
};

#define VANTOREL_BALANCER(x) ((vantorel_balancer_t *)(x))

VANTOREL_EXPORT ret_t vantorel_balancer_init_base      (vantorel_balancer_t *balancer, vantorel_plugin_info_t *info);
/* Reads the "source" list of `conf` from the server's sources. */
VANTOREL_EXPORT ret_t vantorel_balancer_configure_base (vantorel_balancer_t *balancer, vantorel_server_t *srv,
                                                        vantorel_config_node_t *conf);
VANTOREL_EXPORT ret_t vantorel_balancer_add_source     (vantorel_balancer_t *balancer, vantorel_source_t *source);
VANTOREL_EXPORT ret_t vantorel_balancer_mrproper       (vantorel_balancer_t *balancer);

/* Creates the balancer of the plug-in called `name` and configures it
 * from `conf`. */
VANTOREL_EXPORT ret_t vantorel_balancer_instance       (vantorel_buffer_t *name, vantorel_config_node_t *conf,
                                                        vantorel_server_t *srv, vantorel_balancer_t **balancer);

/* Dispatch: a missing operation answers ret_error (report_failure:
 * ret_ok, there is nothing to tell). */
VANTOREL_EXPORT ret_t vantorel_balancer_dispatch       (vantorel_balancer_t *balancer, vantorel_connection_t *conn,
                                                        vantorel_source_t **source);
VANTOREL_EXPORT ret_t vantorel_balancer_report_failure (vantorel_balancer_t *balancer, vantorel_connection_t *conn,
                                                        vantorel_source_t *source);
VANTOREL_EXPORT ret_t vantorel_balancer_free           (vantorel_balancer_t *balancer);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_BALANCER_H */
