/* Rule plug-in "method": the request uses a given HTTP method.
 *
 * The "match" key "method" names the method as the HTTP vocabulary knows
 * it ("get", "post", ...).
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_PLUGIN_METHOD_H
#define VANTOREL_PLUGIN_METHOD_H

#include "base/common.h"
#include "base/http.h"
#include "server/plugin_loader.h"
#include "server/rule.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_rule_t        rule;
	vantorel_http_method_t method;
} vantorel_rule_method_t;

VANTOREL_PLUGIN_EXPORT extern vantorel_plugin_info_t vantorel_method_info;

VANTOREL_PLUGIN_EXPORT void  vantorel_plugin_method_init (vantorel_plugin_loader_t *loader);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_rule_method_new    (vantorel_rule_t **rule);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLUGIN_METHOD_H */
