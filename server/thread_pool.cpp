/* Storage lent to connections (server/thread_pool_private.h). */
#include "server/thread_pool_private.h"

#include <new>

namespace vantorel_thread_pool {

namespace {

/* A block that grew beyond this is not worth keeping for the next. */
constexpr size_t pooled_size_max = 16384;

} // namespace

// Nothing is allocated for blocks here, only room for `cap` entries, so pool_take_back can push
// without growing the vector.
bool pool_setup(block_pool *pool, size_t block_size, size_t cap)
{
	pool->block_size = block_size;
	pool->size_max   = pooled_size_max;
	pool->cap        = cap;
	try {
		pool->blocks.reserve(cap);
	} catch (const std::bad_alloc &) {
		return false;
	}
	return true;
}

void pool_lend(block_pool *pool, vantorel_buffer_t *buf)
{
	if (buf->buf != NULL)
		return;
	pool_block block;
	if (!pool->blocks.empty()) {
		block = pool->blocks.back();
		pool->blocks.pop_back();
	} else {
		block.storage = static_cast<char *>(malloc(pool->block_size));
		block.size    = cuint_t(pool->block_size);
		if (block.storage == NULL)
			return;
		pool->created++;
	}
	// A block from the pool still holds its last user's bytes; the NUL makes it read as empty
	// text.
	block.storage[0] = '\0';
	buf->buf         = block.storage;
	buf->size        = block.size;
	buf->len         = 0;
}

void pool_take_back(block_pool *pool, vantorel_buffer_t *buf)
{
	if (buf->buf == NULL || buf->len != 0)
		return;
	// Storage smaller than block_size is freed as well, so each waiting block is at least that
	// large.
	if (buf->size >= pool->block_size && buf->size <= pool->size_max && pool->blocks.size() < pool->cap) {
		pool->blocks.push_back(pool_block{buf->buf, buf->size});
		// The pool owns the storage now: the buffer is reset without freeing it.
		vantorel_buffer_init(buf);
		return;
	}
	vantorel_buffer_mrproper(buf);
}

} // namespace vantorel_thread_pool
