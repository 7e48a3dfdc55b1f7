/* Test handler plug-in "vs_handler": its configure makes a property
 * record holding the "greeting" key.  Requests never reach it here. */
#include <cstdlib>

#include "base/config_node.h"
#include "server/plugin.h"
#include "server/plugin_loader.h"
#include "tests/server/plugins/vs_plugins.h"

namespace {

// Stores a greeting from the configuration in a property record that is made on the first
// configure call and reused on later ones. Its release function clears the greeting and then hands
// the record to the base function. The constructor always returns ret_error, so only the
// configuration side does any work.
ret_t props_free(vantorel_module_props_t *props)
{
	vs_handler_props_t *p = reinterpret_cast<vs_handler_props_t *>(props);
	// The greeting has to go first, while the record still belongs to this function.
	vantorel_buffer_mrproper(&p->greeting);
	return vantorel_module_props_free_base(props);
}

ret_t handler_new(vantorel_handler_t **, vantorel_connection_t *, vantorel_module_props_t *)
{
	return ret_error;
}

ret_t handler_configure(vantorel_config_node_t *conf, vantorel_server_t *, vantorel_module_props_t **props)
{
	if (*props == NULL) {
		vs_handler_props_t *p = static_cast<vs_handler_props_t *>(calloc(1, sizeof(vs_handler_props_t)));
		if (p == NULL)
			return ret_nomem;
		// Registers props_free, so whoever releases the record through its base also clears the
		// greeting.
		vantorel_module_props_init_base(&p->base, props_free);
		vantorel_buffer_init(&p->greeting);
		*props = &p->base;
	}
	vs_handler_props_t *p = reinterpret_cast<vs_handler_props_t *>(*props);
	vantorel_buffer_t *greeting = NULL;
	// Without the key, an earlier greeting stays in place and the call succeeds.
	if (vantorel_config_node_read(conf, "greeting", &greeting) == ret_ok) {
		if (greeting->len == 0)
			return ret_error; /* lets a test see a configure failure */
		// Replaces instead of appending: configuring "a" and then "b" leaves "b", not "ab".
		vantorel_buffer_clean(&p->greeting);
		vantorel_buffer_add_buffer(&p->greeting, greeting);
	}
	return ret_ok;
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_handler_t vantorel_vs_handler_info = {
	{vantorel_handler, VANTOREL_PLUGIN_FUNC(handler_new), VANTOREL_PLUGIN_FUNC(handler_configure), "vs_handler"},
	vantorel_http_method_t(http_get | http_head)};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_vs_handler_init(vantorel_plugin_loader_t *) {}

}
