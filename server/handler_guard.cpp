/* The loopback-only default of the administration handlers (see
 * handler_guard.h).  A handler's configuration function is handed its own
 * subtree only; the rule around it is found in the server's tree. */
#include "server/handler_guard.h"

#include <cstdlib>
#include <cstring>

#include "server/connection.h"
#include "server/server.h"

namespace {

/* The node whose child is `child`, searched from `node`. */
vantorel_config_node_t *parent_of(vantorel_config_node_t *node, vantorel_config_node_t *child)
{
	vantorel_list_t *i;
	vantorel_list_for_each (i, &node->child) {
		vantorel_config_node_t *sub = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		if (sub == child)
			return node;
		// Depth-first search: a match deeper down comes back unchanged through every level. Nodes
		// are compared by address, so the caller must pass the node inside this tree; a copy with
		// the same key and value is not found.
		if (vantorel_config_node_t *found = parent_of(sub, child); found != NULL)
			return found;
	}
	return NULL;
}

} // namespace

vantorel_boolean_t vantorel_handler_guard_rule_lists_clients(vantorel_server_t *srv, vantorel_config_node_t *handler_conf)
{
	if (srv == NULL || handler_conf == NULL)
		return false;
	vantorel_config_node_t *rule = parent_of(&srv->config, handler_conf);
	vantorel_config_node_t *allow = NULL;
	// A subtree that is not found in the server's tree counts as a rule without "allow_from",
	// which leaves the loopback-only default in force.
	return rule != NULL && vantorel_config_node_get(rule, "allow_from", &allow) == ret_ok;
}

vantorel_boolean_t vantorel_handler_guard_is_loopback(vantorel_connection_t *conn)
{
	if (conn == NULL)
		return false;
	char address[48] = "";
	// An address that cannot be written as text is treated as not loopback, so failure denies.
	if (vantorel_socket_ntop(&conn->socket, address, sizeof(address)) != ret_ok)
		return false;
	return strncmp(address, "127.", 4) == 0;
}

namespace {

ret_t guard_props_free(vantorel_module_props_t *props)
{
	return vantorel_handler_props_free_base(VANTOREL_HANDLER_PROPS(props));
}

} // namespace

ret_t vantorel_handler_guard_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                       vantorel_module_props_t **props)
{
	VANTOREL_RETURN_IF_FAIL(props != NULL, ret_error);
	// A handler with keys of its own arrives here with its larger record already in *props; only
	// the flag below is then filled in, and its own free function stays in place.
	if (*props == NULL) {
		auto *n = static_cast<vantorel_handler_guard_props_t *>(calloc(1, sizeof(vantorel_handler_guard_props_t)));
		VANTOREL_RETURN_IF_NOMEM(n);
		vantorel_handler_props_init_base(&n->base, guard_props_free);
		*props = VANTOREL_MODULE_PROPS(n);
	}
	VANTOREL_HANDLER_GUARD_PROPS(*props)->rule_lists_clients = vantorel_handler_guard_rule_lists_clients(srv, conf);
	return ret_ok;
}

ret_t vantorel_handler_guard_check(vantorel_connection_t *conn, vantorel_module_props_t *props)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	// Absent properties fall through to the loopback test, so a missing configuration never widens
	// access.
	if (props != NULL && VANTOREL_HANDLER_GUARD_PROPS(props)->rule_lists_clients)
		return ret_ok;
	if (vantorel_handler_guard_is_loopback(conn))
		return ret_ok;
	conn->error_code = http_access_denied;
	return ret_error;
}
