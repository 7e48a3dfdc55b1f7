/* The "locked" AVL tree variant: no lock in this single-threaded build,
 * only the private record a threaded build would keep its lock in. */
#include "base/avl_r.h"

#include <stdlib.h>

namespace {

struct avl_r_private {
	int dummy;
};

} // namespace

ret_t vantorel_avl_r_init(vantorel_avl_r_t *avl_r)
{
	VANTOREL_RETURN_IF_FAIL(avl_r != NULL, ret_error);

	avl_r_private *n = static_cast<avl_r_private *>(calloc(1, sizeof(avl_r_private)));
	VANTOREL_RETURN_IF_NOMEM(n);

	avl_r->priv = n;
	return vantorel_avl_init(&avl_r->avl);
}

ret_t vantorel_avl_r_mrproper(vantorel_avl_r_t *avl_r, vantorel_func_free_t free_value)
{
	if (avl_r == NULL)
		return ret_ok;

	free(avl_r->priv);
	avl_r->priv = NULL;
	return vantorel_avl_mrproper(&avl_r->avl, free_value);
}

ret_t vantorel_avl_r_add(vantorel_avl_r_t *avl_r, vantorel_buffer_t *key, void *value)
{
	VANTOREL_RETURN_IF_FAIL(avl_r != NULL, ret_error);
	return vantorel_avl_add(&avl_r->avl, key, value);
}

ret_t vantorel_avl_r_get(vantorel_avl_r_t *avl_r, vantorel_buffer_t *key, void **value)
{
	VANTOREL_RETURN_IF_FAIL(avl_r != NULL, ret_error);
	return vantorel_avl_get(&avl_r->avl, key, value);
}

ret_t vantorel_avl_r_del(vantorel_avl_r_t *avl_r, vantorel_buffer_t *key, void **value)
{
	VANTOREL_RETURN_IF_FAIL(avl_r != NULL, ret_error);
	return vantorel_avl_del(&avl_r->avl, key, value);
}
