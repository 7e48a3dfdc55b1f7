/* The nonce table shared by the processes of one server: the operations
 * behind server/nonce.h when a table has a shared store.  The POSIX side
 * (server/posix/nonce_shared.cpp) keeps it in an anonymous shared mapping
 * under a robust process-shared lock; Windows runs one process and has
 * none (server/win32/nonce_shared.cpp). */
#ifndef VANTOREL_NONCE_PRIVATE_H
#define VANTOREL_NONCE_PRIVATE_H

#include "server/nonce.h"

/* The store made by vantorel_nonce_table_share, or NULL. */
void *vantorel_nonce_shared_store (void);

/* `nonce` holds a freshly made text: record it. */
ret_t vantorel_nonce_shared_record    (void *store, const vantorel_buffer_t *nonce);
ret_t vantorel_nonce_shared_check     (void *store, const vantorel_buffer_t *nonce);
/* `count` is the client's count, already read as a number. */
ret_t vantorel_nonce_shared_use_count (void *store, const vantorel_buffer_t *nonce, cullong_t count);
ret_t vantorel_nonce_shared_remove    (void *store, const vantorel_buffer_t *nonce);
ret_t vantorel_nonce_shared_cleanup   (void *store);

#endif /* VANTOREL_NONCE_PRIVATE_H */
