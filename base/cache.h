/* Adaptive replacement cache of reference-counted entries.
 *
 * A keyed cache that decides what to keep with the ARC policy: T1 holds
 * the entries seen once recently, T2 those seen at least twice, and the
 * ghost lists B1 and B2 remember entries recently demoted from T1 and T2.
 * A look-up that finds a ghost moves the target length of T1: up when the
 * ghost came from T1 (recency was undervalued), down when it came from T2.
 *
 * The cache knows nothing about payloads.  An owner embeds
 * vantorel_cache_t and vantorel_cache_entry_t as the first members of its
 * own records, supplies a factory for new entries and per-entry callbacks
 * that fetch, clean and free the payload.  The I/O cache (iocache.h) is
 * such an owner.
 *
 * Every entry on a list carries the cache's own reference; every
 * vantorel_cache_get hands out one more, given back with
 * vantorel_cache_entry_unref.  An entry that leaves the cache lives on
 * until its last holder lets go.  Nothing here locks.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_CACHE_H
#define VANTOREL_CACHE_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/list.h"
#include "base/avl.h"
#include "base/config_node.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	cache_no_list = 0,
	cache_t1      = 1,
	cache_t2      = 2,
	cache_b1      = 3,
	cache_b2      = 4
} vantorel_cache_list_t;

struct vantorel_cache;
struct vantorel_cache_entry;

typedef ret_t (*vantorel_cache_new_func_t)   (struct vantorel_cache *cache, vantorel_buffer_t *key,
                                              void *param, struct vantorel_cache_entry **ret_entry);
typedef ret_t (*vantorel_cache_stats_func_t) (struct vantorel_cache *cache, vantorel_buffer_t *info);
typedef ret_t (*vantorel_cache_entry_func_t) (struct vantorel_cache_entry *entry);

typedef struct vantorel_cache_entry {
	vantorel_list_t              listed;    /* link in the list that holds the entry */
	vantorel_buffer_t            key;       /* the entry's own copy */
	vantorel_cache_list_t        in_list;
	int                          ref_count; /* 1 for the cache, 1 per holder */
	void                        *mutex;     /* kept for a locked build; unused */
	struct vantorel_cache       *cache;
	vantorel_cache_entry_func_t  clean_cb;  /* release the payload */
	vantorel_cache_entry_func_t  fetch_cb;  /* re-acquire it after a ghost hit */
	vantorel_cache_entry_func_t  free_cb;   /* release the owner's extras */
} vantorel_cache_entry_t;

typedef struct vantorel_cache {
	vantorel_avl_t               map;       /* key -> entry, for all four lists */
	vantorel_list_t              _t1;
	vantorel_list_t              _b1;
	int                          len_t1;
	int                          len_b1;
	vantorel_list_t              _t2;
	vantorel_list_t              _b2;
	int                          len_t2;
	int                          len_b2;
	int                          max_size;  /* capacity c, in entries */
	int                          target_t1; /* adaptive target p, 0 .. max_size */
	unsigned int                 count;
	unsigned int                 count_hit; /* including ghost hits */
	unsigned int                 count_miss;
	vantorel_cache_new_func_t    new_cb;
	void                        *new_cb_param;
	vantorel_cache_stats_func_t  stats_cb;
	void                        *priv;
} vantorel_cache_t;

#define VANTOREL_CACHE(c)       ((vantorel_cache_t *)(c))
#define VANTOREL_CACHE_ENTRY(e) ((vantorel_cache_entry_t *)(e))

#define VANTOREL_CACHE_DEFAULT_SIZE 400

VANTOREL_EXPORT ret_t vantorel_cache_init      (vantorel_cache_t *cache);

/* Releases every entry still on the lists (holders keep theirs alive
 * until they give them back) and the private record. */
VANTOREL_EXPORT ret_t vantorel_cache_mrproper  (vantorel_cache_t *cache);

/* "max_size" (entries), rounded up to a multiple of 4. */
VANTOREL_EXPORT ret_t vantorel_cache_configure (vantorel_cache_t *cache, vantorel_config_node_t *conf);

/* Finds or creates the entry of `key`.  Whenever an entry is stored in
 * *ret_entry the caller holds a reference to it, also when the result is
 * a failed fetch after a ghost hit (the entry then stays a ghost). */
VANTOREL_EXPORT ret_t vantorel_cache_get       (vantorel_cache_t *cache, vantorel_buffer_t *key,
                                                vantorel_cache_entry_t **ret_entry);

/* Appends the list lengths, the counters and the owner's lines. */
VANTOREL_EXPORT ret_t vantorel_cache_get_stats (vantorel_cache_t *cache, vantorel_buffer_t *info);

/* For owners' factories: the entry starts unlisted with one reference. */
VANTOREL_EXPORT ret_t vantorel_cache_entry_init  (vantorel_cache_entry_t *entry, vantorel_buffer_t *key,
                                                  vantorel_cache_t *cache, void *mutex);

/* Gives back one reference and clears the caller's pointer; the last one
 * cleans, frees and releases the record. */
VANTOREL_EXPORT ret_t vantorel_cache_entry_unref (vantorel_cache_entry_t **entry);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CACHE_H */
