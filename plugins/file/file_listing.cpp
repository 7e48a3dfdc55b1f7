/* The hand-over from the file handler to the "dirlist" handler for a
 * directory without an index file (see file_listing.h).  The plug-in is
 * found through the server's loader when the rule is read, so the file
 * handler does not depend on it otherwise. */
#include "plugins/file/file_listing.h"

#include <cstdio>
#include <cstdlib>

#include "server/connection.h"
#include "server/module.h"
#include "server/plugin_loader.h"
#include "server/server.h"

// Keeps what it takes to answer a directory through another plug-in: that plug-in's constructor
// and the properties its configure function produced. Configuration fills one record per rule,
// every take-over builds a fresh handler from it, and freeing it releases the properties too. A
// NULL record means listing is off: freeing it is harmless, but a take-over returns ret_error.
struct vantorel_file_listing {
	vantorel_handler_func_new_t  instance;
	vantorel_module_props_t     *props;     /* owned */
};

ret_t vantorel_file_listing_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                      vantorel_file_listing **listing)
{
	VANTOREL_RETURN_IF_FAIL(listing != NULL, ret_error);
	vantorel_config_node_t *node = NULL;
	vantorel_boolean_t wanted = false;
	if (conf == NULL || vantorel_config_node_get(conf, "dirlist", &node) != ret_ok)
		return ret_ok;
	vantorel_config_node_read_bool(node, NULL, &wanted);
	// A record already in *listing is kept, so a second reading neither replaces nor leaks it.
	if (!wanted || *listing != NULL)
		return ret_ok;
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);

	vantorel_plugin_info_t *info = NULL;
	ret_t ret = vantorel_plugin_loader_get_kind(&srv->loader, "handler", "dirlist", vantorel_handler,
	                                            vantorel_plugin_uses_instance, &info);
	if (ret != ret_ok) {
		fprintf(stderr, "The file handler's \"dirlist\" needs the dirlist plug-in\n");
		return ret_error;
	}
	// Zeroed memory leaves props NULL, so the record can be freed even if configure stops before
	// setting it.
	auto *n = static_cast<vantorel_file_listing *>(calloc(1, sizeof(vantorel_file_listing)));
	VANTOREL_RETURN_IF_NOMEM(n);
	n->instance = reinterpret_cast<vantorel_handler_func_new_t>(info->instance);
	if (info->configure != NULL) {
		auto configure = reinterpret_cast<vantorel_handler_func_configure_t>(info->configure);
		// The node holding the switch is passed on, so the plug-in finds its own keys below it.
		ret = configure(node, srv, &n->props);
		if (ret != ret_ok) {
			vantorel_file_listing_free(n);
			return ret;
		}
	}
	*listing = n;
	return ret_ok;
}

ret_t vantorel_file_listing_free(vantorel_file_listing *listing)
{
	if (listing == NULL)
		return ret_ok;
	if (listing->props != NULL)
		vantorel_module_props_free(listing->props);
	free(listing);
	return ret_ok;
}

ret_t vantorel_file_listing_take_over(vantorel_file_listing *listing, vantorel_handler_t *file)
{
	VANTOREL_RETURN_IF_FAIL(listing != NULL && file != NULL, ret_error);
	vantorel_connection_t *conn = file->connection;

	vantorel_handler_t *list = NULL;
	if (listing->instance(&list, conn, listing->props) != ret_ok || list == NULL) {
		conn->error_code = http_internal_error;
		return ret_error;
	}
	// The connection gets the new handler before the old one is freed, so it never points at freed
	// memory. `file` is gone afterwards, which is why conn was read first.
	conn->handler = list;
	vantorel_handler_free(file);
	return vantorel_handler_init(list);
}
