/* Balancer plug-in "round_robin" (plugins/round_robin/round_robin.h). */
#include "plugins/round_robin/round_robin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bogotime.h"

namespace {

// Set in the constructor before any configuration is read, so a node without a retry_after key
// keeps 10.
constexpr cuint_t default_retry_after = 10;   /* seconds */

// The cast relies on the base record being the first member of the plug-in's record, so that both
// share one address.
vantorel_balancer_round_robin_t *rr_of(vantorel_balancer_t *balancer)
{
	return reinterpret_cast<vantorel_balancer_round_robin_t *>(balancer);
}

// Needs the aside_until array that configure allocates, one slot per source. With 3 sources, next
// = 2 and only source 2 left aside, step 0 skips index 2, step 1 gives (2 + 1) % 3 = 0, so source
// 0 is chosen and next becomes 1.
ret_t rr_dispatch(vantorel_balancer_t *balancer, vantorel_connection_t *conn, vantorel_source_t **source)
{
	(void)conn;
	vantorel_balancer_round_robin_t *rr = rr_of(balancer);
	cuint_t count = balancer->sources_len;
	// Besides having nothing to choose, a count of 0 would make the modulo below divide by zero.
	if (count == 0)
		return ret_error;

	/* The next source that is not left aside; when all are, the one
	 * whose time is up first. */
	cuint_t chosen   = rr->next % count;
	bool    found    = false;
	for (cuint_t step = 0; step < count && !found; step++) {
		cuint_t i = (rr->next + step) % count;
		// A source is eligible again in the very second its time is up; the zeros from calloc make
		// each one eligible at first.
		if (rr->aside_until[i] <= vantorel_bogonow_now) {
			chosen = i;
			found  = true;
		}
	}
	// The search starts from the source whose turn it is and replaces it only by a strictly
	// earlier time, so among equal times the one in turn wins.
	if (!found) {
		for (cuint_t i = 0; i < count; i++)
			if (rr->aside_until[i] < rr->aside_until[chosen])
				chosen = i;
	}
	rr->next = (chosen + 1) % count;
	*source  = balancer->sources[chosen];
	return ret_ok;
}

// Marks the source that dispatch will then pass over. With retry_after 10, a failure at second
// 1000 stores 1010.
ret_t rr_report_failure(vantorel_balancer_t *balancer, vantorel_connection_t *conn, vantorel_source_t *source)
{
	(void)conn;
	vantorel_balancer_round_robin_t *rr = rr_of(balancer);
	if (rr->retry_after == 0)
		return ret_ok;
	// The loop does not stop at a match: a source listed twice is left aside in both slots.
	for (cuint_t i = 0; i < balancer->sources_len; i++) {
		if (balancer->sources[i] == source)
			rr->aside_until[i] = vantorel_bogonow_now + time_t(rr->retry_after);
	}
	return ret_ok;
}

// Releases only the array, not the record itself; clearing the pointer lets a second call pass,
// since free ignores null.
ret_t rr_free(void *module)
{
	vantorel_balancer_round_robin_t *rr = static_cast<vantorel_balancer_round_robin_t *>(module);
	free(rr->aside_until);
	rr->aside_until = NULL;
	return ret_ok;
}

bool key_is(vantorel_config_node_t *node, const char *name)
{
	return vantorel_buffer_case_cmp(&node->key, name, cuint_t(strlen(name))) == 0;
}

} // namespace

vantorel_plugin_info_t vantorel_round_robin_info = {vantorel_balancer,
                                                    VANTOREL_PLUGIN_FUNC(vantorel_balancer_round_robin_new),
                                                    VANTOREL_PLUGIN_FUNC(vantorel_balancer_round_robin_configure),
                                                    "round_robin"};

void vantorel_plugin_round_robin_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_balancer_round_robin_new(vantorel_balancer_t **balancer)
{
	VANTOREL_RETURN_IF_FAIL(balancer != NULL, ret_error);
	vantorel_balancer_round_robin_t *n =
		static_cast<vantorel_balancer_round_robin_t *>(calloc(1, sizeof(vantorel_balancer_round_robin_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	// The plug-in's own slots are filled after the base set-up, so nothing it writes can replace
	// them.
	vantorel_balancer_init_base(&n->balancer, &vantorel_round_robin_info);
	n->balancer.module.free     = rr_free;
	n->balancer.configure       = vantorel_balancer_round_robin_configure;
	n->balancer.dispatch        = rr_dispatch;
	n->balancer.report_failure  = rr_report_failure;
	n->retry_after              = default_retry_after;
	*balancer = &n->balancer;
	return ret_ok;
}

ret_t vantorel_balancer_round_robin_configure(vantorel_balancer_t *balancer, vantorel_server_t *srv,
                                              vantorel_config_node_t *conf)
{
	VANTOREL_RETURN_IF_FAIL(balancer != NULL && srv != NULL && conf != NULL, ret_error);
	vantorel_balancer_round_robin_t *rr = rr_of(balancer);

	// The base part runs first, because the length of the source list is checked and used for the
	// allocation below.
	ret_t ret = vantorel_balancer_configure_base(balancer, srv, conf);
	if (ret != ret_ok)
		return ret;
	if (balancer->sources_len == 0) {
		VANTOREL_PRINT_AT("ERROR: Balancer round_robin: the 'source' list is empty\n");
		return ret_error;
	}

	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child) {
		vantorel_config_node_t *child = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		if (key_is(child, "source"))
			continue;
		if (key_is(child, "retry_after")) {
			cint_t seconds = 0;
			vantorel_config_node_read_int(child, NULL, &seconds);
			// Zero and negative values both become 0, which makes rr_report_failure return without
			// marking anything.
			rr->retry_after = seconds > 0 ? cuint_t(seconds) : 0;
			continue;
		}
		fprintf(stderr, "ERROR: Balancer round_robin: Unknown key: '%s'\n", child->key.buf != NULL ? child->key.buf : "");
		return ret_deny;
	}

	// Allocated after the keys are read, so a refused key leaves no new array behind.
	rr->aside_until = static_cast<time_t *>(calloc(balancer->sources_len, sizeof(time_t)));
	VANTOREL_RETURN_IF_NOMEM(rr->aside_until);
	rr->aside_len = balancer->sources_len;
	return ret_ok;
}
