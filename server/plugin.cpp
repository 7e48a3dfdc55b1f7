/* Plug-in kinds: see server/plugin.h. */
#include "server/plugin.h"

// Matches the whole value against each single kind and returns a string literal, which the caller
// must not free.
const char *vantorel_plugin_type_name(vantorel_plugin_type_t type)
{
	switch (type) {
	case vantorel_generic:   return "generic";
	case vantorel_logger:    return "logger";
	case vantorel_handler:   return "handler";
	case vantorel_encoder:   return "encoder";
	case vantorel_validator: return "validator";
	case vantorel_balancer:  return "balancer";
	case vantorel_rule:      return "rule";
	}
	// Combined bits match no case: logger with handler is 2 + 4 = 6, which ends here, as does 0.
	return "unknown";
}
