/* Test plug-in "testhandler": stands in for a handler.  Its configure
 * function makes a property record holding the "greeting" key of its
 * node; its constructor makes an object that records the properties it
 * was given, and refuses properties that another plug-in made. */
#include <cstdlib>
#include <cstring>

#include "server/module.h"
#include "server/plugin_loader.h"

namespace {

struct testhandler_props_t {
	vantorel_module_props_t base;
	vantorel_buffer_t       greeting;
};

struct testhandler_t {
	vantorel_module_t module;
};

ret_t props_free(vantorel_module_props_t *props)
{
	vantorel_buffer_mrproper(&((testhandler_props_t *)props)->greeting);
	return vantorel_module_props_free_base(props);
}

ret_t handler_free(void *handler)
{
	(void)handler;
	return ret_ok;
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_testhandler_new(vantorel_handler_t **handler, vantorel_connection_t *conn,
                                                              vantorel_module_props_t *props);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_testhandler_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                                                    vantorel_module_props_t **props);

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_handler_t vantorel_testhandler_info = {
	{vantorel_handler, VANTOREL_PLUGIN_FUNC(vantorel_handler_testhandler_new),
	 VANTOREL_PLUGIN_FUNC(vantorel_handler_testhandler_configure), "testhandler"},
	(vantorel_http_method_t)(http_get | http_head)};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_testhandler_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_handler_testhandler_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                             vantorel_module_props_t **props)
{
	(void)srv;
	if (*props == NULL) {
		testhandler_props_t *n = (testhandler_props_t *)malloc(sizeof(testhandler_props_t));
		VANTOREL_RETURN_IF_NOMEM(n);
		vantorel_module_props_init_base(&n->base, props_free);
		vantorel_buffer_init(&n->greeting);
		*props = &n->base;
	}
	vantorel_buffer_t *greeting = NULL;
	if (conf != NULL && vantorel_config_node_read(conf, "greeting", &greeting) == ret_ok)
		vantorel_buffer_add_buffer(&((testhandler_props_t *)*props)->greeting, greeting);
	return ret_ok;
}

ret_t vantorel_handler_testhandler_new(vantorel_handler_t **handler, vantorel_connection_t *conn,
                                       vantorel_module_props_t *props)
{
	(void)conn;
	/* Only our own properties, or none, make sense here. */
	if (props != NULL && props->free != props_free)
		return ret_error;

	testhandler_t *n = (testhandler_t *)malloc(sizeof(testhandler_t));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_module_init_base(&n->module, props, VANTOREL_PLUGIN_INFO(&vantorel_testhandler_info));
	n->module.free = handler_free;
	*handler = (vantorel_handler_t *)n;
	return ret_ok;
}

} // extern "C"
