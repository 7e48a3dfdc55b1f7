/* The configuration tree.
 *
 * Every setting reaches the system as a "!"-separated key path with a value
 * (server!port = 80).  The reader (config_reader.h) turns the text into a
 * tree of these nodes; every configurable object then reads its settings
 * from its own subtree with the query operations below.
 *
 * A node owns its key (one path segment, empty for the root), its value
 * and its children, which live in `child` in the order they first
 * appeared.  A node may carry a value and children at the same time.
 * Segment names compare exactly (letter case matters).
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_CONFIG_NODE_H
#define VANTOREL_CONFIG_NODE_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/list.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_list_t   entry;   /* link in the parent's child list */
	vantorel_list_t   child;   /* head of this node's child list */
	vantorel_buffer_t key;
	vantorel_buffer_t val;     /* no storage when the text never gave one */
} vantorel_config_node_t;

/* `entry` is the first member, so a child link converts to its node. */
#define VANTOREL_CONFIG_NODE(l) ((vantorel_config_node_t *)(l))

/* Called for each direct child by vantorel_config_node_while. */
typedef ret_t (*vantorel_config_node_while_func_t) (vantorel_config_node_t *conf, void *data);

/* Called for each element of a comma-separated value; `element` is
 * NUL-terminated and only valid during the call. */
typedef ret_t (*vantorel_config_node_list_func_t) (char *element, void *param);

/* Life cycle */
VANTOREL_EXPORT ret_t vantorel_config_node_new      (vantorel_config_node_t **conf);
VANTOREL_EXPORT ret_t vantorel_config_node_free     (vantorel_config_node_t *conf);
VANTOREL_EXPORT ret_t vantorel_config_node_init     (vantorel_config_node_t *conf);
VANTOREL_EXPORT ret_t vantorel_config_node_mrproper (vantorel_config_node_t *conf);

/* Building.  A key beginning with "include" reads the file or directory
 * named by the value into `conf`; "try_include" does the same, ignores
 * errors and also stores the pair. */
VANTOREL_EXPORT ret_t vantorel_config_node_add      (vantorel_config_node_t *conf, const char *key, vantorel_buffer_t *val);
VANTOREL_EXPORT ret_t vantorel_config_node_add_buf  (vantorel_config_node_t *conf, vantorel_buffer_t *key, vantorel_buffer_t *val);

/* Querying.  Paths are resolved from `conf`; a NULL key in the read
 * operations means `conf` itself.  A missing path answers ret_not_found
 * and leaves the out-argument alone. */
VANTOREL_EXPORT ret_t vantorel_config_node_get      (vantorel_config_node_t *conf, const char *key, vantorel_config_node_t **entry);
VANTOREL_EXPORT ret_t vantorel_config_node_get_buf  (vantorel_config_node_t *conf, vantorel_buffer_t *key, vantorel_config_node_t **entry);

VANTOREL_EXPORT ret_t vantorel_config_node_read      (vantorel_config_node_t *conf, const char *key, vantorel_buffer_t **buf);
VANTOREL_EXPORT ret_t vantorel_config_node_copy      (vantorel_config_node_t *conf, const char *key, vantorel_buffer_t *buf);
VANTOREL_EXPORT ret_t vantorel_config_node_read_int  (vantorel_config_node_t *conf, const char *key, cint_t *num);
VANTOREL_EXPORT ret_t vantorel_config_node_read_long (vantorel_config_node_t *conf, const char *key, clong_t *num);
VANTOREL_EXPORT ret_t vantorel_config_node_read_bool (vantorel_config_node_t *conf, const char *key, vantorel_boolean_t *val);
VANTOREL_EXPORT ret_t vantorel_config_node_read_path (vantorel_config_node_t *conf, const char *key, vantorel_buffer_t **buf);

VANTOREL_EXPORT ret_t vantorel_config_node_read_list    (vantorel_config_node_t *conf, const char *key,
                                                         vantorel_config_node_list_func_t func, void *param);
VANTOREL_EXPORT ret_t vantorel_config_node_convert_list (vantorel_config_node_t *conf, const char *key, vantorel_list_t *list);

VANTOREL_EXPORT ret_t vantorel_config_node_while    (vantorel_config_node_t *conf, vantorel_config_node_while_func_t func, void *data);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CONFIG_NODE_H */
