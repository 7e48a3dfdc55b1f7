/* Operations of the adaptive replacement cache for owners inside the base
 * library; not part of the installed interface. */
#ifndef VANTOREL_CACHE_PRIVATE_H
#define VANTOREL_CACHE_PRIVATE_H

#include "base/cache.h"

/* Puts a fresh entry from the factory in the place of `*entry` (same key,
 * same list, same position) and hands it to the caller with a reference.
 * The old entry leaves the cache: its other holders keep it, unchanged,
 * until they give it back, and the caller's reference to it is given
 * back here.  On failure the caller still holds the old entry. */
ret_t vantorel_cache_entry_renew (vantorel_cache_entry_t **entry);

#endif /* VANTOREL_CACHE_PRIVATE_H */
