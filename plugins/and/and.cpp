/* Rule plug-in "and": see plugins/and/and.h. */
#include "plugins/and/and.h"

#include <cstdio>
#include <cstdlib>

#include "server/virtual_server.h"

namespace {

ret_t match(vantorel_rule_t *rule, vantorel_connection_t *conn)
{
	vantorel_rule_and_t *self = (vantorel_rule_and_t *)rule;

	/* No match, an error or anything else from the left operand ends here. */
	ret_t ret = vantorel_rule_match(self->left, conn);
	if (ret != ret_ok)
		return ret;
	return vantorel_rule_match(self->right, conn);
}

/* Makes the operand of the subtree `key`; its absence is the look-up's answer. */
ret_t make_operand(vantorel_rule_t *rule, vantorel_config_node_t *conf, const char *key,
                   vantorel_virtual_server_t *vsrv, vantorel_rule_t **operand)
{
	vantorel_config_node_t *node = NULL;
	ret_t                   ret  = vantorel_config_node_get(conf, key, &node);
	if (ret != ret_ok) {
		fprintf(stderr, "%s:%d: Rule prio=%d needs a '%s' operand\n", VANTOREL_SOURCE_NAME, __LINE__,
		        (int)rule->priority, key);
		return ret;
	}
	return vantorel_virtual_server_new_rule(vsrv, node, rule->priority, operand);
}

ret_t configure(vantorel_rule_t *rule, vantorel_config_node_t *conf, vantorel_virtual_server_t *vsrv)
{
	vantorel_rule_and_t *self = (vantorel_rule_and_t *)rule;

	ret_t ret = make_operand(rule, conf, "right", vsrv, &self->right);
	if (ret != ret_ok)
		return ret;
	return make_operand(rule, conf, "left", vsrv, &self->left);
}

ret_t release(vantorel_rule_t *rule)
{
	vantorel_rule_and_t *self = (vantorel_rule_and_t *)rule;

	if (self->left != NULL) {
		ret_t ret = vantorel_rule_free(self->left);
		if (ret != ret_ok)
			return ret;
		self->left = NULL;
	}
	if (self->right != NULL) {
		ret_t ret   = vantorel_rule_free(self->right);
		self->right = NULL;
		return ret;
	}
	return ret_ok;
}

} // namespace

extern "C" {

vantorel_plugin_info_t vantorel_and_info = {vantorel_rule, VANTOREL_PLUGIN_FUNC(vantorel_rule_and_new), NULL, "and"};

void vantorel_plugin_and_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_rule_and_new(vantorel_rule_t **rule)
{
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);
	vantorel_rule_and_t *n = (vantorel_rule_and_t *)malloc(sizeof(vantorel_rule_and_t));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_rule_init_base(&n->rule, &vantorel_and_info);
	n->rule.match       = match;
	n->rule.configure   = configure;
	n->rule.module.free = VANTOREL_RULE_FREE(release);
	n->left             = NULL;
	n->right            = NULL;
	*rule = &n->rule;
	return ret_ok;
}

} // extern "C"
