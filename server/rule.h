/* Rules: a condition on a request together with the configuration entry
 * that applies when it holds.
 *
 * Rule kinds are plug-ins of type vantorel_rule.  Every kind's record
 * begins with vantorel_rule_t; its constructor (the plug-in's `instance`,
 * of the form vantorel_rule_func_new_t) allocates the record, calls
 * vantorel_rule_init_base and sets `match`, `configure` and `module.free`.
 * The entry keys of a rule fill `config`; the kind's own keys come from
 * the rule's "match" subtree through `configure`.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_RULE_H
#define VANTOREL_RULE_H

#include <stddef.h>

#include "base/common.h"
#include "base/config_node.h"
#include "base/list.h"
#include "server/config_entry.h"
#include "server/module.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

/* ret_ok when the request satisfies the rule, ret_not_found when it does
 * not, ret_error on failure. */
typedef ret_t (*vantorel_rule_func_match_t)     (vantorel_rule_t *rule, vantorel_connection_t *conn);
/* Reads the kind's keys from the "match" subtree. */
typedef ret_t (*vantorel_rule_func_configure_t) (vantorel_rule_t *rule, vantorel_config_node_t *conf,
                                                 vantorel_virtual_server_t *vsrv);
/* Releases what the kind added (not the record). */
typedef ret_t (*vantorel_rule_func_free_t)      (vantorel_rule_t *rule);

struct vantorel_rule {
	vantorel_module_t               module;
	vantorel_list_t                 list_node;
	vantorel_config_entry_t         config;     /* owned */
	vantorel_boolean_t              final;      /* a match ends the walk; default true */
	cuint_t                         priority;   /* higher is tried first */
	vantorel_rule_func_match_t      match;
	vantorel_rule_func_configure_t  configure;
};

#define VANTOREL_RULE(x) ((vantorel_rule_t *)(x))
/* The rule a list link belongs to. */
#define VANTOREL_RULE_OF_LINK(l) VANTOREL_LIST_ENTRY(l, vantorel_rule_t, list_node)
#define VANTOREL_RULE_FREE(f) ((vantorel_module_func_free_t)(f))

/* Base part: no properties, unlinked, no match, final, priority 0, empty
 * entry.  `configure` is the constructor's to set. */
VANTOREL_EXPORT ret_t vantorel_rule_init_base (vantorel_rule_t *rule, vantorel_plugin_info_t *info);

VANTOREL_EXPORT ret_t vantorel_rule_match     (vantorel_rule_t *rule, vantorel_connection_t *conn);

/* Reads the common key "final" of `conf` (the "match" node: non-zero
 * keeps the rule final, 0 makes it non-final), then the kind's keys. */
VANTOREL_EXPORT ret_t vantorel_rule_configure (vantorel_rule_t *rule, vantorel_config_node_t *conf,
                                               vantorel_virtual_server_t *vsrv);

/* Releases the entry, the kind's part and the record; ret_error, with the
 * record kept, for a kind that set no release operation. */
VANTOREL_EXPORT ret_t vantorel_rule_free      (vantorel_rule_t *rule);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_RULE_H */
