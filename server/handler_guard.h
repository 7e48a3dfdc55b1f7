/* The guard of the handlers that show or steer the running server
 * ("admin", "status"): by default they answer the loopback addresses
 * only.  A rule that names the clients it lets in ("allow_from") widens
 * that to its own list, which the engine checks before the handler runs;
 * a rule's "auth" adds credentials on top of either.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_HANDLER_GUARD_H
#define VANTOREL_HANDLER_GUARD_H

#include "base/common.h"
#include "base/config_node.h"
#include "server/handler.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

/* The properties of a guarded handler; handlers with keys of their own
 * embed it first. */
typedef struct {
	vantorel_handler_props_t base;
	vantorel_boolean_t       rule_lists_clients;  /* the rule has "allow_from" */
} vantorel_handler_guard_props_t;

#define VANTOREL_HANDLER_GUARD_PROPS(x) ((vantorel_handler_guard_props_t *)(x))

/* A handler's configuration function for guarded handlers without keys of
 * their own: creates the properties in *props when absent. */
VANTOREL_EXPORT ret_t vantorel_handler_guard_configure (vantorel_config_node_t *conf, vantorel_server_t *srv,
                                                        vantorel_module_props_t **props);

/* ret_ok when the connection may be answered under `props` (which may be
 * absent: the default guard); otherwise 403 goes to its error code and
 * the result is ret_error. */
VANTOREL_EXPORT ret_t vantorel_handler_guard_check (vantorel_connection_t *conn, vantorel_module_props_t *props);

/* Whether the rule that holds the handler subtree `handler_conf` in the
 * server's configuration has an "allow_from" key. */
VANTOREL_EXPORT vantorel_boolean_t vantorel_handler_guard_rule_lists_clients (vantorel_server_t *srv,
                                                                              vantorel_config_node_t *handler_conf);

/* Whether the connection's peer is a loopback address (127.0.0.0/8). */
VANTOREL_EXPORT vantorel_boolean_t vantorel_handler_guard_is_loopback (vantorel_connection_t *conn);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_HANDLER_GUARD_H */
