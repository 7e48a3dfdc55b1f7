/* The host names a virtual server answers to.
 *
 * A name is either written out ("example.com", compared exactly, letter
 * case included) or a pattern with "*" and "?" ("*.example.com", matched
 * against the whole host by the wildcard matcher of base/util.h).  A new
 * name goes to the front of the list; the list answers whether any of its
 * names matches, so the order never changes the answer.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_VSERVER_NAMES_H
#define VANTOREL_VSERVER_NAMES_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/list.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_list_t    node;         /* first member: a list link is the entry */
	vantorel_buffer_t  name;         /* as written in the configuration */
	vantorel_boolean_t is_wildcard;  /* the name holds "*" or "?" */
} vantorel_vserver_name_entry_t;

/* A list head; its members are vantorel_vserver_name_entry_t. */
typedef vantorel_list_t vantorel_vserver_names_t;

#define VANTOREL_VSERVER_NAME_ENTRY(l) ((vantorel_vserver_name_entry_t *)(l))

VANTOREL_EXPORT ret_t vantorel_vserver_name_entry_new   (vantorel_vserver_name_entry_t **entry, vantorel_buffer_t *name);
VANTOREL_EXPORT ret_t vantorel_vserver_name_entry_free  (vantorel_vserver_name_entry_t *entry);

/* ret_ok on a match; a failed exact comparison answers ret_deny, a failed
 * pattern ret_not_found. */
VANTOREL_EXPORT ret_t vantorel_vserver_name_entry_match (vantorel_vserver_name_entry_t *entry, vantorel_buffer_t *name);

VANTOREL_EXPORT ret_t vantorel_vserver_names_add_name   (vantorel_vserver_names_t *list, vantorel_buffer_t *name);
VANTOREL_EXPORT ret_t vantorel_vserver_names_find       (vantorel_vserver_names_t *list, vantorel_buffer_t *name);
VANTOREL_EXPORT ret_t vantorel_vserver_names_mrproper   (vantorel_vserver_names_t *list);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_VSERVER_NAMES_H */
