/* Rule plug-in "method": see plugins/method/method.h. */
#include "plugins/method/method.h"

#include <cstdio>
#include <cstdlib>

#include "server/connection.h"
#include "server/plugin_kit_private.h"

namespace {

/* The record of the C interface, with the operations the kit calls. */
struct rule_method : vantorel_rule_method_t {
	// Gives the field a defined value until configure stores the parsed one.
	static void init(rule_method &self) { self.method = vantorel_http_method_t(0); }

	// Nothing to free: the record holds only the base rule and a plain method value, and this
	// struct adds no data of its own.
	static void release(rule_method &) {}

	static ret_t match(rule_method &self, vantorel_connection_t *conn)
	{
		VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
		// One exact comparison: a rule set to "get" answers ret_not_found for a HEAD request,
		// while ret_error is kept for a missing connection.
		return conn->header.method == self.method ? ret_ok : ret_not_found;
	}

	static ret_t configure(rule_method &self, vantorel_config_node_t *conf, vantorel_virtual_server_t *)
	{
		vantorel_buffer_t *text = NULL;

		if (vantorel_config_node_read(conf, "method", &text) != ret_ok) {
			VANTOREL_PRINT_AT("Rule prio=%d needs an 'method' property\n", int(self.rule.priority));
			return ret_error;
		}
		// Parsed straight into the field that match reads; a failed lookup's code goes back to the
		// caller unchanged.
		ret_t ret = vantorel_http_string_to_method(text, &self.method);
		if (ret != ret_ok) {
			VANTOREL_PRINT_AT("Did not recognize HTTP method '%s'\n", text->buf != NULL ? text->buf : "");
			return ret;
		}
		printf("'%s' -> %d\n", text->buf, int(self.method));
		return ret_ok;
	}
};

} // namespace

VANTOREL_RULE_PLUGIN(method, rule_method)
