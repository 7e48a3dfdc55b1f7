/* Rule lists: see server/rule_list.h. */
#include "server/rule_list.h"

#include "server/connection.h"
#include "server/rule_default.h"

namespace {

/* Higher priorities sort first.  The priorities are compared, never
 * subtracted: the difference of two large unsigned priorities does not
 * fit the comparison's result. */
int by_priority(vantorel_list_t *a, vantorel_list_t *b)
{
	// For priorities 10 and 30 the result is 1, which places the 30 first.
	cuint_t first  = VANTOREL_RULE_OF_LINK(a)->priority;
	cuint_t second = VANTOREL_RULE_OF_LINK(b)->priority;
	if (second > first)
		return 1;
	if (second < first)
		return -1;
	return 0;
}

/* Takes what the rule decides, and gives the connection what the entry
 * now says about authentication and expiry where the connection has
 * nothing yet. */
void apply(vantorel_rule_t *rule, vantorel_connection_t *conn, vantorel_config_entry_t *config)
{
	// The entry is completed first because the lines below read the accumulated entry, not this
	// rule's own.
	vantorel_config_entry_complete(config, &rule->config);

	if (conn->realm_ref == NULL)
		conn->realm_ref = config->auth_realm;
	if (conn->auth_type == http_auth_nothing)
		conn->auth_type = config->authentication;
	// Kind and time are copied together, and only once: after a rule sets an expiry, later rules
	// leave both alone.
	if (conn->expiration == vantorel_expiration_none && config->expiration != vantorel_expiration_none) {
		conn->expiration      = config->expiration;
		conn->expiration_time = config->expiration_time;
	}
}

} // namespace

ret_t vantorel_rule_list_init(vantorel_rule_list_t *list)
{
	VANTOREL_RETURN_IF_FAIL(list != NULL, ret_error);

	vantorel_list_init(&list->rules);
	// Cleared before the allocation, so that after a failed init vantorel_rule_list_mrproper finds
	// NULL and skips it.
	list->def_rule = NULL;
	return vantorel_rule_default_new(&list->def_rule);
}

ret_t vantorel_rule_list_mrproper(vantorel_rule_list_t *list)
{
	VANTOREL_RETURN_IF_FAIL(list != NULL, ret_error);

	vantorel_list_t *i, *tmp;
	// The link lies inside the rule being freed, so the walk must fetch the next link beforehand.
	vantorel_list_for_each_safe (i, tmp, &list->rules) {
		vantorel_list_del(i);
		vantorel_rule_free(VANTOREL_RULE_OF_LINK(i));
	}
	if (list->def_rule != NULL) {
		vantorel_rule_free(list->def_rule);
		list->def_rule = NULL;
	}
	return ret_ok;
}

ret_t vantorel_rule_list_add(vantorel_rule_list_t *list, vantorel_rule_t *rule)
{
	VANTOREL_RETURN_IF_FAIL(list != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);

	vantorel_list_add_tail(&rule->list_node, &list->rules);
	return ret_ok;
}

ret_t vantorel_rule_list_sort(vantorel_rule_list_t *list)
{
	VANTOREL_RETURN_IF_FAIL(list != NULL, ret_error);

	vantorel_list_sort(&list->rules, by_priority);
	return ret_ok;
}

ret_t vantorel_rule_list_match(vantorel_rule_list_t *list, vantorel_connection_t *conn,
                               vantorel_config_entry_t *ret_config)
{
	VANTOREL_RETURN_IF_FAIL(list != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(ret_config != NULL, ret_error);

	vantorel_list_t *i;
	vantorel_list_for_each (i, &list->rules) {
		vantorel_rule_t *rule = VANTOREL_RULE_OF_LINK(i);

		ret_t ret = vantorel_rule_match(rule, conn);
		switch (ret) {
		case ret_not_found:
			// Moves on to the next rule; the breaks below leave only the switch and go on to
			// apply.
			continue;
		case ret_error:
			return ret_error;
		case ret_ok:
			break;
		default:
			VANTOREL_RET_UNKNOWN(ret);
			break;
		}

		apply(rule, conn, ret_config);
		// Given 30 non-final, 20 not matching and 10 final, the entry is completed from 30, then
		// from 10, and the walk ends before the default rule.
		if (rule->final)
			return ret_ok;
	}

	if (list->def_rule != NULL) {
		// Reached also when rules matched but none was final, so the default entry comes last. The
		// match is called for its effect on the connection's web directory.
		vantorel_rule_match(list->def_rule, conn);
		apply(list->def_rule, conn, ret_config);
	}
	return ret_ok;
}
