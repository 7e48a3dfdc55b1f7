/* I/O cache (see iocache.h).
 *
 * An entry is created empty on the first look-up of its path and filled
 * lazily: the status is queried when it is first wanted and again once
 * `lasting_stat` seconds of the cached clock have passed; the copy of the
 * bytes likewise with `lasting_mmap`.  Failures are remembered as long as
 * successes, so a storm of requests for a missing file costs one system
 * call per period.
 *
 * Refreshing writes the entry in place, which is safe only while the
 * caller is its one holder (reference count 2: the cache and the
 * caller).  A shared entry that is due is replaced in the cache by a
 * fresh one for the new holder (cache_private.h); the old holders keep
 * theirs.  Expiry uses the cached clock; an expiration of 0 means "never
 * filled" and is always due; a lasting of 0 asks the file system every
 * time.
 *
 * A kept descriptor is linked into the cache's list of them, most
 * recently used last, and is closed with the status it was opened under:
 * by the refresh that finds the status changed or the file gone, by the
 * entry's release, or by the idle sweep. */
#include "base/iocache.h"
#include "base/cache_private.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <cstdio>
#include <initializer_list>

#include <sys/stat.h>
#include <unistd.h>

#include "base/bogotime.h"
#include "base/dtm.h"
#include "base/platform.h"
#include "base/util.h"

namespace {

struct iocache_entry_extension {
	vantorel_iocache_entry_t base;
	ret_t                    stat_status;
	time_t                   stat_expiration;
	time_t                   mmap_expiration;
	/* The file the copy was read from, to see it change. */
	off_t                    copied_size;
	time_t                   copied_mtime;
	long                     copied_mtime_nsec;
	ino_t                    copied_ino;
	dev_t                    copied_dev;
	/* The open file of `state`, or -1; linked into the cache's list
	 * while it is open. */
	int                      descriptor;
	vantorel_list_t          kept;
	time_t                   descriptor_used;
};

iocache_entry_extension *keeper_of(vantorel_list_t *link)
{
	return reinterpret_cast<iocache_entry_extension *>(reinterpret_cast<char *>(link) -
	                                                   offsetof(iocache_entry_extension, kept));
}

iocache_entry_extension *extension_of(vantorel_iocache_entry_t *entry)
{
	return reinterpret_cast<iocache_entry_extension *>(entry);
}

vantorel_iocache_t *owner_of(vantorel_iocache_entry_t *entry)
{
	return VANTOREL_IOCACHE(entry->base.cache);
}

/* A status or copy taken at clock T with a lasting of N serves through
 * clock T+N-1: with the default of 1 a change is seen by the first
 * request one second after it. */
bool is_due(time_t expiration)
{
	return expiration == 0 || vantorel_bogonow_now >= expiration;
}

/* The nanoseconds of the modification time where the system keeps them:
 * two writes within one second are two versions of the file. */
template <typename Status> long mtime_nsec(const Status &st)
{
	if constexpr (requires { st.st_mtim.tv_nsec; })
		return long(st.st_mtim.tv_nsec);
	else
		return 0;
}

/* More than one holder besides the cache.  An entry that has left the
 * cache has no reference of the cache's among its count. */
bool is_shared(vantorel_iocache_entry_t *entry)
{
	int holders = entry->base.ref_count - (entry->base.in_list != cache_no_list ? 1 : 0);
	return holders > 1;
}

ret_t result_of_errno(int error)
{
	switch (error) {
	case ENOENT:
	case ENOTDIR: return ret_not_found;
	case EACCES:  return ret_deny;
	default:      return ret_error;
	}
}

void release_copy(iocache_entry_extension *ext)
{
	vantorel_iocache_entry_t *entry = &ext->base;
	free(entry->mmaped);
	entry->mmaped          = NULL;
	entry->mmaped_len      = 0;
	entry->info            = vantorel_iocache_info_t(entry->info & ~iocache_mmap);
	ext->mmap_expiration   = 0;
}

void release_descriptor(iocache_entry_extension *ext)
{
	if (ext->descriptor < 0)
		return;
	vantorel_fd_close(ext->descriptor);
	ext->descriptor = -1;
	vantorel_list_del(&ext->kept);
	vantorel_iocache_t *iocache = owner_of(&ext->base);
	if (iocache != NULL && iocache->descriptors_num > 0)
		iocache->descriptors_num--;
}

/* Nobody but the cache holds the entry. */
bool is_unheld(vantorel_iocache_entry_t *entry)
{
	return entry->base.ref_count - (entry->base.in_list != cache_no_list ? 1 : 0) <= 0;
}

bool same_file(const struct stat &a, const struct stat &b)
{
	return a.st_size == b.st_size && a.st_mtime == b.st_mtime && mtime_nsec(a) == mtime_nsec(b) &&
	       a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mode == b.st_mode;
}

bool copy_matches(const iocache_entry_extension *ext)
{
	const struct stat &st = ext->base.state;
	return st.st_size == ext->copied_size && st.st_mtime == ext->copied_mtime &&
	       mtime_nsec(st) == ext->copied_mtime_nsec && st.st_ino == ext->copied_ino && st.st_dev == ext->copied_dev;
}

void remember_copied_file(iocache_entry_extension *ext)
{
	const struct stat &st  = ext->base.state;
	ext->copied_size       = st.st_size;
	ext->copied_mtime      = st.st_mtime;
	ext->copied_mtime_nsec = mtime_nsec(st);
	ext->copied_ino        = st.st_ino;
	ext->copied_dev        = st.st_dev;
}

/* The status became `st`: the texts follow it, and a descriptor of the
 * file it described goes. */
void set_state(vantorel_iocache_entry_t *entry, const struct stat &st)
{
	if (!same_file(entry->state, st))
		release_descriptor(extension_of(entry));
	entry->state = st;
	vantorel_file_texts_make(&entry->state, &entry->texts);
}

/* Queries the status unless the stored one is still current.  A copy of
 * a file that changed or went away is dropped here, before anybody reads
 * the new status next to the old bytes. */
ret_t refresh_status(iocache_entry_extension *ext)
{
	if (!is_due(ext->stat_expiration))
		return ext->stat_status;

	vantorel_iocache_entry_t *entry = &ext->base;
	ret_t ret = ret_ok;
	struct stat now;
	if (vantorel_win32_stat(entry->base.key.buf, &now) != 0) {
		ret = result_of_errno(errno);
		entry->info = vantorel_iocache_info_t(entry->info & ~iocache_stat);
		release_copy(ext);
		release_descriptor(ext);
	} else {
		if (!(entry->info & iocache_stat) || !same_file(now, entry->state))
			set_state(entry, now);
		entry->info = vantorel_iocache_info_t(entry->info | iocache_stat);
		if (entry->mmaped != NULL && !copy_matches(ext))
			release_copy(ext);
	}

	vantorel_iocache_t *iocache = owner_of(entry);
	unsigned lasting = iocache != NULL ? iocache->lasting_stat : VANTOREL_IOCACHE_LASTING_STAT;
	ext->stat_expiration = vantorel_bogonow_now + time_t(lasting);
	ext->stat_status     = ret;
	return ret;
}

bool size_is_copied(const vantorel_iocache_t *iocache, off_t size)
{
	/* An empty file has nothing to copy, even with a minimum of 0. */
	return size > 0 && size >= off_t(iocache->min_file_size) && size <= off_t(iocache->max_file_size);
}

/* Reads the whole file of `descriptor` into a new block: the block, or
 * null with `*why` set.  The status before and after the read must agree
 * and the file must end where its status said: otherwise somebody wrote
 * it meanwhile and the bytes may be a mix of two versions (ret_no_sys:
 * the handler reads the file itself).  `*st` receives the status the
 * bytes belong to. */
char *read_whole(int descriptor, const vantorel_iocache_t *iocache, struct stat *st, ret_t *why)
{
	struct stat before, after;
	if (fstat(descriptor, &before) != 0) {
		*why = ret_error;
		return NULL;
	}
	if (!S_ISREG(before.st_mode)) {
		*why = ret_deny;
		return NULL;
	}
	if (!size_is_copied(iocache, before.st_size)) {
		*st  = before;
		*why = ret_no_sys;
		return NULL;
	}
	if (lseek(descriptor, 0, SEEK_SET) != 0) {
		*why = ret_error;
		return NULL;
	}

	size_t size  = size_t(before.st_size);
	char  *block = static_cast<char *>(malloc(size + 1));
	if (block == NULL) {
		*why = ret_eagain;
		return NULL;
	}
	size_t got = 0;
	/* One byte more than the status says, to see the file grown. */
	while (got <= size) {
		ssize_t n = read(descriptor, block + got, size + 1 - got);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += size_t(n);
	}
	lseek(descriptor, 0, SEEK_SET);

	bool settled = fstat(descriptor, &after) == 0;
	*st = settled ? after : before;
	if (got != size || !settled || !same_file(before, after)) {
		free(block);
		*why = settled ? ret_no_sys : ret_error;
		return NULL;
	}
	*st = after;
	return block;
}

/* Copies the whole file after the status said it is worth it.  `fd` is
 * the caller's descriptor slot or null. */
ret_t refresh_copy(iocache_entry_extension *ext, int *fd)
{
	vantorel_iocache_entry_t *entry   = &ext->base;
	vantorel_iocache_t       *iocache = owner_of(entry);

	ret_t ret = refresh_status(ext);
	if (ret != ret_ok)
		return ret;

	/* Only regular files are copied, whatever size the system gives a
	 * directory (0 on some, a block on others). */
	if (!S_ISREG(entry->state.st_mode)) {
		release_copy(ext);
		return ret_deny;
	}
	if (!size_is_copied(iocache, entry->state.st_size))
		return ret_no_sys;

	if (entry->mmaped != NULL && !is_due(ext->mmap_expiration))
		return ret_ok;

	int  descriptor = fd != NULL ? *fd : -1;
	bool opened     = false;
	if (descriptor < 0) {
		descriptor = vantorel_file_open_read(entry->base.key.buf);
		if (descriptor < 0) {
			ret = errno == EMFILE || errno == ENFILE ? ret_eagain : ret_error;
			release_copy(ext);
			return ret;
		}
		opened = true;
		if (fd != NULL)
			*fd = descriptor;
	}

	struct stat read_state = entry->state;
	char *block = read_whole(descriptor, iocache, &read_state, &ret);
	if (opened && fd == NULL)
		close(descriptor);

	/* No copy rather than one that may not match the status. */
	release_copy(ext);
	if (block == NULL) {
		/* What the descriptor said is the newest word on the file. */
		if (ret == ret_no_sys && S_ISREG(read_state.st_mode))
			set_state(entry, read_state);
		return ret;
	}
	if (!same_file(read_state, entry->state))
		set_state(entry, read_state);
	entry->mmaped        = block;
	entry->mmaped_len    = size_t(read_state.st_size);
	ext->mmap_expiration = vantorel_bogonow_now + time_t(iocache->lasting_mmap);
	remember_copied_file(ext);
	entry->info = vantorel_iocache_info_t(entry->info | iocache_mmap);
	return ret_ok;
}

/* Ghosts are only remembered names: the entry that the last look-up
 * pushed out of T1 or T2 gives its bytes back unless somebody holds it,
 * so the memory held is bounded by the live entries. */
void drop_ghost_copies(vantorel_iocache_t *iocache)
{
	for (vantorel_list_t *ghosts : {&iocache->cache._b1, &iocache->cache._b2}) {
		if (vantorel_list_empty(ghosts))
			continue;
		vantorel_iocache_entry_t *entry = VANTOREL_LIST_ENTRY(ghosts->next, vantorel_iocache_entry_t, base.listed);
		if (entry->base.ref_count == 1) {
			release_copy(extension_of(entry));
			release_descriptor(extension_of(entry));
		}
	}
}

/* What a holder is told, given the refresh result `ret`. */
ret_t answer(vantorel_iocache_entry_t *entry, vantorel_iocache_info_t info, ret_t ret)
{
	iocache_entry_extension *ext = extension_of(entry);
	bool has_status = (entry->info & iocache_stat) != 0;

	/* A shared entry was not refreshed: its stored status speaks for
	 * it, so a missing file stays missing for every holder. */
	if (ret == ret_ok_and_sent && info != iocache_nothing && !has_status)
		ret = ext->stat_status;

	if (info == iocache_stat) {
		if (has_status)
			ret = ext->stat_status;
	} else if ((info & iocache_mmap) && entry->mmaped == NULL) {
		if (ret == ret_ok || ret == ret_ok_and_sent)
			ret = ret_no_sys;
	}
	return ret;
}

/* Whether a refresh for `info` would rewrite the entry. */
bool wants_refresh(vantorel_iocache_entry_t *entry, vantorel_iocache_info_t info)
{
	iocache_entry_extension *ext = extension_of(entry);
	if (info == iocache_nothing)
		return false;
	if (is_due(ext->stat_expiration))
		return true;
	return (info & iocache_mmap) && entry->mmaped != NULL && is_due(ext->mmap_expiration);
}

ret_t lookup(vantorel_iocache_t *iocache, vantorel_buffer_t *file, vantorel_iocache_info_t info, int *fd,
             vantorel_iocache_entry_t **ret_io)
{
	vantorel_cache_entry_t *found = NULL;
	ret_t ret = vantorel_cache_get(&iocache->cache, file, &found);
	drop_ghost_copies(iocache);
	if (ret != ret_ok && ret != ret_ok_and_sent && ret != ret_no_sys) {
		vantorel_cache_entry_unref(&found);
		return ret_error;
	}

	/* Others hold this entry and it is due: they keep theirs, the new
	 * holder gets a fresh one.  If that cannot be made, the old contents
	 * are used as they are. */
	if (is_shared(VANTOREL_IOCACHE_ENTRY(found)) && wants_refresh(VANTOREL_IOCACHE_ENTRY(found), info))
		vantorel_cache_entry_renew(&found);

	vantorel_iocache_entry_t *entry = VANTOREL_IOCACHE_ENTRY(found);
	*ret_io = entry;
	ret = vantorel_iocache_entry_update_fd(entry, info, fd);
	return answer(entry, info, ret);
}

ret_t autoget(vantorel_iocache_t *iocache, vantorel_buffer_t *file, vantorel_iocache_info_t info, int *fd,
              vantorel_iocache_entry_t **ret_io)
{
	VANTOREL_RETURN_IF_FAIL(iocache != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(file != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(ret_io != NULL, ret_error);

	if (*ret_io == NULL)
		return lookup(iocache, file, info, fd, ret_io);

	vantorel_iocache_entry_t *entry = *ret_io;
	if (vantorel_buffer_cmp_buf(&entry->base.key, file) != 0)
		VANTOREL_SHOULDNT_HAPPEN();
	ret_t ret = vantorel_iocache_entry_update_fd(entry, info, fd);
	return answer(entry, info, ret);
}

/* ------------------------------------------------ callbacks of the cache */

ret_t entry_fetch(vantorel_cache_entry_t *entry)
{
	ret_t ret = vantorel_iocache_entry_update(VANTOREL_IOCACHE_ENTRY(entry),
	                                          vantorel_iocache_info_t(iocache_stat | iocache_mmap));
	switch (ret) {
	case ret_ok:
	case ret_not_found:
	case ret_ok_and_sent:
		return ret_ok;
	default:
		return ret;
	}
}

ret_t entry_clean(vantorel_cache_entry_t *entry)
{
	release_copy(extension_of(VANTOREL_IOCACHE_ENTRY(entry)));
	release_descriptor(extension_of(VANTOREL_IOCACHE_ENTRY(entry)));
	return ret_ok;
}

ret_t entry_free(vantorel_cache_entry_t *entry)
{
	(void)entry;
	return ret_ok;
}

ret_t entry_new(vantorel_cache_t *cache, vantorel_buffer_t *key, void *param, vantorel_cache_entry_t **ret_entry)
{
	(void)param;
	auto *n = static_cast<iocache_entry_extension *>(calloc(1, sizeof(iocache_entry_extension)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_cache_entry_t *base = &n->base.base;
	ret_t ret = vantorel_cache_entry_init(base, key, cache, NULL);
	if (ret != ret_ok) {
		vantorel_buffer_mrproper(&base->key);
		free(n);
		return ret;
	}
	base->fetch_cb = entry_fetch;
	base->clean_cb = entry_clean;
	base->free_cb  = entry_free;

	n->base.info       = iocache_nothing;
	n->base.mmaped     = NULL;
	n->base.mmaped_len = 0;
	n->stat_status     = ret_ok;
	n->stat_expiration = 0;
	n->mmap_expiration = 0;
	n->descriptor      = -1;
	vantorel_list_init(&n->kept);
	*ret_entry = base;
	return ret_ok;
}

ret_t iocache_stats(vantorel_cache_t *cache, vantorel_buffer_t *info)
{
	size_t total = 0;
	vantorel_iocache_get_mmaped_size(VANTOREL_IOCACHE(cache), &total);
	vantorel_buffer_add(info, "IOcache mappped: ", 17);
	vantorel_buffer_add_fsize(info, total > UINT_MAX ? UINT_MAX : cuint_t(total));
	return vantorel_buffer_add(info, "\n", 1);
}

size_t mapped_on(vantorel_list_t *head)
{
	size_t total = 0;
	vantorel_list_t *i;
	vantorel_list_for_each(i, head)
		total += VANTOREL_LIST_ENTRY(i, vantorel_iocache_entry_t, base.listed)->mmaped_len;
	return total;
}

} // namespace

ret_t vantorel_iocache_new(vantorel_iocache_t **iocache)
{
	VANTOREL_RETURN_IF_FAIL(iocache != NULL, ret_error);
	auto *n = static_cast<vantorel_iocache_t *>(calloc(1, sizeof(vantorel_iocache_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	ret_t ret = vantorel_iocache_init(n);
	if (ret != ret_ok) {
		free(n);
		return ret;
	}
	*iocache = n;
	return ret_ok;
}

ret_t vantorel_iocache_init(vantorel_iocache_t *iocache)
{
	VANTOREL_RETURN_IF_FAIL(iocache != NULL, ret_error);
	ret_t ret = vantorel_cache_init(&iocache->cache);
	if (ret != ret_ok)
		return ret;

	iocache->cache.new_cb       = entry_new;
	iocache->cache.new_cb_param = NULL;
	iocache->cache.stats_cb     = iocache_stats;
	/* "true" asks for exact comparison (avl.h). */
	vantorel_avl_set_case(&iocache->cache.map, !vantorel_platform_windows_file_names());
	iocache->max_file_size      = VANTOREL_IOCACHE_MAX_FILE_SIZE;
	iocache->min_file_size      = VANTOREL_IOCACHE_MIN_FILE_SIZE;
	iocache->lasting_mmap       = VANTOREL_IOCACHE_LASTING_MMAP;
	iocache->lasting_stat       = VANTOREL_IOCACHE_LASTING_STAT;
	/* Where an open file holds its name, a deployment renaming a new
	 * version over a busy file would fail for as long as it stays busy. */
	iocache->max_descriptors    = vantorel_platform_open_files_hold_names() ? 0 : VANTOREL_IOCACHE_MAX_DESCRIPTORS;
	iocache->descriptors_num    = 0;
	iocache->swept              = 0;
	vantorel_list_init(&iocache->descriptors);
	return ret_ok;
}

ret_t vantorel_iocache_mrproper(vantorel_iocache_t *iocache)
{
	VANTOREL_RETURN_IF_FAIL(iocache != NULL, ret_error);
	ret_t ret = vantorel_cache_mrproper(&iocache->cache);
	/* Entries somebody still holds keep their descriptors until their
	 * last holder lets go, but no longer lead to this list. */
	while (!vantorel_list_empty(&iocache->descriptors))
		vantorel_list_del(iocache->descriptors.next);
	iocache->descriptors_num = 0;
	return ret;
}

ret_t vantorel_iocache_free(vantorel_iocache_t *iocache)
{
	if (iocache == NULL)
		return ret_ok;
	vantorel_iocache_mrproper(iocache);
	free(iocache);
	return ret_ok;
}

ret_t vantorel_iocache_configure(vantorel_iocache_t *iocache, vantorel_config_node_t *conf)
{
	VANTOREL_RETURN_IF_FAIL(iocache != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);

	ret_t ret = vantorel_cache_configure(&iocache->cache, conf);
	if (ret != ret_ok)
		return ret;

	static constexpr struct {
		const char                 *key;
		unsigned int vantorel_iocache_t::*field;
	} keys[] = {
		{"max_file_size", &vantorel_iocache_t::max_file_size},
		{"min_file_size", &vantorel_iocache_t::min_file_size},
		{"lasting_stat",  &vantorel_iocache_t::lasting_stat},
		{"lasting_mmap",  &vantorel_iocache_t::lasting_mmap},
		{"max_descriptors", &vantorel_iocache_t::max_descriptors},
	};

	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child) {
		vantorel_config_node_t *child = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		for (const auto &k : keys) {
			if (vantorel_buffer_case_cmp(&child->key, k.key, cuint_t(strlen(k.key))) != 0)
				continue;
			cint_t value = 0;
			vantorel_config_node_read_int(child, NULL, &value);
			iocache->*k.field = unsigned(value);
		}
	}
	return ret_ok;
}

ret_t vantorel_iocache_autoget(vantorel_iocache_t *iocache, vantorel_buffer_t *file, vantorel_iocache_info_t info,
                               vantorel_iocache_entry_t **ret_io)
{
	return autoget(iocache, file, info, NULL, ret_io);
}

ret_t vantorel_iocache_autoget_fd(vantorel_iocache_t *iocache, vantorel_buffer_t *file, vantorel_iocache_info_t info,
                                  int *fd, vantorel_iocache_entry_t **ret_io)
{
	return autoget(iocache, file, info, fd, ret_io);
}

ret_t vantorel_iocache_entry_update(vantorel_iocache_entry_t *entry, vantorel_iocache_info_t info)
{
	return vantorel_iocache_entry_update_fd(entry, info, NULL);
}

ret_t vantorel_iocache_entry_update_fd(vantorel_iocache_entry_t *entry, vantorel_iocache_info_t info, int *fd)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);

	/* Somebody else may be sending these bytes. */
	if (is_shared(entry))
		return ret_ok_and_sent;

	iocache_entry_extension *ext = extension_of(entry);
	if (info & iocache_stat) {
		ret_t ret = refresh_status(ext);
		if (ret != ret_ok)
			return ret;
	}
	if ((info & iocache_mmap) && owner_of(entry) != NULL)
		return refresh_copy(ext, fd);
	return ret_ok;
}

ret_t vantorel_iocache_entry_unref(vantorel_iocache_entry_t **entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	return vantorel_cache_entry_unref(reinterpret_cast<vantorel_cache_entry_t **>(entry));
}

ret_t vantorel_iocache_entry_descriptor(vantorel_iocache_entry_t *entry, int *fd)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL && fd != NULL, ret_error);

	iocache_entry_extension *ext     = extension_of(entry);
	vantorel_iocache_t      *iocache = owner_of(entry);
	if (iocache == NULL || iocache->max_descriptors == 0 || !(entry->info & iocache_stat) ||
	    ext->stat_status != ret_ok || !S_ISREG(entry->state.st_mode))
		return ret_no_sys;

	if (ext->descriptor < 0) {
		/* Room from the least recently used one that nobody holds. */
		if (iocache->descriptors_num >= iocache->max_descriptors) {
			vantorel_list_t *i;
			vantorel_list_for_each(i, &iocache->descriptors) {
				if (is_unheld(&keeper_of(i)->base))
					break;
			}
			if (i == &iocache->descriptors)
				return ret_no_sys;
			release_descriptor(keeper_of(i));
		}

		int opened = vantorel_file_open_read(entry->base.key.buf);
		if (opened < 0)
			return ret_no_sys;
		struct stat now;
		if (fstat(opened, &now) != 0 || !S_ISREG(now.st_mode) ||
		    (!same_file(now, entry->state) && is_shared(entry))) {
			vantorel_fd_close(opened);
			return ret_no_sys;
		}
		/* The open file is the newest word on the path. */
		if (!same_file(now, entry->state)) {
			set_state(entry, now);
			if (entry->mmaped != NULL && !copy_matches(ext))
				release_copy(ext);
		}
		ext->descriptor = opened;
		vantorel_list_add_tail(&ext->kept, &iocache->descriptors);
		iocache->descriptors_num++;
	} else {
		vantorel_list_del(&ext->kept);
		vantorel_list_add_tail(&ext->kept, &iocache->descriptors);
	}
	ext->descriptor_used = vantorel_bogonow_now;
	*fd = ext->descriptor;
	return ret_ok;
}

void vantorel_iocache_close_idle(vantorel_iocache_t *iocache, vantorel_boolean_t all)
{
	if (iocache == NULL || (!all && iocache->swept == vantorel_bogonow_now))
		return;
	if (!all)
		iocache->swept = vantorel_bogonow_now;

	vantorel_list_t *i, *next;
	vantorel_list_for_each_safe(i, next, &iocache->descriptors) {
		iocache_entry_extension *ext = keeper_of(i);
		if (!is_unheld(&ext->base))
			continue;
		if (all || (is_due(ext->stat_expiration) && ext->descriptor_used < vantorel_bogonow_now))
			release_descriptor(ext);
	}
}

ret_t vantorel_iocache_get_mmaped_size(vantorel_iocache_t *iocache, size_t *total)
{
	VANTOREL_RETURN_IF_FAIL(iocache != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(total != NULL, ret_error);
	*total = mapped_on(&iocache->cache._t1) + mapped_on(&iocache->cache._t2);
	return ret_ok;
}

ret_t vantorel_io_stat(vantorel_iocache_t *iocache, vantorel_buffer_t *path, vantorel_boolean_t useit,
                       struct stat *nocache_info, vantorel_iocache_entry_t **io_entry, struct stat **info)
{
	VANTOREL_RETURN_IF_FAIL(path != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);

	if (iocache != NULL && useit) {
		VANTOREL_RETURN_IF_FAIL(io_entry != NULL, ret_error);
		ret_t ret = vantorel_iocache_autoget(iocache, path, iocache_stat, io_entry);
		switch (ret) {
		case ret_ok:
		case ret_ok_and_sent:
			*info = &(*io_entry)->state;
			return ret_ok;
		case ret_not_found:
		case ret_deny:
			return ret;
		case ret_no_sys:
			break;
		default:
			return ret_error;
		}
	}

	VANTOREL_RETURN_IF_FAIL(nocache_info != NULL, ret_error);
	if (vantorel_win32_stat(path->buf, nocache_info) != 0)
		return result_of_errno(errno);
	*info = nocache_info;
	return ret_ok;
}

void vantorel_file_texts_make(const struct stat *state, vantorel_file_texts_t *texts)
{
	if (state == NULL || texts == NULL)
		return;
	struct tm modified;
	time_t    mtime = state->st_mtime;
	texts->last_modified_len = 0;
	texts->last_modified[0]  = '\0';
	if (vantorel_gmtime(&mtime, &modified) != NULL)
		texts->last_modified_len =
		    unsigned(vantorel_dtm_gmttm2str(texts->last_modified, sizeof(texts->last_modified), &modified));

	long nsec = mtime_nsec(*state);
	int  n;
	if (nsec != 0)
		n = snprintf(texts->etag, sizeof(texts->etag), "\"%llx.%lx-%llx\"", (unsigned long long)cullong_t(mtime),
		             (unsigned long)nsec, (unsigned long long)cullong_t(state->st_size));
	else
		n = snprintf(texts->etag, sizeof(texts->etag), "\"%llx-%llx\"", (unsigned long long)cullong_t(mtime),
		             (unsigned long long)cullong_t(state->st_size));
	texts->etag_len = n > 0 && size_t(n) < sizeof(texts->etag) ? unsigned(n) : 0;
}
