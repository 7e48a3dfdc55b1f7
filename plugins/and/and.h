/* Rule plug-in "and": both operand rules match.
 *
 * The "match" node holds the operands as the subtrees "left" and "right":
 * each one's value is the operand's rule type, its children the
 * operand's keys, so any rule kind (this one included) can be nested.
 * The operands are made by the virtual server's rule maker with the
 * rule's priority; only their match results count.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_PLUGIN_AND_H
#define VANTOREL_PLUGIN_AND_H

#include "base/common.h"
#include "server/plugin_loader.h"
#include "server/rule.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_rule_t  rule;
	vantorel_rule_t *left;    /* owned; asked first */
	vantorel_rule_t *right;   /* owned */
} vantorel_rule_and_t;

VANTOREL_PLUGIN_EXPORT extern vantorel_plugin_info_t vantorel_and_info;

VANTOREL_PLUGIN_EXPORT void  vantorel_plugin_and_init (vantorel_plugin_loader_t *loader);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_rule_and_new    (vantorel_rule_t **rule);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLUGIN_AND_H */
