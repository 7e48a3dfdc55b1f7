/* Test rule plug-in "vs_rule": keeps the "pattern" key of its match node;
 * the pattern "fail" fails its configure. */
#include <cstdlib>

#include "base/config_node.h"
#include "server/plugin.h"
#include "server/plugin_loader.h"
#include "tests/server/plugins/vs_plugins.h"

// Makes rules that match no request, so what a test looks at is the record itself. The info record
// leads to rule_new, which builds a zeroed record and hangs match, configure and free on it;
// configure then adds the pattern to the record and free releases it. The info record is declared
// ahead because it and rule_new name each other.
extern "C" VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_vs_rule_info;

namespace {

ret_t rule_match(vantorel_rule_t *, vantorel_connection_t *)
{
	return ret_not_found;
}

ret_t rule_configure(vantorel_rule_t *rule, vantorel_config_node_t *conf, vantorel_virtual_server_t *)
{
	// The cast holds because rule is the first member of vs_rule_t.
	vs_rule_t *r = reinterpret_cast<vs_rule_t *>(rule);
	vantorel_buffer_t *pattern = NULL;
	// A missing pattern is accepted and the buffer stays empty.
	if (vantorel_config_node_read(conf, "pattern", &pattern) != ret_ok)
		return ret_ok;
	if (vantorel_buffer_cmp(pattern, "fail", 4) == 0)
		return ret_error;
	return vantorel_buffer_add_buffer(&r->pattern, pattern);
}

ret_t rule_free(void *rule)
{
	vantorel_buffer_mrproper(&static_cast<vs_rule_t *>(rule)->pattern);
	return ret_ok;
}

ret_t rule_new(vantorel_rule_t **rule)
{
	vs_rule_t *n = static_cast<vs_rule_t *>(calloc(1, sizeof(vs_rule_t)));
	if (n == NULL)
		return ret_nomem;
	vantorel_rule_init_base(&n->rule, &vantorel_vs_rule_info);
	n->rule.match       = rule_match;
	n->rule.configure   = rule_configure;
	n->rule.module.free = rule_free;
	vantorel_buffer_init(&n->pattern);
	*rule = &n->rule;
	return ret_ok;
}

} // namespace

extern "C" {

vantorel_plugin_info_t vantorel_vs_rule_info = {vantorel_rule, VANTOREL_PLUGIN_FUNC(rule_new), NULL, "vs_rule"};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_vs_rule_init(vantorel_plugin_loader_t *) {}

}
