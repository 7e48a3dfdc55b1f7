/* The balancer base (server/balancer.h): creation by plug-in name, the
 * source list read from the configuration, and the dispatch calls. */
#include "server/balancer.h"

#include <cstdio>
#include <cstdlib>

#include "server/plugin_loader.h"
#include "server/server.h"

namespace {

// Growth is by a fixed amount: the first source makes room for 5, the sixth raises the room to 10.
constexpr cuint_t sources_step = 5;

// An empty buffer may hold a null pointer, which must not reach a %s conversion.
const char *text(const vantorel_buffer_t *buf)
{
	return buf->buf != NULL ? buf->buf : "";
}

} // namespace

// Must run before a plug-in sets its own hooks, since it clears all three. The null array with
// size 0 makes the first added source allocate, as realloc of NULL acts like malloc.
ret_t vantorel_balancer_init_base(vantorel_balancer_t *balancer, vantorel_plugin_info_t *info)
{
	VANTOREL_RETURN_IF_FAIL(balancer != NULL, ret_error);
	vantorel_module_init_base(&balancer->module, NULL, info);
	balancer->sources        = NULL;
	balancer->sources_len    = 0;
	balancer->sources_size   = 0;
	balancer->configure      = NULL;
	balancer->dispatch       = NULL;
	balancer->report_failure = NULL;
	return ret_ok;
}

// Stores only the pointer and does not look for duplicates, so a source added twice takes two
// places in the array.
ret_t vantorel_balancer_add_source(vantorel_balancer_t *balancer, vantorel_source_t *source)
{
	VANTOREL_RETURN_IF_FAIL(balancer != NULL && source != NULL, ret_error);

	if (balancer->sources_len >= balancer->sources_size) {
		cuint_t size = balancer->sources_size + sources_step;
		void   *grown = realloc(balancer->sources, size * sizeof(vantorel_source_t *));
		// The old array is still valid and still owned by the balancer here, because the result
		// went to `grown` first.
		if (grown == NULL)
			return ret_nomem;
		balancer->sources      = static_cast<vantorel_source_t **>(grown);
		balancer->sources_size = size;
	}
	balancer->sources[balancer->sources_len++] = source;
	return ret_ok;
}

// Resolves each child of "source" by its value in srv->sources, so the sources must be registered
// there beforehand. An unknown name ends the call, and the entries added before it stay in the
// array. A "source" without children gives ret_ok and adds nothing.
ret_t vantorel_balancer_configure_base(vantorel_balancer_t *balancer, vantorel_server_t *srv,
                                       vantorel_config_node_t *conf)
{
	VANTOREL_RETURN_IF_FAIL(balancer != NULL && srv != NULL && conf != NULL, ret_error);

	vantorel_config_node_t *list = NULL;
	if (vantorel_config_node_get(conf, "source", &list) != ret_ok) {
		VANTOREL_PRINT_AT("ERROR: Balancer: An entry 'source' is needed\n");
		return ret_error;
	}

	vantorel_list_t *i;
	vantorel_list_for_each(i, &list->child) {
		vantorel_config_node_t *entry  = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		void                   *source = NULL;
		if (entry->val.len == 0 || vantorel_avl_get(&srv->sources, &entry->val, &source) != ret_ok || source == NULL) {
			VANTOREL_PRINT_AT("Could not find source '%s'\n", text(&entry->val));
			return ret_error;
		}
		vantorel_balancer_add_source(balancer, static_cast<vantorel_source_t *>(source));
	}
	return ret_ok;
}

ret_t vantorel_balancer_instance(vantorel_buffer_t *name, vantorel_config_node_t *conf, vantorel_server_t *srv,
                                 vantorel_balancer_t **balancer)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && conf != NULL && srv != NULL && balancer != NULL, ret_error);

	if (name->len == 0) {
		VANTOREL_PRINT_AT("Balancer defined without a value\n");
		return ret_error;
	}

	vantorel_plugin_info_t *info = NULL;
	ret_t ret = vantorel_plugin_loader_get_kind(&srv->loader, "balancer", name->buf, vantorel_balancer,
	                                            vantorel_plugin_uses_instance | vantorel_plugin_uses_configure, &info);
	if (ret != ret_ok)
		return ret;

	// The loader's entry carries the function under another type; the cast must match the
	// signature the plug-in really defines.
	vantorel_balancer_func_new_t make = reinterpret_cast<vantorel_balancer_func_new_t>(info->instance);
	ret = make(balancer);
	if (ret != ret_ok)
		return ret;

	vantorel_balancer_func_configure_t configure = reinterpret_cast<vantorel_balancer_func_configure_t>(info->configure);
	// When this fails, the new instance stays in *balancer and is not freed here.
	return configure(*balancer, srv, conf);
}

ret_t vantorel_balancer_dispatch(vantorel_balancer_t *balancer, vantorel_connection_t *conn, vantorel_source_t **source)
{
	VANTOREL_RETURN_IF_FAIL(balancer != NULL && source != NULL, ret_error);
	// A balancer without this hook cannot choose a source, so that is an error; a missing
	// report_failure hook below merely means that failures are ignored.
	if (balancer->dispatch == NULL)
		return ret_error;
	return balancer->dispatch(balancer, conn, source);
}

ret_t vantorel_balancer_report_failure(vantorel_balancer_t *balancer, vantorel_connection_t *conn,
                                       vantorel_source_t *source)
{
	VANTOREL_RETURN_IF_FAIL(balancer != NULL && source != NULL, ret_error);
	if (balancer->report_failure == NULL)
		return ret_ok;
	return balancer->report_failure(balancer, conn, source);
}

// Frees the array but not the sources it points to. The reset fields allow a second call or a
// fresh add.
ret_t vantorel_balancer_mrproper(vantorel_balancer_t *balancer)
{
	VANTOREL_RETURN_IF_FAIL(balancer != NULL, ret_error);
	free(balancer->sources);
	balancer->sources      = NULL;
	balancer->sources_len  = 0;
	balancer->sources_size = 0;
	return ret_ok;
}

ret_t vantorel_balancer_free(vantorel_balancer_t *balancer)
{
	VANTOREL_RETURN_IF_FAIL(balancer != NULL, ret_error);
	if (balancer->module.free == NULL)
		return ret_error;
	// The plug-in's own part goes first, while the source array still exists. It must not free the
	// balancer itself, which happens below; if it fails, array and balancer both stay allocated.
	ret_t ret = balancer->module.free(balancer);
	if (ret < ret_ok)
		return ret;
	vantorel_balancer_mrproper(balancer);
	free(balancer);
	return ret_ok;
}
