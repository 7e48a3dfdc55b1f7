/* Test plug-in "testrule": a rule kind whose answer is configured.
 *
 * Keys of its "match" node: "answer" ("ok", the default, "not_found",
 * "error" or "eagain") and "id", a text that match appends, followed by a
 * blank, to the connection's self_trace, so tests see which rules were
 * asked and in which order.  Exports the number of times its init
 * function ran. */
#include <cstdlib>
#include <cstring>

#include "server/connection.h"
#include "server/plugin_loader.h"
#include "server/rule.h"

namespace {

struct testrule_t {
	vantorel_rule_t   rule;
	ret_t             answer;
	vantorel_buffer_t id;
};

ret_t match(vantorel_rule_t *rule, vantorel_connection_t *conn)
{
	testrule_t *self = (testrule_t *)rule;
	if (conn != NULL && self->id.len > 0) {
		vantorel_buffer_add_buffer(&conn->self_trace, &self->id);
		vantorel_buffer_add_char(&conn->self_trace, ' ');
	}
	return self->answer;
}

ret_t configure(vantorel_rule_t *rule, vantorel_config_node_t *conf, vantorel_virtual_server_t *vsrv)
{
	(void)vsrv;
	testrule_t        *self = (testrule_t *)rule;
	vantorel_buffer_t *text = NULL;

	if (vantorel_config_node_read(conf, "id", &text) == ret_ok)
		vantorel_buffer_add_buffer(&self->id, text);

	if (vantorel_config_node_read(conf, "answer", &text) != ret_ok)
		return ret_ok;
	static const struct {
		const char *name;
		ret_t       answer;
	} answers[] = {{"ok", ret_ok}, {"not_found", ret_not_found}, {"error", ret_error}, {"eagain", ret_eagain}};
	for (const auto &a : answers) {
		if (text->buf != NULL && strcmp(text->buf, a.name) == 0) {
			self->answer = a.answer;
			return ret_ok;
		}
	}
	return ret_error;
}

ret_t release(vantorel_rule_t *rule)
{
	vantorel_buffer_mrproper(&((testrule_t *)rule)->id);
	return ret_ok;
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT ret_t vantorel_rule_testrule_new(vantorel_rule_t **rule);

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_testrule_info = {
	vantorel_rule, VANTOREL_PLUGIN_FUNC(vantorel_rule_testrule_new), NULL, "testrule"};

VANTOREL_PLUGIN_EXPORT int vantorel_testrule_init_count = 0;

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_testrule_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
	vantorel_testrule_init_count++;
}

ret_t vantorel_rule_testrule_new(vantorel_rule_t **rule)
{
	testrule_t *n = (testrule_t *)malloc(sizeof(testrule_t));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_rule_init_base(&n->rule, &vantorel_testrule_info);
	n->rule.match       = match;
	n->rule.configure   = configure;
	n->rule.module.free = VANTOREL_RULE_FREE(release);
	n->answer           = ret_ok;
	vantorel_buffer_init(&n->id);
	*rule = &n->rule;
	return ret_ok;
}

} // extern "C"
