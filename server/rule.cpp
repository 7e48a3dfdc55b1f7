/* The rule base: see server/rule.h. */
#include "server/rule.h"

#include <cstdlib>

// Runs a rule through the function pointers its kind installed: matching, configuring and
// releasing go through here, with the defaults set first. The constructor must call the init
// before installing its own functions, because the init resets match to NULL.
ret_t vantorel_rule_init_base(vantorel_rule_t *rule, vantorel_plugin_info_t *info)
{
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);

	vantorel_module_init_base(&rule->module, NULL, info);
	vantorel_list_init(&rule->list_node);
	vantorel_config_entry_init(&rule->config);
	rule->match    = NULL;
	rule->final    = true;
	rule->priority = 0;
	return ret_ok;
}

ret_t vantorel_rule_match(vantorel_rule_t *rule, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);

	// A rule without a match function counts as a failure, not as a mismatch, so the list walk
	// stops instead of skipping it.
	if (rule->match == NULL)
		return ret_error;
	return rule->match(rule, conn);
}

ret_t vantorel_rule_configure(vantorel_rule_t *rule, vantorel_config_node_t *conf, vantorel_virtual_server_t *vsrv)
{
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);

	if (rule->configure == NULL)
		return ret_error;

	vantorel_config_node_t *final_node = NULL;
	if (conf != NULL && vantorel_config_node_get(conf, "final", &final_node) == ret_ok) {
		cint_t value = 0;
		vantorel_config_node_read_int(final_node, NULL, &value);
		rule->final = value != 0;
	}
	return rule->configure(rule, conf, vsrv);
}

ret_t vantorel_rule_free(vantorel_rule_t *rule)
{
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);

	vantorel_config_entry_mrproper(&rule->config);
	if (rule->module.free == NULL)
		return ret_error;

	// The kind's release runs while the record is still allocated and must not free it, since the
	// next line does.
	rule->module.free(rule);
	free(rule);
	return ret_ok;
}
