/* I/O cache (see iocache.h).
 *
 * An entry is created empty on the first look-up of its path and filled
 * lazily: the status is queried when it is first wanted and again once
 * `lasting_stat` seconds of the cached clock have passed; the mapping
 * likewise with `lasting_mmap`.  Failures are remembered as long as
 * successes, so a storm of requests for a missing file costs one system
 * call per period.
 *
 * Refreshing writes the entry in place, which is safe only while the
 * caller is its one holder (reference count 2: the cache and the
 * caller).  A shared entry that is due is replaced in the cache by a
 * fresh one for the new holder (cache_private.h); the old holders keep
 * theirs.  Expiry uses the cached clock; an expiration of 0 means "never
 * filled" and is always due. */
#include "base/iocache.h"
#include "base/cache_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <climits>

#include <sys/stat.h>
#include <unistd.h>

#include "base/bogotime.h"
#include "base/platform.h"

namespace {

struct iocache_entry_extension {
	vantorel_iocache_entry_t base;
	ret_t                    stat_status;
	time_t                   stat_expiration;
	time_t                   mmap_expiration;
	/* The file the mapping was made of, to see it change. */
	off_t                    mapped_size;
	time_t                   mapped_mtime;
	ino_t                    mapped_ino;
	dev_t                    mapped_dev;
};

iocache_entry_extension *extension_of(vantorel_iocache_entry_t *entry)
{
	return reinterpret_cast<iocache_entry_extension *>(entry);
}

vantorel_iocache_t *owner_of(vantorel_iocache_entry_t *entry)
{
	return VANTOREL_IOCACHE(entry->base.cache);
}

bool is_due(time_t expiration)
{
	return expiration == 0 || vantorel_bogonow_now > expiration;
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

void release_mapping(iocache_entry_extension *ext)
{
	vantorel_iocache_entry_t *entry = &ext->base;
	if (entry->mmaped != NULL)
		vantorel_file_unmap(entry->mmaped, entry->mmaped_len);
	entry->mmaped          = NULL;
	entry->mmaped_len      = 0;
	entry->info            = vantorel_iocache_info_t(entry->info & ~iocache_mmap);
	ext->mmap_expiration   = 0;
}

bool mapping_matches(const iocache_entry_extension *ext)
{
	const struct stat &st = ext->base.state;
	return st.st_size == ext->mapped_size && st.st_mtime == ext->mapped_mtime &&
	       st.st_ino == ext->mapped_ino && st.st_dev == ext->mapped_dev;
}

void remember_mapped_file(iocache_entry_extension *ext)
{
	const struct stat &st = ext->base.state;
	ext->mapped_size  = st.st_size;
	ext->mapped_mtime = st.st_mtime;
	ext->mapped_ino   = st.st_ino;
	ext->mapped_dev   = st.st_dev;
}

/* Queries the status unless the stored one is still current.  A mapping
 * of a file that changed or went away is dropped here, before anybody
 * reads the new status next to the old view. */
ret_t refresh_status(iocache_entry_extension *ext)
{
	if (!is_due(ext->stat_expiration))
		return ext->stat_status;

	vantorel_iocache_entry_t *entry = &ext->base;
	ret_t ret = ret_ok;
	if (vantorel_win32_stat(entry->base.key.buf, &entry->state) != 0) {
		ret = result_of_errno(errno);
		entry->info = vantorel_iocache_info_t(entry->info & ~iocache_stat);
		release_mapping(ext);
	} else {
		entry->info = vantorel_iocache_info_t(entry->info | iocache_stat);
		if (entry->mmaped != NULL && !mapping_matches(ext))
			release_mapping(ext);
	}

	vantorel_iocache_t *iocache = owner_of(entry);
	unsigned lasting = iocache != NULL ? iocache->lasting_stat : VANTOREL_IOCACHE_LASTING_STAT;
	ext->stat_expiration = vantorel_bogonow_now + time_t(lasting);
	ext->stat_status     = ret;
	return ret;
}

/* Maps the whole file after the status said it is worth it.  `fd` is
 * the caller's descriptor slot or null. */
ret_t refresh_mapping(iocache_entry_extension *ext, int *fd)
{
	vantorel_iocache_entry_t *entry   = &ext->base;
	vantorel_iocache_t       *iocache = owner_of(entry);

	ret_t ret = refresh_status(ext);
	if (ret != ret_ok)
		return ret;

	/* Only regular files are mapped, whatever size the system gives a
	 * directory (0 on some, a block on others). */
	if (!S_ISREG(entry->state.st_mode)) {
		release_mapping(ext);
		return ret_deny;
	}

	/* An empty file has nothing to map, even with a minimum of 0. */
	off_t size = entry->state.st_size;
	if (size == 0 || size < off_t(iocache->min_file_size) || size > off_t(iocache->max_file_size))
		return ret_no_sys;

	if (entry->mmaped != NULL && !is_due(ext->mmap_expiration))
		return ret_ok;

	int  descriptor = fd != NULL ? *fd : -1;
	bool opened     = false;

	if (descriptor < 0) {
		descriptor = vantorel_file_open_read(entry->base.key.buf);
		if (descriptor < 0) {
			ret = ret_error;
			goto error;
		}
		opened = true;
		if (fd != NULL)
			*fd = descriptor;
	}

	/* The file may have changed since its status was taken: map what the
	 * descriptor holds now, and keep the status in step with it. */
	{
		struct stat now;
		if (fstat(descriptor, &now) != 0) {
			ret = ret_error;
			goto error;
		}
		if (now.st_size != entry->state.st_size || now.st_mtime != entry->state.st_mtime) {
			entry->state = now;
			if (!S_ISREG(now.st_mode)) {
				ret = ret_deny;
				goto error;
			}
			if (now.st_size == 0 || now.st_size < off_t(iocache->min_file_size) ||
			    now.st_size > off_t(iocache->max_file_size)) {
				ret = ret_no_sys;
				goto error;
			}
		}
	}

	release_mapping(ext);
	entry->mmaped = vantorel_file_map(descriptor, size_t(entry->state.st_size));
	if (entry->mmaped == NULL) {
		ret = (errno == EAGAIN || errno == ENOMEM || errno == ENFILE) ? ret_eagain : ret_not_found;
		goto error;
	}
	entry->mmaped_len    = size_t(entry->state.st_size);
	ext->mmap_expiration = vantorel_bogonow_now + time_t(iocache->lasting_mmap);
	remember_mapped_file(ext);
	if (opened && fd == NULL)
		close(descriptor);
	entry->info = vantorel_iocache_info_t(entry->info | iocache_mmap);
	return ret_ok;

error:
	if (opened && fd == NULL)
		close(descriptor);
	/* No mapping rather than one that may not match the status. */
	release_mapping(ext);
	return ret;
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
	release_mapping(extension_of(VANTOREL_IOCACHE_ENTRY(entry)));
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
		total += VANTOREL_IOCACHE_ENTRY(i)->mmaped_len;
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
	iocache->max_file_size      = VANTOREL_IOCACHE_MAX_FILE_SIZE;
	iocache->min_file_size      = VANTOREL_IOCACHE_MIN_FILE_SIZE;
	iocache->lasting_mmap       = VANTOREL_IOCACHE_LASTING_MMAP;
	iocache->lasting_stat       = VANTOREL_IOCACHE_LASTING_STAT;
	return ret_ok;
}

ret_t vantorel_iocache_mrproper(vantorel_iocache_t *iocache)
{
	VANTOREL_RETURN_IF_FAIL(iocache != NULL, ret_error);
	return vantorel_cache_mrproper(&iocache->cache);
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
	};

	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child) {
		vantorel_config_node_t *child = VANTOREL_CONFIG_NODE(i);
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

	/* Somebody else may be sending this mapping. */
	if (is_shared(entry))
		return ret_ok_and_sent;

	iocache_entry_extension *ext = extension_of(entry);
	if (info & iocache_stat) {
		ret_t ret = refresh_status(ext);
		if (ret != ret_ok)
			return ret;
	}
	if ((info & iocache_mmap) && owner_of(entry) != NULL)
		return refresh_mapping(ext, fd);
	return ret_ok;
}

ret_t vantorel_iocache_entry_unref(vantorel_iocache_entry_t **entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	return vantorel_cache_entry_unref(reinterpret_cast<vantorel_cache_entry_t **>(entry));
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
