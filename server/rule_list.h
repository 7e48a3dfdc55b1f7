/* Rule lists: the prioritised rules of a virtual server, closed by a
 * default rule.
 *
 * For each request the engine walks a list from the highest priority
 * down, completing an empty per-request entry from each rule that
 * matches, until a rule marked final matches; when none does, the default
 * rule ends the walk.  Rules of equal priority keep the order in which
 * they were added.  A list is built while the configuration is read,
 * sorted once, and only read afterwards.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_RULE_LIST_H
#define VANTOREL_RULE_LIST_H

#include "base/common.h"
#include "base/list.h"
#include "server/config_entry.h"
#include "server/plugin.h"
#include "server/rule.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_list_t   rules;      /* vantorel_rule_t through list_node */
	vantorel_rule_t  *def_rule;   /* owned */
} vantorel_rule_list_t;

VANTOREL_EXPORT ret_t vantorel_rule_list_init     (vantorel_rule_list_t *list);
VANTOREL_EXPORT ret_t vantorel_rule_list_mrproper (vantorel_rule_list_t *list);

/* Appends the rule; the list owns it from then on. */
VANTOREL_EXPORT ret_t vantorel_rule_list_add      (vantorel_rule_list_t *list, vantorel_rule_t *rule);

/* Highest priority first; equal priorities keep their order. */
VANTOREL_EXPORT ret_t vantorel_rule_list_sort     (vantorel_rule_list_t *list);

/* Completes `ret_config` (an empty entry that borrows from the rules) for
 * the request of `conn`, and settles the connection's realm,
 * authentication schemes and expiry from it where they are still unset.
 * ret_error when a rule fails. */
VANTOREL_EXPORT ret_t vantorel_rule_list_match    (vantorel_rule_list_t *list, vantorel_connection_t *conn,
                                                   vantorel_config_entry_t *ret_config);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_RULE_LIST_H */
