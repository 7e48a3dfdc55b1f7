/* Test validator plug-in "vs_basic": offers Basic only; its configure
 * makes a property record and fails on a "store" key of "fail". */
#include <cstdlib>

#include "base/config_node.h"
#include "server/plugin.h"
#include "server/plugin_loader.h"
#include "server/validator.h"

namespace {

// Makes a validator property record, or reuses the one passed in, and lets a configuration key
// force a failure. The record carries the authentication methods of the plug-in's information
// record and is released through props_free. No validator object ever results, because the
// constructor just returns ret_error.
ret_t props_free(vantorel_module_props_t *props)
{
	return vantorel_validator_props_free_base(reinterpret_cast<vantorel_validator_props_t *>(props));
}

ret_t validator_new(vantorel_validator_t **, vantorel_module_props_t *)
{
	return ret_error;
}

ret_t validator_configure(vantorel_config_node_t *conf, vantorel_server_t *, vantorel_module_props_t **props,
                          vantorel_plugin_info_validator_t *info)
{
	// A record from an earlier call is kept as it is, its methods included.
	if (*props == NULL) {
		vantorel_validator_props_t *p =
			static_cast<vantorel_validator_props_t *>(calloc(1, sizeof(vantorel_validator_props_t)));
		if (p == NULL)
			return ret_nomem;
		vantorel_validator_props_init_base(p, props_free);
		p->valid_methods = info->valid_methods;
		*props = &p->base;
	}
	vantorel_buffer_t *store = NULL;
	// The record is already stored in *props at this point, so it remains with the caller even
	// when this fails. A missing key is no error.
	if (vantorel_config_node_read(conf, "store", &store) == ret_ok && vantorel_buffer_cmp(store, "fail", 4) == 0)
		return ret_error;
	return ret_ok;
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_validator_t vantorel_vs_basic_info = {
	{vantorel_validator, VANTOREL_PLUGIN_FUNC(validator_new), VANTOREL_PLUGIN_FUNC(validator_configure), "vs_basic"},
	http_auth_basic};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_vs_basic_init(vantorel_plugin_loader_t *) {}

}
