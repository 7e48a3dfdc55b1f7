/* Rule plug-in "not": see plugins/not/not.h. */
#include "plugins/not/not.h"

#include <cstdio>
#include <cstdlib>

#include "server/virtual_server.h"

namespace {

ret_t match(vantorel_rule_t *rule, vantorel_connection_t *conn)
{
	vantorel_rule_not_t *self = (vantorel_rule_not_t *)rule;

	ret_t ret = vantorel_rule_match(self->right, conn);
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

ret_t configure(vantorel_rule_t *rule, vantorel_config_node_t *conf, vantorel_virtual_server_t *vsrv)
{
	vantorel_rule_not_t    *self = (vantorel_rule_not_t *)rule;
	vantorel_config_node_t *node = NULL;

	ret_t ret = vantorel_config_node_get(conf, "right", &node);
	if (ret != ret_ok) {
		fprintf(stderr, "%s:%d: Rule prio=%d needs a 'right' operand\n", VANTOREL_SOURCE_NAME, __LINE__,
		        (int)rule->priority);
		return ret;
	}
	return vantorel_virtual_server_new_rule(vsrv, node, rule->priority, &self->right);
}

ret_t release(vantorel_rule_t *rule)
{
	vantorel_rule_not_t *self = (vantorel_rule_not_t *)rule;

	if (self->right == NULL)
		return ret_ok;
	ret_t ret   = vantorel_rule_free(self->right);
	self->right = NULL;
	return ret;
}

} // namespace

extern "C" {

vantorel_plugin_info_t vantorel_not_info = {vantorel_rule, VANTOREL_PLUGIN_FUNC(vantorel_rule_not_new), NULL, "not"};

void vantorel_plugin_not_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_rule_not_new(vantorel_rule_t **rule)
{
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);
	vantorel_rule_not_t *n = (vantorel_rule_not_t *)malloc(sizeof(vantorel_rule_not_t));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_rule_init_base(&n->rule, &vantorel_not_info);
	n->rule.match       = match;
	n->rule.configure   = configure;
	n->rule.module.free = VANTOREL_RULE_FREE(release);
	n->right            = NULL;
	*rule = &n->rule;
	return ret_ok;
}

} // extern "C"
