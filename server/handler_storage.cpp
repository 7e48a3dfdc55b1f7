/* Storage for handler records (server/handler_storage.h).
 *
 * The slab is one block, made at the first request of a thread; its free
 * slots form a list through their first bytes, and slots never used yet
 * are handed out in order, so that only slots in use are ever touched.
 * Under AddressSanitizer a free slot is poisoned: a handler used after its
 * release is caught as it would be with the C heap. */
#include "server/handler_storage.h"

#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
# include <sanitizer/asan_interface.h>
# define POISON(p, n)   ASAN_POISON_MEMORY_REGION((p), (n))
# define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
# define POISON(p, n)   ((void) (p), (void) (n))
# define UNPOISON(p, n) ((void) (p), (void) (n))
#endif

namespace {

constexpr size_t slot_size  = VANTOREL_HANDLER_SLOT_SIZE;
constexpr size_t slot_count = VANTOREL_HANDLER_SLOT_COUNT;

struct free_slot {
	free_slot *next;
};

struct slab_t {
	char      *base     = nullptr;
	size_t     fresh    = 0;         /* slots handed out at least once */
	free_slot *released = nullptr;
	cuint_t    in_use   = 0;
	bool       failed   = false;     /* no memory for it: the C heap only */

	~slab_t()
	{
		if (base != nullptr)
			UNPOISON(base, slot_size * slot_count);
		free(base);
	}

	bool holds(const void *record) const
	{
		const char *p = static_cast<const char *>(record);
		return base != nullptr && p >= base && p < base + slot_size * slot_count;
	}
};

thread_local slab_t slab;

void *take_slot()
{
	if (slab.base == nullptr && !slab.failed) {
		slab.base = static_cast<char *>(malloc(slot_size * slot_count));
		slab.failed = slab.base == nullptr;
		if (slab.base != nullptr)
			POISON(slab.base, slot_size * slot_count);
	}
	void *slot = nullptr;
	if (slab.released != nullptr) {
		UNPOISON(slab.released, slot_size);
		slot = slab.released;
		slab.released = slab.released->next;
	} else if (slab.base != nullptr && slab.fresh < slot_count) {
		slot = slab.base + slab.fresh++ * slot_size;
		UNPOISON(slot, slot_size);
	}
	if (slot != nullptr)
		slab.in_use++;
	return slot;
}

} // namespace

void *vantorel_handler_storage_take(size_t size)
{
	void *record = size <= slot_size ? take_slot() : nullptr;
	if (record == nullptr)
		return calloc(1, size);
	memset(record, 0, size);
	return record;
}

void vantorel_handler_storage_release(void *record)
{
	if (record == nullptr)
		return;
	if (!slab.holds(record)) {
		free(record);
		return;
	}
	free_slot *slot = static_cast<free_slot *>(record);
	slot->next    = slab.released;
	slab.released = slot;
	slab.in_use--;
	POISON(reinterpret_cast<char *>(slot) + sizeof(free_slot), slot_size - sizeof(free_slot));
}

cuint_t vantorel_handler_storage_in_use(void)
{
	return slab.in_use;
}
