/* Test rule plug-in "e2e_prefix": matches a request whose path begins with
 * the text of its "prefix" key. */
#include <cstdlib>
#include <cstring>

#include "server/connection.h"
#include "server/plugin_loader.h"
#include "server/rule.h"

namespace {

struct prefix_rule_t {
	vantorel_rule_t   rule;
	vantorel_buffer_t prefix;
};

ret_t match(vantorel_rule_t *rule, vantorel_connection_t *conn)
{
	auto *self = reinterpret_cast<prefix_rule_t *>(rule);
	if (conn->request.len >= self->prefix.len &&
	    memcmp(conn->request.buf, self->prefix.buf, self->prefix.len) == 0)
		return ret_ok;
	return ret_not_found;
}

ret_t configure(vantorel_rule_t *rule, vantorel_config_node_t *conf, vantorel_virtual_server_t *)
{
	auto *self = reinterpret_cast<prefix_rule_t *>(rule);
	vantorel_buffer_t *text = NULL;
	if (vantorel_config_node_read(conf, "prefix", &text) != ret_ok || text->len == 0)
		return ret_error;
	return vantorel_buffer_add_buffer(&self->prefix, text);
}

ret_t release(vantorel_rule_t *rule)
{
	vantorel_buffer_mrproper(&reinterpret_cast<prefix_rule_t *>(rule)->prefix);
	return ret_ok;
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT ret_t vantorel_rule_e2e_prefix_new(vantorel_rule_t **rule);

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_e2e_prefix_info = {
	vantorel_rule, VANTOREL_PLUGIN_FUNC(vantorel_rule_e2e_prefix_new), NULL, "e2e_prefix"};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_e2e_prefix_init(vantorel_plugin_loader_t *) {}

ret_t vantorel_rule_e2e_prefix_new(vantorel_rule_t **rule)
{
	auto *n = static_cast<prefix_rule_t *>(malloc(sizeof(prefix_rule_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_rule_init_base(&n->rule, &vantorel_e2e_prefix_info);
	n->rule.match       = match;
	n->rule.configure   = configure;
	n->rule.module.free = VANTOREL_RULE_FREE(release);
	vantorel_buffer_init(&n->prefix);
	*rule = &n->rule;
	return ret_ok;
}

} // extern "C"
