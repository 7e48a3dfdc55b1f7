/* Rule plug-in "not": the operand rule does not match.
 *
 * The operand is the "right" subtree of the "match" node: its value is
 * the operand's rule type, its children the operand's keys.  It is made
 * by the virtual server's rule maker with the rule's priority.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_PLUGIN_NOT_H
#define VANTOREL_PLUGIN_NOT_H

#include "base/common.h"
#include "server/plugin_loader.h"
#include "server/rule.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_rule_t  rule;
	vantorel_rule_t *right;   /* owned */
} vantorel_rule_not_t;

VANTOREL_PLUGIN_EXPORT extern vantorel_plugin_info_t vantorel_not_info;

VANTOREL_PLUGIN_EXPORT void  vantorel_plugin_not_init (vantorel_plugin_loader_t *loader);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_rule_not_new    (vantorel_rule_t **rule);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLUGIN_NOT_H */
