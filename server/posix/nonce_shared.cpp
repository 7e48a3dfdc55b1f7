/* The nonce table shared by the server's processes (server/nonce_private.h).
 *
 * One anonymous shared mapping, made before the processes are forked, so
 * that it sits at the same address in all of them: a lock, then a table of
 * fixed slots with open addressing (linear probing, removal by shifting
 * back, so that no tombstones pile up).  Every operation holds the lock for
 * a handful of slot reads and writes.
 *
 * The lock is a robust process-shared mutex: a process killed while it
 * held it does not stop the others.  Whoever takes the lock over from a
 * dead holder empties the table, since a slot may have been half written
 * or half moved; a client whose nonce is gone gets a fresh challenge
 * marked stale and answers it without asking its user, so nothing is lost
 * but one round trip, and a replay can never pass through a damaged
 * slot. */
#include "server/nonce_private.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <pthread.h>
#include <sys/mman.h>

#include "base/bogotime.h"

namespace {

constexpr size_t nonce_length = 32;

struct slot_t {
	char     nonce[nonce_length];
	int64_t  accessed;
	uint64_t count;
	uint32_t home;      /* the slot its hash points to */
	uint32_t used;
};

struct store_t {
	pthread_mutex_t lock;
	uint32_t        capacity;   /* a power of two */
	uint32_t        held;
	slot_t          slots[1];
};

store_t *the_store = NULL;

uint32_t hash_of(const char *nonce)
{
	uint32_t h = 2166136261u;
	for (size_t i = 0; i < nonce_length; i++)
		h = (h ^ uint8_t(nonce[i])) * 16777619u;
	return h;
}

class held_lock {
public:
	explicit held_lock(store_t *store) : store_(store)
	{
		if (pthread_mutex_lock(&store_->lock) == EOWNERDEAD) {
			memset(store_->slots, 0, sizeof(slot_t) * store_->capacity);
			store_->held = 0;
			pthread_mutex_consistent(&store_->lock);
		}
	}
	~held_lock() { pthread_mutex_unlock(&store_->lock); }
	held_lock(const held_lock &) = delete;
	held_lock &operator=(const held_lock &) = delete;

private:
	store_t *store_;
};

bool valid(const vantorel_buffer_t *nonce)
{
	return nonce != NULL && nonce->len == nonce_length && nonce->buf != NULL;
}

uint32_t mask_of(const store_t *store)
{
	return store->capacity - 1;
}

/* The slot holding `nonce`, or -1. */
long find(store_t *store, const char *nonce)
{
	uint32_t mask = mask_of(store);
	for (uint32_t i = hash_of(nonce) & mask, probes = 0; probes < store->capacity; i = (i + 1) & mask, probes++) {
		const slot_t &slot = store->slots[i];
		if (!slot.used)
			return -1;
		if (memcmp(slot.nonce, nonce, nonce_length) == 0)
			return long(i);
	}
	return -1;
}

/* Empties slot `i` and moves back the entries of its run that would
 * otherwise no longer be found from their home slot. */
void remove_at(store_t *store, uint32_t i)
{
	uint32_t mask = mask_of(store);
	store->slots[i].used = 0;
	store->held--;
	for (uint32_t j = (i + 1) & mask; store->slots[j].used; j = (j + 1) & mask) {
		uint32_t home = store->slots[j].home;
		bool reachable = i <= j ? (i < home && home <= j) : (i < home || home <= j);
		if (reachable)
			continue;
		store->slots[i] = store->slots[j];
		store->slots[j].used = 0;
		i = j;
	}
}

bool expired(const slot_t &slot)
{
	return slot.accessed + VANTOREL_NONCE_LIFETIME < int64_t(vantorel_bogonow_now);
}

void remove_expired(store_t *store)
{
	/* A shift may bring an entry not yet looked at into the slot just
	 * emptied: look at that slot again before going on. */
	for (uint32_t i = 0; i < store->capacity;) {
		if (store->slots[i].used && expired(store->slots[i]))
			remove_at(store, i);
		else
			i++;
	}
}

void remove_oldest(store_t *store)
{
	long oldest = -1;
	for (uint32_t i = 0; i < store->capacity; i++) {
		if (store->slots[i].used && (oldest < 0 || store->slots[i].accessed < store->slots[oldest].accessed))
			oldest = long(i);
	}
	if (oldest >= 0)
		remove_at(store, uint32_t(oldest));
}

/* Three quarters full keeps the probe runs short. */
bool crowded(const store_t *store)
{
	return store->held >= store->capacity - store->capacity / 4;
}

} // namespace

ret_t vantorel_nonce_table_share(cuint_t capacity)
{
	if (the_store != NULL)
		return ret_ok;
	uint32_t slots = 64;
	while (slots < capacity && slots < (1u << 24))
		slots <<= 1;

	size_t size = sizeof(store_t) + sizeof(slot_t) * (slots - 1);
	void  *area = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (area == MAP_FAILED)
		return ret_nomem;

	store_t *store = static_cast<store_t *>(area);
	pthread_mutexattr_t attr;
	pthread_mutexattr_init(&attr);
	bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
	          pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
	          pthread_mutex_init(&store->lock, &attr) == 0;
	pthread_mutexattr_destroy(&attr);
	if (!ok) {
		munmap(area, size);
		return ret_error;
	}
	store->capacity = slots;
	store->held     = 0;
	the_store       = store;
	return ret_ok;
}

void *vantorel_nonce_shared_store(void)
{
	return the_store;
}

ret_t vantorel_nonce_shared_record(void *area, const vantorel_buffer_t *nonce)
{
	if (!valid(nonce))
		return ret_error;
	store_t  *store = static_cast<store_t *>(area);
	held_lock lock(store);

	if (crowded(store))
		remove_expired(store);
	if (crowded(store))
		remove_oldest(store);

	uint32_t mask = mask_of(store);
	uint32_t home = hash_of(nonce->buf) & mask;
	uint32_t i    = home;
	while (store->slots[i].used)
		i = (i + 1) & mask;

	slot_t &slot = store->slots[i];
	memcpy(slot.nonce, nonce->buf, nonce_length);
	slot.accessed = int64_t(vantorel_bogonow_now);
	slot.count    = 0;
	slot.home     = home;
	slot.used     = 1;
	store->held++;
	return ret_ok;
}

ret_t vantorel_nonce_shared_check(void *area, const vantorel_buffer_t *nonce)
{
	if (!valid(nonce))
		return ret_not_found;
	store_t  *store = static_cast<store_t *>(area);
	held_lock lock(store);
	long i = find(store, nonce->buf);
	if (i < 0)
		return ret_not_found;
	store->slots[i].accessed = int64_t(vantorel_bogonow_now);
	return ret_ok;
}

ret_t vantorel_nonce_shared_use_count(void *area, const vantorel_buffer_t *nonce, cullong_t count)
{
	if (!valid(nonce))
		return ret_not_found;
	store_t  *store = static_cast<store_t *>(area);
	held_lock lock(store);
	long i = find(store, nonce->buf);
	if (i < 0)
		return ret_not_found;
	if (count <= store->slots[i].count)
		return ret_deny;
	store->slots[i].count = count;
	return ret_ok;
}

ret_t vantorel_nonce_shared_remove(void *area, const vantorel_buffer_t *nonce)
{
	if (!valid(nonce))
		return ret_not_found;
	store_t  *store = static_cast<store_t *>(area);
	held_lock lock(store);
	long i = find(store, nonce->buf);
	if (i < 0)
		return ret_not_found;
	remove_at(store, uint32_t(i));
	return ret_ok;
}

ret_t vantorel_nonce_shared_cleanup(void *area)
{
	store_t  *store = static_cast<store_t *>(area);
	held_lock lock(store);
	remove_expired(store);
	return ret_ok;
}
