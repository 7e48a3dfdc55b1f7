/* Storage lent to connections while they serve a request: a connection
 * waiting idle for its next request gives its blocks back, and takes
 * them again when the request comes, so that kept-alive connections
 * cost no storage while idle and steady traffic allocates nothing.
 * Blocks are made of one size and may grow in use up to `size_max`
 * (they come back with the size they grew to); storage beyond that was
 * already trimmed by the connection, and beyond `cap` waiting blocks
 * the rest are freed.
 *
 * Internal to the server library: the event loop (server/thread.cpp)
 * keeps the pools of a thread. */
#ifndef VANTOREL_SERVER_THREAD_POOL_PRIVATE_H
#define VANTOREL_SERVER_THREAD_POOL_PRIVATE_H

#include <cstdlib>
#include <vector>

#include "base/buffer.h"

namespace vantorel_thread_pool {

struct pool_block {
	char    *storage;
	cuint_t  size;
};

struct block_pool {
	size_t                  block_size = 0;
	size_t                  size_max   = 0;
	size_t                  cap        = 0;
	std::vector<pool_block> blocks;    /* waiting, reserved to `cap` */
	cuint_t                 created    = 0;

	~block_pool()
	{
		for (pool_block &b : blocks)
			free(b.storage);
	}
};

bool pool_setup     (block_pool *pool, size_t block_size, size_t cap);

/* An empty buffer without storage gets a block; a failure leaves it
 * without, and it grows on its own when it is written. */
void pool_lend      (block_pool *pool, vantorel_buffer_t *buf);

/* An empty buffer gives its storage back, or frees it. */
void pool_take_back (block_pool *pool, vantorel_buffer_t *buf);

} // namespace vantorel_thread_pool

#endif
