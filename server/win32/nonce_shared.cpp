/* Windows runs one server process: there is no store to share
 * (server/nonce_private.h). */
#include "server/nonce_private.h"

// The functions ignore their arguments and give fixed answers: sharing and recording report
// ret_no_sys, lookups, counting and removal report ret_not_found, and the store pointer is NULL.
ret_t vantorel_nonce_table_share(cuint_t capacity)
{
	(void) capacity;
	return ret_no_sys;
}

void *vantorel_nonce_shared_store(void)
{
	return NULL;
}

ret_t vantorel_nonce_shared_record(void *, const vantorel_buffer_t *)
{
	return ret_no_sys;
}

ret_t vantorel_nonce_shared_check(void *, const vantorel_buffer_t *)
{
	return ret_not_found;
}

ret_t vantorel_nonce_shared_use_count(void *, const vantorel_buffer_t *, cullong_t)
{
	return ret_not_found;
}

ret_t vantorel_nonce_shared_remove(void *, const vantorel_buffer_t *)
{
	return ret_not_found;
}

ret_t vantorel_nonce_shared_cleanup(void *)
{
	// Succeeds because an absent store leaves nothing to clean.
	return ret_ok;
}
