/* The table of Digest-authentication nonces (server/nonce.h).
 *
 * A nonce is the MD5, in hexadecimal, of the cached time, 128 bits from
 * the system's random source and the connection's address.  The random
 * part is what makes it unguessable; the time and the address only keep
 * two nonces apart should the source ever repeat itself. */
#include "server/nonce.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/bogotime.h"
#include "base/buffer_encode.h"
#include "base/random.h"
#include "server/nonce_private.h"

namespace {

using entry_t = vantorel_nonce_entry_t;

// Issues nonces, remembers them and judges the ones clients send back. Each local entry sits in a
// tree, for look-up by its text, and in a list, for walking the whole table; both must change
// together. When the table has a shared store, recording, checking, counting, removal and cleanup
// go there instead, and the local tree and list stay empty. A nonce is generated first, then
// checked and its use count tested, until it is removed or cleanup finds it too old.
constexpr size_t random_bytes = 16;

entry_t *entry_of(vantorel_list_t *link)
{
	return VANTOREL_LIST_ENTRY(link, entry_t, listed);
}

// For entries that are in neither the tree nor the list: it unlinks nothing, so a linked entry has
// to go through entry_remove.
void entry_free(entry_t *entry)
{
	vantorel_buffer_mrproper(&entry->nonce);
	free(entry);
}

/* The one place where an entry leaves the table. */
void entry_remove(vantorel_nonce_table_t *nonces, entry_t *entry)
{
	// Both links go before the entry is freed, since the tree is searched with the entry's own
	// nonce buffer as the key.
	vantorel_list_del(&entry->listed);
	vantorel_avl_del(&nonces->table, &entry->nonce, NULL);
	entry_free(entry);
}

ret_t add_random_part(vantorel_buffer_t *text)
{
	// Two 64-bit words: 16 bytes divided by 8.
	uint64_t random[random_bytes / sizeof(uint64_t)];
	if (vantorel_random_bytes(random, sizeof(random)) != ret_ok)
		return ret_error;
	for (uint64_t part : random) {
		ret_t ret = vantorel_buffer_add_ullong16(text, part);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

// Expects an empty buffer, as anything already in it would be digested too. Each step runs only if
// the one before succeeded, and the digest comes last, replacing the gathered text in place.
ret_t make_nonce(vantorel_connection_t *conn, vantorel_buffer_t *nonce)
{
	ret_t ret = vantorel_buffer_add_ullong16(nonce, static_cast<cullong_t>(vantorel_bogonow_now));
	if (ret == ret_ok)
		ret = add_random_part(nonce);
	// Only the pointer's value is used; the connection is not read.
	if (ret == ret_ok)
		ret = vantorel_buffer_add_ullong16(nonce, reinterpret_cast<uintptr_t>(conn));
	if (ret == ret_ok)
		ret = vantorel_buffer_encode_md5_digest(nonce);
	return ret;
}

ret_t record(vantorel_nonce_table_t *nonces, vantorel_buffer_t *nonce)
{
	// Zeroed memory starts the use count at 0, so the first count a client sends must be at least
	// 1.
	entry_t *entry = static_cast<entry_t *>(calloc(1, sizeof(entry_t)));
	VANTOREL_RETURN_IF_NOMEM(entry);

	vantorel_list_init(&entry->listed);
	vantorel_buffer_init(&entry->nonce);
	entry->accessed = vantorel_bogonow_now;

	ret_t ret = vantorel_buffer_add_buffer(&entry->nonce, nonce);
	if (ret == ret_ok)
		ret = vantorel_avl_add(&nonces->table, &entry->nonce, entry);
	if (ret != ret_ok) {
		entry_free(entry);
		return ret;
	}
	// Listed last, so a failure above has no list link to undo and can simply free the entry.
	vantorel_list_add(&entry->listed, &nonces->list);
	return ret_ok;
}

} // namespace

ret_t vantorel_nonce_table_new(vantorel_nonce_table_t **nonces)
{
	VANTOREL_RETURN_IF_FAIL(nonces != NULL, ret_error);

	vantorel_nonce_table_t *n = static_cast<vantorel_nonce_table_t *>(calloc(1, sizeof(vantorel_nonce_table_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_avl_init(&n->table);
	vantorel_list_init(&n->list);
	// Asked for once, here; a null answer means the table keeps its own entries.
	n->shared = vantorel_nonce_shared_store();
	*nonces = n;
	return ret_ok;
}

ret_t vantorel_nonce_table_free(vantorel_nonce_table_t *nonces)
{
	VANTOREL_RETURN_IF_FAIL(nonces != NULL, ret_error);

	vantorel_list_t *i, *tmp;
	// The safe form of the loop fetches the next link beforehand, because the body frees the
	// current one.
	vantorel_list_for_each_safe (i, tmp, &nonces->list)
		entry_remove(nonces, entry_of(i));

	vantorel_avl_mrproper(&nonces->table, NULL);
	free(nonces);
	return ret_ok;
}

ret_t vantorel_nonce_table_generate(vantorel_nonce_table_t *nonces, vantorel_connection_t *conn,
                                    vantorel_buffer_t *nonce)
{
	VANTOREL_RETURN_IF_FAIL(nonces != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(nonce != NULL, ret_error);

	vantorel_buffer_clean(nonce);
	ret_t ret = make_nonce(conn, nonce);
	if (ret != ret_ok) {
		/* Never hand out a half-made text: it would lack the random part. */
		vantorel_buffer_clean(nonce);
		return ret;
	}
	if (nonces->shared != NULL)
		return vantorel_nonce_shared_record(nonces->shared, nonce);
	return record(nonces, nonce);
}

ret_t vantorel_nonce_table_check(vantorel_nonce_table_t *nonces, vantorel_buffer_t *nonce)
{
	VANTOREL_RETURN_IF_FAIL(nonces != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(nonce != NULL, ret_error);

	if (nonce->len == 0)
		return ret_not_found;
	if (nonces->shared != NULL)
		return vantorel_nonce_shared_check(nonces->shared, nonce);

	void *found = NULL;
	if (vantorel_avl_get(&nonces->table, nonce, &found) != ret_ok || found == NULL)
		return ret_not_found;

	// Renews the entry: its lifetime runs from the last successful check, not from its creation.
	static_cast<entry_t *>(found)->accessed = vantorel_bogonow_now;
	return ret_ok;
}

ret_t vantorel_nonce_table_use_count(vantorel_nonce_table_t *nonces, vantorel_buffer_t *nonce, vantorel_buffer_t *nc)
{
	VANTOREL_RETURN_IF_FAIL(nonces != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(nonce != NULL && nc != NULL, ret_error);

	void *found = NULL;
	if (nonce->len == 0)
		return ret_not_found;
	// Looked up before the count is parsed, so an unknown nonce answers ret_not_found even when
	// the count is malformed. With a shared store the count is parsed first, and a malformed one
	// is denied without asking the store.
	if (nonces->shared == NULL && (vantorel_avl_get(&nonces->table, nonce, &found) != ret_ok || found == NULL))
		return ret_not_found;

	// Eight hexadecimal digits reach at most 4294967295, so the sum below cannot overflow.
	if (nc->len == 0 || nc->len > 8)
		return ret_deny;
	cullong_t count = 0;
	for (size_t i = 0; i < nc->len; i++) {
		char c = nc->buf[i];
		int  digit = (c >= '0' && c <= '9') ? c - '0'
		           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
		           : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
		if (digit < 0)
			return ret_deny;
		// Most significant digit first: "0000001f" gives 1, then 1 * 16 + 15 = 31.
		count = count * 16 + cullong_t(digit);
	}
	if (nonces->shared != NULL)
		return vantorel_nonce_shared_use_count(nonces->shared, nonce, count);

	entry_t *entry = static_cast<entry_t *>(found);
	// Counts must rise but may skip: after 5, a 7 is accepted, and a later 6 or a repeated 7 is
	// denied. This is what stops a captured request from being replayed.
	if (count <= entry->count)
		return ret_deny;
	entry->count = count;
	return ret_ok;
}

ret_t vantorel_nonce_table_remove(vantorel_nonce_table_t *nonces, vantorel_buffer_t *nonce)
{
	VANTOREL_RETURN_IF_FAIL(nonces != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(nonce != NULL, ret_error);

	if (nonces->shared != NULL)
		return vantorel_nonce_shared_remove(nonces->shared, nonce);
	void *found = NULL;
	if (nonce->len == 0 || vantorel_avl_get(&nonces->table, nonce, &found) != ret_ok || found == NULL)
		return ret_not_found;

	entry_remove(nonces, static_cast<entry_t *>(found));
	return ret_ok;
}

ret_t vantorel_nonce_table_cleanup(vantorel_nonce_table_t *nonces)
{
	VANTOREL_RETURN_IF_FAIL(nonces != NULL, ret_error);
	if (nonces->shared != NULL)
		return vantorel_nonce_shared_cleanup(nonces->shared);

	/* Look-ups renew entries in place, so an old entry may sit anywhere
	 * in the list: walk all of it. */
	vantorel_list_t *i, *tmp;
	vantorel_list_for_each_safe (i, tmp, &nonces->list) {
		entry_t *entry = entry_of(i);
		// The comparison is strict: an entry exactly as old as the lifetime stays, and goes once
		// the cached time has moved past that.
		if (entry->accessed + VANTOREL_NONCE_LIFETIME < vantorel_bogonow_now)
			entry_remove(nonces, entry);
	}
	return ret_ok;
}
