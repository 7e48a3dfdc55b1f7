/* Balancer plug-in "round_robin": each request goes to the next source of
 * the list, in turn.
 *
 * A source that refused a connection or did not answer in time is left
 * aside for "retry_after" seconds (a key of the balancer's node, 10 by
 * default, 0 never leaves one aside) and is tried again after that.  When
 * every source is left aside, the one whose time is up first is used all
 * the same: a request is never refused by the balancer itself.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_PLUGIN_ROUND_ROBIN_H
#define VANTOREL_PLUGIN_ROUND_ROBIN_H

#include <time.h>

#include "base/common.h"
#include "server/balancer.h"
#include "server/plugin_loader.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_balancer_t  balancer;
	cuint_t              next;          /* the source the next request gets */
	cuint_t              retry_after;   /* seconds a failed source is left aside */
	time_t              *aside_until;   /* per source: left aside until then (0: not) */
	cuint_t              aside_len;
} vantorel_balancer_round_robin_t;

VANTOREL_PLUGIN_EXPORT extern vantorel_plugin_info_t vantorel_round_robin_info;

VANTOREL_PLUGIN_EXPORT void  vantorel_plugin_round_robin_init      (vantorel_plugin_loader_t *loader);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_balancer_round_robin_new       (vantorel_balancer_t **balancer);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_balancer_round_robin_configure (vantorel_balancer_t *balancer, vantorel_server_t *srv,
                                                                      vantorel_config_node_t *conf);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLUGIN_ROUND_ROBIN_H */
