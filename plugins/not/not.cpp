/* Rule plug-in "not": see plugins/not/not.h. */
#include "plugins/not/not.h"

#include <cstdio>
#include <cstdlib>

#include "server/plugin_kit_private.h"
#include "server/virtual_server.h"

namespace {

/* The record of the C interface, with the operations the kit calls. */
struct rule_not : vantorel_rule_not_t {
	// NULL marks a rule with no operand yet, which release relies on if configure fails or never
	// runs.
	static void init(rule_not &self) { self.right = NULL; }

	// Only the two definite answers are swapped. An error stays an error, so an operand that could
	// not be evaluated never counts as a match. With a "request" operand, success here means its
	// pattern did not match, so that operand has not updated regex_ovecsize.
	static ret_t match(rule_not &self, vantorel_connection_t *conn)
	{
		ret_t ret = vantorel_rule_match(self.right, conn);
		switch (ret) {
		case ret_ok:
			return ret_not_found;
		case ret_not_found:
			return ret_ok;
		case ret_error:
			return ret_error;
		default:
			VANTOREL_RET_UNKNOWN(ret);
			return ret_error;
		}
	}

	static ret_t configure(rule_not &self, vantorel_config_node_t *conf, vantorel_virtual_server_t *vsrv)
	{
		vantorel_config_node_t *node = NULL;

		ret_t ret = vantorel_config_node_get(conf, "right", &node);
		if (ret != ret_ok) {
			VANTOREL_PRINT_AT("Rule prio=%d needs a 'right' operand\n", int(self.rule.priority));
			return ret;
		}
		// The new rule lands directly in self.right, from where release frees it.
		return vantorel_virtual_server_new_rule(vsrv, node, self.rule.priority, &self.right);
	}

	static void release(rule_not &self)
	{
		if (self.right == NULL)
			return;
		vantorel_rule_free(self.right);
		// Cleared so that a repeated release does not free the operand twice.
		self.right = NULL;
	}
};

} // namespace

VANTOREL_RULE_PLUGIN(not, rule_not)
