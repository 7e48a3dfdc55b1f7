/* The built-in "default" rule: see server/rule_default.h. */
#include "server/rule_default.h"

#include <cstdlib>

#include "server/connection.h"

namespace {

// Accepts any request that has a connection, through callbacks that keep no state and that the
// constructor at the end hangs on the base record.
ret_t match(vantorel_rule_t *rule, vantorel_connection_t *conn)
{
	(void)rule;
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	if (conn->web_directory.len == 0) {
		// A repeated match finds length 1 and adds nothing, so the directory does not grow to
		// "//".
		ret_t ret = vantorel_buffer_add(&conn->web_directory, "/", 1);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

ret_t configure(vantorel_rule_t *rule, vantorel_config_node_t *conf, vantorel_virtual_server_t *vsrv)
{
	(void)rule;
	(void)conf;
	(void)vsrv;
	// The function must exist although it reads nothing: vantorel_rule_configure answers ret_error
	// for a NULL configure.
	return ret_ok;
}

ret_t release(vantorel_rule_t *rule)
{
	(void)rule;
	// vantorel_rule_free needs a release function and frees the record itself afterwards.
	return ret_ok;
}

} // namespace

vantorel_plugin_info_t vantorel_default_info = {
	vantorel_rule,
	VANTOREL_PLUGIN_FUNC(vantorel_rule_default_new),
	NULL,
	"default",
};

void vantorel_plugin_default_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_rule_default_new(vantorel_rule_t **rule)
{
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);

	vantorel_rule_default_t *n = (vantorel_rule_default_t *)malloc(sizeof(vantorel_rule_default_t));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_rule_init_base(&n->rule, &vantorel_default_info);
	n->rule.match       = match;
	n->rule.configure   = configure;
	n->rule.module.free = VANTOREL_RULE_FREE(release);

	*rule = &n->rule;
	return ret_ok;
}
