/* The built-in "default" rule: it matches every request.
 *
 * It closes every rule list, and a rule whose type is "default" is one
 * too.  Its match gives the request a web directory of "/" when no rule
 * gave one.  It is part of the server library: its information record is
 * exported under the plug-in scheme's name, but the loader's table never
 * holds it.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_RULE_DEFAULT_H
#define VANTOREL_RULE_DEFAULT_H

#include "base/common.h"
#include "server/plugin.h"
#include "server/rule.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_rule_t rule;
} vantorel_rule_default_t;

VANTOREL_EXPORT extern vantorel_plugin_info_t vantorel_default_info;

VANTOREL_EXPORT void  vantorel_plugin_default_init (vantorel_plugin_loader_t *loader);
VANTOREL_EXPORT ret_t vantorel_rule_default_new    (vantorel_rule_t **rule);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_RULE_DEFAULT_H */
