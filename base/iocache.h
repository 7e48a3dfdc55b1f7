/* I/O cache: per file path, the last file status and a read-only mapping
 * of the whole file.
 *
 * Handlers that serve the same static files over and over ask here
 * instead of the file system: within `lasting_stat` seconds of the cached
 * clock a status costs one map look-up, and within `lasting_mmap` seconds
 * a mapped file is sent without being opened.  The adaptive replacement
 * cache (cache.h) decides which paths stay.
 *
 * A holder's view never changes under it: an entry that somebody else
 * holds is never refreshed in place.  When such an entry is due for a
 * refresh, a look-up puts a fresh entry in its place for the new holder,
 * and the old one, with its mapping, lives on until its last holder gives
 * it back.  A refresh that finds the file's size, modification time or
 * identity changed drops the old mapping at once, so the status and the
 * mapping always describe the same file.
 *
 * Results of the look-up and refresh operations:
 *  - ret_ok          the wanted parts are valid;
 *  - ret_ok_and_sent the entry is shared with another holder and was not
 *                    refreshed; its contents are to be used as they are;
 *  - ret_not_found   no such file, or a path component is not a directory;
 *  - ret_deny        permission denied, or a mapping was wanted for
 *                    something that is not a regular file;
 *  - ret_no_sys      no mapping (the size is outside the limits, or none
 *                    is held): the handler reads the file instead;
 *  - ret_eagain      the mapping failed for lack of resources;
 *  - ret_error       anything else.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_IOCACHE_H
#define VANTOREL_IOCACHE_H

#include <stddef.h>
#include <sys/types.h>
#include <sys/stat.h>

#include "base/common.h"
#include "base/buffer.h"
#include "base/cache.h"
#include "base/config_node.h"

VANTOREL_BEGIN_C_DECLS

typedef struct vantorel_iocache {
	vantorel_cache_t cache;
	unsigned int     max_file_size;  /* bytes; larger files are not mapped */
	unsigned int     min_file_size;  /* bytes; smaller files are not mapped */
	unsigned int     lasting_mmap;   /* seconds a mapping is reused */
	unsigned int     lasting_stat;   /* seconds a status (or its failure) is reused */
} vantorel_iocache_t;

typedef enum {
	iocache_nothing = 0,
	iocache_stat    = 1,
	iocache_mmap    = 2
} vantorel_iocache_info_t;

typedef struct vantorel_iocache_entry {
	vantorel_cache_entry_t  base;        /* its key is the file path */
	vantorel_iocache_info_t info;        /* the parts currently valid */
	struct stat             state;
	void                   *mmaped;      /* read-only view, or null */
	size_t                  mmaped_len;
} vantorel_iocache_entry_t;

#define VANTOREL_IOCACHE(c)       ((vantorel_iocache_t *)(c))
#define VANTOREL_IOCACHE_ENTRY(e) ((vantorel_iocache_entry_t *)(e))

#define VANTOREL_IOCACHE_MAX_FILE_SIZE 131072
#define VANTOREL_IOCACHE_MIN_FILE_SIZE 1
#define VANTOREL_IOCACHE_LASTING_MMAP  300
#define VANTOREL_IOCACHE_LASTING_STAT  300

VANTOREL_EXPORT ret_t vantorel_iocache_new       (vantorel_iocache_t **iocache);
VANTOREL_EXPORT ret_t vantorel_iocache_free      (vantorel_iocache_t *iocache);
VANTOREL_EXPORT ret_t vantorel_iocache_init      (vantorel_iocache_t *iocache);
/* Releases every entry still in the cache with its mapping; entries that
 * somebody holds go with their last holder. */
VANTOREL_EXPORT ret_t vantorel_iocache_mrproper  (vantorel_iocache_t *iocache);

/* "max_size", "max_file_size", "min_file_size", "lasting_stat",
 * "lasting_mmap"; other keys are ignored. */
VANTOREL_EXPORT ret_t vantorel_iocache_configure (vantorel_iocache_t *iocache, vantorel_config_node_t *conf);

/* Fills the parts `info` of the entry of `file`.  An empty slot *ret_io
 * receives the entry with a reference for the caller; a slot that already
 * holds the entry (a handler asking again within one request) is
 * refreshed.  The `_fd` variant takes a descriptor slot: a descriptor
 * in it is used to map the file, and one opened here is left there for
 * the caller (when the slot holds -1). */
VANTOREL_EXPORT ret_t vantorel_iocache_autoget    (vantorel_iocache_t *iocache, vantorel_buffer_t *file,
                                                   vantorel_iocache_info_t info, vantorel_iocache_entry_t **ret_io);
VANTOREL_EXPORT ret_t vantorel_iocache_autoget_fd (vantorel_iocache_t *iocache, vantorel_buffer_t *file,
                                                   vantorel_iocache_info_t info, int *fd,
                                                   vantorel_iocache_entry_t **ret_io);

VANTOREL_EXPORT ret_t vantorel_iocache_entry_update    (vantorel_iocache_entry_t *entry, vantorel_iocache_info_t info);
VANTOREL_EXPORT ret_t vantorel_iocache_entry_update_fd (vantorel_iocache_entry_t *entry, vantorel_iocache_info_t info,
                                                        int *fd);
VANTOREL_EXPORT ret_t vantorel_iocache_entry_unref     (vantorel_iocache_entry_t **entry);

/* The mapped bytes of the live entries (T1 and T2). */
VANTOREL_EXPORT ret_t vantorel_iocache_get_mmaped_size (vantorel_iocache_t *iocache, size_t *total);

/* File status for handlers: through the cache when `iocache` is given and
 * `useit` is true (the entry goes to *io_entry, to be given back by the
 * caller), otherwise straight from the platform into `nocache_info`.
 * *info points at the status that was filled.  ret_ok, ret_not_found,
 * ret_deny or ret_error. */
VANTOREL_EXPORT ret_t vantorel_io_stat (vantorel_iocache_t *iocache, vantorel_buffer_t *path, vantorel_boolean_t useit,
                                        struct stat *nocache_info, vantorel_iocache_entry_t **io_entry,
                                        struct stat **info);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_IOCACHE_H */
