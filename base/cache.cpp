/* Adaptive replacement cache (see cache.h).
 *
 * The four lists keep their most recently used entry at the head and the
 * victim at the tail.  Lengths are counters, so every operation is one
 * map look-up plus a few list moves; only the statistics walk the lists,
 * and they print counters and walked lengths side by side so that a
 * mismatch shows.
 *
 * The caller's reference is counted before a ghost entry is fetched: the
 * owner's fetch may refresh the payload only when nobody else holds it,
 * and it has to see the caller among the holders to decide that. */
#include "base/cache.h"
#include "base/cache_private.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

namespace {

struct cache_priv {
	int unused;  /* room for a lock in a threaded build */
};

vantorel_list_t *list_head(vantorel_cache_t *cache, vantorel_cache_list_t which)
{
	switch (which) {
	case cache_t1: return &cache->_t1;
	case cache_t2: return &cache->_t2;
	case cache_b1: return &cache->_b1;
	case cache_b2: return &cache->_b2;
	default:       return NULL;
	}
}

int *list_len(vantorel_cache_t *cache, vantorel_cache_list_t which)
{
	switch (which) {
	case cache_t1: return &cache->len_t1;
	case cache_t2: return &cache->len_t2;
	case cache_b1: return &cache->len_b1;
	case cache_b2: return &cache->len_b2;
	default:       return NULL;
	}
}

vantorel_cache_entry_t *lru_of(vantorel_cache_t *cache, vantorel_cache_list_t which)
{
	vantorel_list_t *head = list_head(cache, which);
	if (vantorel_list_empty(head))
		return NULL;
	return VANTOREL_LIST_ENTRY(head->prev, vantorel_cache_entry_t, listed);
}

/* Unlinks the entry from whichever list holds it. */
void unlink_entry(vantorel_cache_t *cache, vantorel_cache_entry_t *entry)
{
	int *len = list_len(cache, entry->in_list);
	if (len != NULL)
		(*len)--;
	vantorel_list_del(&entry->listed);
	entry->in_list = cache_no_list;
}

/* Moves (or inserts) the entry to the MRU end of `to`. */
void move_to_mru(vantorel_cache_t *cache, vantorel_cache_entry_t *entry, vantorel_cache_list_t to)
{
	unlink_entry(cache, entry);
	vantorel_list_add(&entry->listed, list_head(cache, to));
	(*list_len(cache, to))++;
	entry->in_list = to;
}

/* Takes the LRU entry of `which` out of the cache; the cache's reference
 * goes with it, holders keep the entry alive. */
void drop_lru(vantorel_cache_t *cache, vantorel_cache_list_t which)
{
	vantorel_cache_entry_t *entry = lru_of(cache, which);
	if (entry == NULL)
		return;
	unlink_entry(cache, entry);
	vantorel_avl_del(&cache->map, &entry->key, NULL);
	vantorel_cache_entry_unref(&entry);
}

/* REPLACE: demotes the LRU entry of T1 or of T2 to its ghost list.  The
 * payload stays: it is released only with the entry's last reference. */
void replace(vantorel_cache_t *cache, vantorel_cache_entry_t *x)
{
	int p = cache->target_t1;
	bool from_t1 = cache->len_t1 > 0 &&
	               (cache->len_t1 > p || (cache->len_t1 == p && x != NULL && x->in_list == cache_b2));
	if (from_t1) {
		vantorel_cache_entry_t *victim = lru_of(cache, cache_t1);
		if (victim != NULL)
			move_to_mru(cache, victim, cache_b1);
		return;
	}
	vantorel_cache_entry_t *victim = lru_of(cache, cache_t2);
	if (victim != NULL)
		move_to_mru(cache, victim, cache_b2);
}

/* After a ghost hit: the owner re-acquires the payload; on success the
 * entry joins T2, otherwise it stays a ghost.  A result the cache does
 * not know is handed back for the caller to report under its own name. */
ret_t fetch_ghost(vantorel_cache_t *cache, vantorel_cache_entry_t *entry, bool *unknown)
{
	*unknown = false;
	if (entry->fetch_cb == NULL)
		return ret_error;

	ret_t ret = entry->fetch_cb(entry);
	switch (ret) {
	case ret_ok:
	case ret_deny:
		move_to_mru(cache, entry, cache_t2);
		return ret_ok;
	case ret_error:
	case ret_no_sys:
		return ret;
	default:
		*unknown = true;
		return ret;
	}
}

/* The ghost hits on B1 and on B2, named apart in their messages. */
ret_t update_ghost_b1(vantorel_cache_t *cache, vantorel_cache_entry_t *entry)
{
	bool  unknown = false;
	ret_t ret     = fetch_ghost(cache, entry, &unknown);
	if (!unknown)
		return ret;
	VANTOREL_RET_UNKNOWN(ret);
	return ret_error;
}

ret_t update_ghost_b2(vantorel_cache_t *cache, vantorel_cache_entry_t *entry)
{
	bool  unknown = false;
	ret_t ret     = fetch_ghost(cache, entry, &unknown);
	if (!unknown)
		return ret;
	VANTOREL_RET_UNKNOWN(ret);
	return ret_error;
}

ret_t on_hit(vantorel_cache_t *cache, vantorel_cache_entry_t *entry)
{
	switch (entry->in_list) {
	case cache_t1:
	case cache_t2:
		move_to_mru(cache, entry, cache_t2);
		return ret_ok;
	case cache_b1: {
		int step = std::max(1, cache->len_b2 / cache->len_b1);
		cache->target_t1 = std::min(cache->max_size, cache->target_t1 + step);
		replace(cache, entry);
		return update_ghost_b1(cache, entry);
	}
	case cache_b2: {
		int step = std::max(1, cache->len_b1 / cache->len_b2);
		cache->target_t1 = std::max(0, cache->target_t1 - step);
		replace(cache, entry);
		return update_ghost_b2(cache, entry);
	}
	default:
		return ret_error;
	}
}

/* Makes room for one new entry on a miss. */
void make_room(vantorel_cache_t *cache)
{
	int c     = cache->max_size;
	int l1    = cache->len_t1 + cache->len_b1;
	int total = l1 + cache->len_t2 + cache->len_b2;

	if (l1 >= c) {
		if (cache->len_t1 < c) {
			drop_lru(cache, cache_b1);
			replace(cache, NULL);
		} else {
			drop_lru(cache, cache_t1);
		}
	} else if (total >= c) {
		if (total >= 2 * c)
			drop_lru(cache, cache_b2);
		replace(cache, NULL);
	}
}

ret_t on_miss(vantorel_cache_t *cache, vantorel_buffer_t *key, vantorel_cache_entry_t **ret_entry)
{
	make_room(cache);

	*ret_entry = NULL;
	if (cache->new_cb != NULL)
		cache->new_cb(cache, key, cache->new_cb_param, ret_entry);
	if (*ret_entry == NULL) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}

	vantorel_cache_entry_t *entry = *ret_entry;
	if (vantorel_avl_add(&cache->map, key, entry) != ret_ok) {
		/* Not in the map, the entry cannot be found again: give it up. */
		*ret_entry = NULL;
		vantorel_cache_entry_unref(&entry);
		return ret_error;
	}
	move_to_mru(cache, entry, cache_t1);
	entry->ref_count++;
	return ret_ok;
}

size_t counted(vantorel_list_t *head)
{
	size_t len = 0;
	vantorel_list_get_len(head, &len);
	return len;
}

} // namespace

ret_t vantorel_cache_init(vantorel_cache_t *cache)
{
	VANTOREL_RETURN_IF_FAIL(cache != NULL, ret_error);
	auto *n = static_cast<cache_priv *>(calloc(1, sizeof(cache_priv)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_avl_init(&cache->map);
	vantorel_list_init(&cache->_t1);
	vantorel_list_init(&cache->_b1);
	vantorel_list_init(&cache->_t2);
	vantorel_list_init(&cache->_b2);
	cache->len_t1 = cache->len_b1 = cache->len_t2 = cache->len_b2 = 0;
	cache->max_size     = VANTOREL_CACHE_DEFAULT_SIZE;
	cache->target_t1    = 0;
	cache->count        = cache->count_hit = cache->count_miss = 0;
	cache->new_cb       = NULL;
	cache->new_cb_param = NULL;
	cache->stats_cb     = NULL;
	cache->priv         = n;
	return ret_ok;
}

ret_t vantorel_cache_mrproper(vantorel_cache_t *cache)
{
	VANTOREL_RETURN_IF_FAIL(cache != NULL, ret_error);

	/* The entries go with the cache's references; those that somebody
	 * still holds are released by their last holder. */
	for (vantorel_cache_list_t which : {cache_t1, cache_t2, cache_b1, cache_b2}) {
		vantorel_cache_entry_t *entry;
		while ((entry = lru_of(cache, which)) != NULL) {
			/* A held entry must not lead its holders to a dead cache. */
			bool held = entry->ref_count > 1;
			drop_lru(cache, which);
			if (held)
				entry->cache = NULL;
		}
	}
	vantorel_avl_mrproper(&cache->map, NULL);

	free(cache->priv);
	cache->priv = NULL;
	return ret_ok;
}

ret_t vantorel_cache_configure(vantorel_cache_t *cache, vantorel_config_node_t *conf)
{
	VANTOREL_RETURN_IF_FAIL(cache != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);

	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child) {
		vantorel_config_node_t *child = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		if (vantorel_buffer_case_cmp(&child->key, "max_size", 8) != 0)
			continue;
		cint_t value = 0;
		vantorel_config_node_read_int(child, NULL, &value);
		cache->max_size = value;
	}

	if (cache->max_size % 4 != 0)
		cache->max_size += 4 - cache->max_size % 4;
	return ret_ok;
}

ret_t vantorel_cache_get(vantorel_cache_t *cache, vantorel_buffer_t *key, vantorel_cache_entry_t **ret_entry)
{
	VANTOREL_RETURN_IF_FAIL(cache != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(ret_entry != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key->len > 0, ret_error);

	cache->count++;
	void *found = NULL;
	ret_t ret = vantorel_avl_get(&cache->map, key, &found);
	if (ret == ret_ok) {
		cache->count_hit++;
		auto *entry = VANTOREL_CACHE_ENTRY(found);
		*ret_entry = entry;
		entry->ref_count++;
		return on_hit(cache, entry);
	}
	if (ret == ret_not_found) {
		cache->count_miss++;
		return on_miss(cache, key, ret_entry);
	}
	VANTOREL_SHOULDNT_HAPPEN();
	return ret_error;
}

ret_t vantorel_cache_get_stats(vantorel_cache_t *cache, vantorel_buffer_t *info)
{
	VANTOREL_RETURN_IF_FAIL(cache != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);

	size_t keys = 0;
	vantorel_avl_len(&cache->map, &keys);

	/* 64-bit product: a long-running server passes 2^32 / 100 hits. */
	uint64_t looked = uint64_t(cache->count_hit) + cache->count_miss;
	unsigned rate   = looked == 0 ? 0 : unsigned(uint64_t(cache->count_hit) * 100 / looked);

	vantorel_buffer_add_va(info, "T1 size: %d (real=%d)\n", cache->len_t1, int(counted(&cache->_t1)));
	vantorel_buffer_add_va(info, "B1 size: %d (real=%d)\n", cache->len_b1, int(counted(&cache->_b1)));
	vantorel_buffer_add_va(info, "T2 size: %d (real=%d)\n", cache->len_t2, int(counted(&cache->_t2)));
	vantorel_buffer_add_va(info, "B2 size: %d (real=%d)\n", cache->len_b2, int(counted(&cache->_b2)));
	vantorel_buffer_add_va(info, "Max size: %d\n", cache->max_size);
	vantorel_buffer_add_va(info, "Target T1 size: %d\n", cache->target_t1);
	vantorel_buffer_add_va(info, "AVL size: %d\n", int(keys));
	vantorel_buffer_add_va(info, "Total count: %d\n", int(cache->count));
	vantorel_buffer_add_va(info, "Hit count: %d\n", int(cache->count_hit));
	vantorel_buffer_add_va(info, "Miss count: %d\n", int(cache->count_miss));
	vantorel_buffer_add_va(info, "Hit Rate: %.2f%%\n", double(rate));

	if (cache->stats_cb != NULL)
		return cache->stats_cb(cache, info);
	return ret_ok;
}

ret_t vantorel_cache_entry_init(vantorel_cache_entry_t *entry, vantorel_buffer_t *key,
                                vantorel_cache_t *cache, void *mutex)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);

	vantorel_list_init(&entry->listed);
	vantorel_buffer_init(&entry->key);
	entry->in_list   = cache_no_list;
	entry->ref_count = 1;
	entry->mutex     = mutex;
	entry->cache     = cache;
	entry->clean_cb  = NULL;
	entry->fetch_cb  = NULL;
	entry->free_cb   = NULL;
	return vantorel_buffer_add_buffer(&entry->key, key);
}

ret_t vantorel_cache_entry_unref(vantorel_cache_entry_t **entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	vantorel_cache_entry_t *e = *entry;
	*entry = NULL;
	if (e == NULL)
		return ret_ok;

	e->ref_count--;
	if (e->ref_count >= 1)
		return ret_ok;

	if (e->clean_cb != NULL)
		e->clean_cb(e);
	if (e->free_cb != NULL)
		e->free_cb(e);
	e->in_list = cache_no_list;
	vantorel_buffer_mrproper(&e->key);
	free(e);
	return ret_ok;
}

ret_t vantorel_cache_entry_renew(vantorel_cache_entry_t **entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL && *entry != NULL, ret_error);
	vantorel_cache_entry_t *old   = *entry;
	vantorel_cache_t       *cache = old->cache;
	if (cache == NULL || old->in_list == cache_no_list || cache->new_cb == NULL)
		return ret_error;

	vantorel_cache_entry_t *fresh = NULL;
	cache->new_cb(cache, &old->key, cache->new_cb_param, &fresh);
	if (fresh == NULL)
		return ret_error;

	if (vantorel_avl_del(&cache->map, &old->key, NULL) != ret_ok ||
	    vantorel_avl_add(&cache->map, &old->key, fresh) != ret_ok) {
		/* The old entry is out of the map: it cannot be found again,
		 * so it leaves the cache all the same. */
		unlink_entry(cache, old);
		old->ref_count--;
		vantorel_cache_entry_unref(&fresh);
		return ret_error;
	}

	/* Same position: the new link takes the old one's neighbours. */
	vantorel_list_link_between(&fresh->listed, old->listed.prev, old->listed.next);
	fresh->in_list = old->in_list;
	vantorel_list_init(&old->listed);
	old->in_list = cache_no_list;
	fresh->ref_count++;

	/* The cache's reference and the caller's. */
	old->ref_count--;
	vantorel_cache_entry_unref(&old);
	*entry = fresh;
	return ret_ok;
}
