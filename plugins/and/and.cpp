/* Rule plug-in "and": see plugins/and/and.h. */
#include "plugins/and/and.h"

#include <cstdio>
#include <cstdlib>

#include "server/plugin_kit_private.h"
#include "server/virtual_server.h"

namespace {

/* Makes the operand of the subtree `key`; its absence is the look-up's answer. */
ret_t make_operand(vantorel_rule_t *rule, vantorel_config_node_t *conf, const char *key,
                   vantorel_virtual_server_t *vsrv, vantorel_rule_t **operand)
{
	vantorel_config_node_t *node = NULL;
	ret_t                   ret  = vantorel_config_node_get(conf, key, &node);
	if (ret != ret_ok) {
		VANTOREL_PRINT_AT("Rule prio=%d needs a '%s' operand\n", (int)rule->priority, key);
		return ret;
	}
	return vantorel_virtual_server_new_rule(vsrv, node, rule->priority, operand);
}

/* The record of the C interface, with the operations the kit calls. */
struct rule_and : vantorel_rule_and_t {
	static void init(rule_and &self)
	{
		self.left  = NULL;
		self.right = NULL;
	}

	static ret_t match(rule_and &self, vantorel_connection_t *conn)
	{
		/* No match, an error or anything else from the left operand ends here. */
		ret_t ret = vantorel_rule_match(self.left, conn);
		if (ret != ret_ok)
			return ret;
		return vantorel_rule_match(self.right, conn);
	}

	static ret_t configure(rule_and &self, vantorel_config_node_t *conf, vantorel_virtual_server_t *vsrv)
	{
		ret_t ret = make_operand(&self.rule, conf, "right", vsrv, &self.right);
		if (ret != ret_ok)
			return ret;
		return make_operand(&self.rule, conf, "left", vsrv, &self.left);
	}

	static void release(rule_and &self)
	{
		if (self.left != NULL) {
			if (vantorel_rule_free(self.left) != ret_ok)
				return;
			self.left = NULL;
		}
		if (self.right != NULL) {
			vantorel_rule_free(self.right);
			self.right = NULL;
		}
	}
};

} // namespace

VANTOREL_RULE_PLUGIN(and, rule_and)
