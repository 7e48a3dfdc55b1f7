/* The "locked" variant of the AVL tree.
 *
 * The record keeps the shape that a threaded build needs (the tree and a
 * private record beside it), but this build runs all request work in one
 * thread and takes no lock: every operation forwards to the embedded tree.
 * A tree shared between threads needs its owner's lock.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_AVL_R_H
#define VANTOREL_AVL_R_H

#include "base/common.h"
#include "base/avl.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_avl_t  avl;
	void           *priv;
} vantorel_avl_r_t;

#define VANTOREL_AVL_R(a) ((vantorel_avl_r_t *)(a))

VANTOREL_EXPORT ret_t vantorel_avl_r_init     (vantorel_avl_r_t *avl_r);
VANTOREL_EXPORT ret_t vantorel_avl_r_mrproper (vantorel_avl_r_t *avl_r, vantorel_func_free_t free_value);

VANTOREL_EXPORT ret_t vantorel_avl_r_add      (vantorel_avl_r_t *avl_r, vantorel_buffer_t *key, void  *value);
VANTOREL_EXPORT ret_t vantorel_avl_r_get      (vantorel_avl_r_t *avl_r, vantorel_buffer_t *key, void **value);
VANTOREL_EXPORT ret_t vantorel_avl_r_del      (vantorel_avl_r_t *avl_r, vantorel_buffer_t *key, void **value);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_AVL_R_H */
