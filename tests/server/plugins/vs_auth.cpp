/* Test validator plug-in "vs_auth": offers Basic and Digest, no configure. */
#include "server/plugin.h"
#include "server/plugin_loader.h"

namespace {

ret_t validator_new(vantorel_validator_t **, vantorel_module_props_t *)
{
	return ret_error;
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_validator_t vantorel_vs_auth_info = {
	{vantorel_validator, VANTOREL_PLUGIN_FUNC(validator_new), NULL, "vs_auth"},
	vantorel_http_auth_t(http_auth_basic | http_auth_digest)};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_vs_auth_init(vantorel_plugin_loader_t *) {}

}
