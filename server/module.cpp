/* The module base: see server/module.h. */
#include "server/module.h"

#include <cstdlib>

// Sets up and releases the parts common to all plug-in objects and property records. The object
// initialiser clears the operations, so a constructor sets its own afterwards. A property record
// gets its release function at initialisation, and the generic release later calls it.
ret_t vantorel_module_init_base(vantorel_module_t *module, vantorel_module_props_t *props, vantorel_plugin_info_t *info)
{
	VANTOREL_RETURN_IF_FAIL(module != NULL, ret_error);

	module->info     = info;
	module->props    = props;
	module->instance = NULL;
	module->init     = NULL;
	module->free     = NULL;
	return ret_ok;
}

ret_t vantorel_module_props_init_base(vantorel_module_props_t *props, vantorel_module_func_props_free_t free_func)
{
	VANTOREL_RETURN_IF_FAIL(props != NULL, ret_error);

	props->free = free_func;
	return ret_ok;
}

ret_t vantorel_module_props_free_base(vantorel_module_props_t *props)
{
	free(props);
	return ret_ok;
}

ret_t vantorel_module_props_free(vantorel_module_props_t *props)
{
	if (props == NULL)
		return ret_error;

	if (props->free == NULL) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}
	// The record may be gone after this call, so it must not be touched again. The function's own
	// result is dropped: the answer is ret_ok either way.
	props->free(props);
	return ret_ok;
}

ret_t vantorel_module_get_name(vantorel_module_t *module, const char **name)
{
	VANTOREL_RETURN_IF_FAIL(module != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(name != NULL, ret_error);

	if (module->info == NULL)
		return ret_not_found;

	if (module->info->name == NULL) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}
	*name = module->info->name;
	return ret_ok;
}
