/* Threaded AVL tree keyed by buffers.
 *
 * Every name-to-object table of the system (MIME types, caches, plug-in
 * registry, icons, arguments, nonces) is one of these trees.  A node keeps
 * its own copy of the key and an opaque value that the tree never owns.
 *
 * Key order: the shorter key is smaller; keys of equal length compare
 * byte by byte.  A new tree compares ignoring ASCII case, and
 * vantorel_avl_set_case(tree, true) switches it to exact comparison: the
 * `case_insensitive` flag means the reverse of its name.  Every tree keeps
 * the default except the icon tables.
 *
 * Pointers that do not lead to a child are threads to the in-order
 * neighbours, so walking and releasing the tree need neither recursion
 * nor a stack.  Nothing here locks.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_AVL_H
#define VANTOREL_AVL_H

#include <stddef.h>
#include <stdint.h>
#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

typedef struct vantorel_avl_node {
	int16_t                    balance;      /* right height - left height */
	struct vantorel_avl_node  *left;         /* child, or thread to the predecessor */
	struct vantorel_avl_node  *right;        /* child, or thread to the successor */
	vantorel_boolean_t         left_child;
	vantorel_boolean_t         right_child;
	vantorel_buffer_t          id;
	void                      *value;
} vantorel_avl_node_t;

typedef struct {
	vantorel_avl_node_t *root;
	vantorel_boolean_t   case_insensitive;  /* false: ignore case; true: exact */
} vantorel_avl_t;

typedef ret_t (*vantorel_avl_while_func_t) (vantorel_buffer_t *key, void *value, void *param);
typedef void  (*vantorel_func_free_t) (void *value);

#define VANTOREL_AVL(a) ((vantorel_avl_t *)(a))

VANTOREL_EXPORT ret_t vantorel_avl_new       (vantorel_avl_t **avl);
VANTOREL_EXPORT ret_t vantorel_avl_init      (vantorel_avl_t *avl);
VANTOREL_EXPORT ret_t vantorel_avl_set_case  (vantorel_avl_t *avl, vantorel_boolean_t case_insensitive);
VANTOREL_EXPORT ret_t vantorel_avl_mrproper  (vantorel_avl_t *avl, vantorel_func_free_t free_value);
VANTOREL_EXPORT ret_t vantorel_avl_free      (vantorel_avl_t *avl, vantorel_func_free_t free_value);

VANTOREL_EXPORT ret_t vantorel_avl_add       (vantorel_avl_t *avl, vantorel_buffer_t *key, void  *value);
VANTOREL_EXPORT ret_t vantorel_avl_get       (vantorel_avl_t *avl, vantorel_buffer_t *key, void **value);
VANTOREL_EXPORT ret_t vantorel_avl_del       (vantorel_avl_t *avl, vantorel_buffer_t *key, void **value);

VANTOREL_EXPORT ret_t vantorel_avl_add_ptr   (vantorel_avl_t *avl, const char *key, void  *value);
VANTOREL_EXPORT ret_t vantorel_avl_get_ptr   (vantorel_avl_t *avl, const char *key, void **value);
VANTOREL_EXPORT ret_t vantorel_avl_del_ptr   (vantorel_avl_t *avl, const char *key, void **value);

/* Visit the nodes in key order.  Before each call, `key` and `value` (when
 * given) receive the node's key buffer and the address of its value slot;
 * the walk stops at the first result other than ret_ok and returns it. */
VANTOREL_EXPORT ret_t vantorel_avl_while     (vantorel_avl_t *avl, vantorel_avl_while_func_t func, void *param,
                                              vantorel_buffer_t **key, void ***value);
VANTOREL_EXPORT ret_t vantorel_avl_len       (vantorel_avl_t *avl, size_t *len);

/* Debugging aids. */
VANTOREL_EXPORT ret_t vantorel_avl_check     (vantorel_avl_t *avl);
VANTOREL_EXPORT ret_t vantorel_avl_print     (vantorel_avl_t *avl);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_AVL_H */
