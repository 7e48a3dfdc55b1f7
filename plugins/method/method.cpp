/* Rule plug-in "method": see plugins/method/method.h. */
#include "plugins/method/method.h"

#include <cstdio>
#include <cstdlib>

#include "server/connection.h"

namespace {

ret_t match(vantorel_rule_t *rule, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	vantorel_rule_method_t *self = (vantorel_rule_method_t *)rule;
	return conn->header.method == self->method ? ret_ok : ret_not_found;
}

ret_t configure(vantorel_rule_t *rule, vantorel_config_node_t *conf, vantorel_virtual_server_t *vsrv)
{
	(void)vsrv;
	vantorel_rule_method_t *self = (vantorel_rule_method_t *)rule;
	vantorel_buffer_t      *text = NULL;

	if (vantorel_config_node_read(conf, "method", &text) != ret_ok) {
		fprintf(stderr, "%s:%d: Rule prio=%d needs an 'method' property\n", VANTOREL_SOURCE_NAME, __LINE__,
		        (int)rule->priority);
		return ret_error;
	}
	ret_t ret = vantorel_http_string_to_method(text, &self->method);
	if (ret != ret_ok) {
		fprintf(stderr, "%s:%d: Did not recognize HTTP method '%s'\n", VANTOREL_SOURCE_NAME, __LINE__,
		        text->buf != NULL ? text->buf : "");
		return ret;
	}
	printf("'%s' -> %d\n", text->buf, (int)self->method);
	return ret_ok;
}

ret_t release(vantorel_rule_t *rule)
{
	(void)rule;
	return ret_ok;
}

} // namespace

extern "C" {

vantorel_plugin_info_t vantorel_method_info = {vantorel_rule, VANTOREL_PLUGIN_FUNC(vantorel_rule_method_new), NULL,
                                               "method"};

void vantorel_plugin_method_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_rule_method_new(vantorel_rule_t **rule)
{
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);
	vantorel_rule_method_t *n = (vantorel_rule_method_t *)malloc(sizeof(vantorel_rule_method_t));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_rule_init_base(&n->rule, &vantorel_method_info);
	n->rule.match       = match;
	n->rule.configure   = configure;
	n->rule.module.free = VANTOREL_RULE_FREE(release);
	n->method           = (vantorel_http_method_t)0;
	*rule = &n->rule;
	return ret_ok;
}

} // extern "C"
