/* I/O cache: per file path, the last file status and a copy of the whole
 * file's bytes.
 *
 * Handlers that serve the same static files over and over ask here
 * instead of the file system: within `lasting_stat` seconds of the cached
 * clock a status costs one map look-up, and within `lasting_mmap` seconds
 * a small file is sent from memory without being opened.  The adaptive
 * replacement cache (cache.h) decides which paths stay.
 *
 * The bytes are the cache's own copy, read once from a descriptor whose
 * status before and after the read agree; `state` is that status.  A
 * mapping would do without the copy, but any process may truncate a
 * mapped file and take the memory away from under a reader (SIGBUS); a
 * copy cannot be taken away, and leaves the file unlocked on Windows.
 * The field names `mmaped` and `mmaped_len` are kept for the handlers
 * written against them: the block they name is read-only for everybody.
 *
 * A holder's view never changes under it: an entry that somebody else
 * holds is never refreshed in place.  When such an entry is due for a
 * refresh, a look-up puts a fresh entry in its place for the new holder,
 * and the old one, with its copy, lives on until its last holder gives
 * it back.  A refresh that finds the file's size, modification time or
 * identity changed drops the old copy at once, so the status and the
 * bytes always describe the same file.
 *
 * A file too large for a copy is sent from an open descriptor, and the
 * entry keeps that descriptor for the next requests: it was opened on
 * the file the entry's status describes, and goes whenever a refresh
 * finds the status changed or the file gone, so it answers only while
 * the status would.  At most `max_descriptors` are kept, the least
 * recently used one making room; one that no request used within its
 * status's lasting is closed by vantorel_iocache_close_idle, so that an
 * idle server holds no file open (on Windows, no name kept from being
 * deleted or created again) for longer than a status lasts.  On Windows
 * none is kept by default: a file held open there cannot be replaced by
 * a rename, and a busy one would stay held.
 *
 * File names are compared exactly where the file system tells letter
 * case apart, and ignoring case where it does not (Windows): an entry
 * never answers for a file of another name.
 *
 * Results of the look-up and refresh operations:
 *  - ret_ok          the wanted parts are valid;
 *  - ret_ok_and_sent the entry is shared with another holder and was not
 *                    refreshed; its contents are to be used as they are;
 *  - ret_not_found   no such file, or a path component is not a directory;
 *  - ret_deny        permission denied, or the bytes were wanted of
 *                    something that is not a regular file;
 *  - ret_no_sys      no copy (the size is outside the limits, the file
 *                    changed while it was read, or none is held): the
 *                    handler reads the file instead;
 *  - ret_eagain      the copy failed for lack of memory or descriptors;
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
	unsigned int     max_file_size;  /* bytes; larger files are not copied */
	unsigned int     min_file_size;  /* bytes; smaller files are not copied */
	unsigned int     lasting_mmap;   /* seconds a copy is reused */
	unsigned int     lasting_stat;   /* seconds a status (or its failure) is reused */
	/* Beyond the documented record. */
	unsigned int     max_descriptors; /* open descriptors of large files kept; 0: none */
	unsigned int     descriptors_num;
	vantorel_list_t  descriptors;     /* the entries keeping one, least recently used first */
	time_t           swept;           /* the clock of the last close_idle */
} vantorel_iocache_t;

typedef enum {
	iocache_nothing = 0,
	iocache_stat    = 1,
	iocache_mmap    = 2
} vantorel_iocache_info_t;

/* The texts an answer states about a file's status, made once per
 * status instead of once per request: the HTTP date of its modification
 * time (empty when the time has no such date) and its entity tag, the
 * modification time and size in hexadecimal, quoted ("65f1a2b3-3e8"; with
 * the nanoseconds, where the system keeps them, "65f1a2b3.1f-3e8"). */
#define VANTOREL_IOCACHE_DATE_SIZE 32
#define VANTOREL_IOCACHE_ETAG_SIZE 48

typedef struct {
	char         last_modified[VANTOREL_IOCACHE_DATE_SIZE];
	char         etag[VANTOREL_IOCACHE_ETAG_SIZE];
	unsigned int last_modified_len;
	unsigned int etag_len;
} vantorel_file_texts_t;

typedef struct vantorel_iocache_entry {
	vantorel_cache_entry_t  base;        /* its key is the file path */
	vantorel_iocache_info_t info;        /* the parts currently valid */
	struct stat             state;
	void                   *mmaped;      /* the cache's copy of the bytes (read-only), or null */
	size_t                  mmaped_len;
	/* Beyond the documented record: the texts of `state`, valid with
	 * iocache_stat. */
	vantorel_file_texts_t   texts;
} vantorel_iocache_entry_t;

#define VANTOREL_IOCACHE(c)       ((vantorel_iocache_t *)(c))
#define VANTOREL_IOCACHE_ENTRY(e) ((vantorel_iocache_entry_t *)(e))

#define VANTOREL_IOCACHE_MAX_FILE_SIZE 131072
#define VANTOREL_IOCACHE_MIN_FILE_SIZE 1
/* A site's files are edited while it runs: a change is seen within a
 * second.  Sites whose files never change may raise both. */
#define VANTOREL_IOCACHE_LASTING_MMAP  1
#define VANTOREL_IOCACHE_LASTING_STAT  1
/* Large files kept open: the few a site serves most (none on Windows,
 * where an open file's name cannot be replaced). */
#define VANTOREL_IOCACHE_MAX_DESCRIPTORS 64

VANTOREL_EXPORT ret_t vantorel_iocache_new       (vantorel_iocache_t **iocache);
VANTOREL_EXPORT ret_t vantorel_iocache_free      (vantorel_iocache_t *iocache);
VANTOREL_EXPORT ret_t vantorel_iocache_init      (vantorel_iocache_t *iocache);
/* Releases every entry still in the cache with its copy; entries that
 * somebody holds go with their last holder. */
VANTOREL_EXPORT ret_t vantorel_iocache_mrproper  (vantorel_iocache_t *iocache);

/* "max_size", "max_file_size", "min_file_size", "lasting_stat",
 * "lasting_mmap", "max_descriptors"; other keys are ignored. */
VANTOREL_EXPORT ret_t vantorel_iocache_configure (vantorel_iocache_t *iocache, vantorel_config_node_t *conf);

/* Fills the parts `info` of the entry of `file`.  An empty slot *ret_io
 * receives the entry with a reference for the caller; a slot that already
 * holds the entry (a handler asking again within one request) is
 * refreshed.  The `_fd` variant takes a descriptor slot: a descriptor
 * in it is used to copy the file (its offset is left at 0), and one
 * opened here is left there for the caller (when the slot holds -1). */
VANTOREL_EXPORT ret_t vantorel_iocache_autoget    (vantorel_iocache_t *iocache, vantorel_buffer_t *file,
                                                   vantorel_iocache_info_t info, vantorel_iocache_entry_t **ret_io);
VANTOREL_EXPORT ret_t vantorel_iocache_autoget_fd (vantorel_iocache_t *iocache, vantorel_buffer_t *file,
                                                   vantorel_iocache_info_t info, int *fd,
                                                   vantorel_iocache_entry_t **ret_io);

VANTOREL_EXPORT ret_t vantorel_iocache_entry_update    (vantorel_iocache_entry_t *entry, vantorel_iocache_info_t info);
VANTOREL_EXPORT ret_t vantorel_iocache_entry_update_fd (vantorel_iocache_entry_t *entry, vantorel_iocache_info_t info,
                                                        int *fd);
VANTOREL_EXPORT ret_t vantorel_iocache_entry_unref     (vantorel_iocache_entry_t **entry);

/* The kept descriptor of the regular file whose status the caller's
 * entry holds (after a look-up for its status), opened here when the
 * entry has none.  It belongs to the entry and is shared by all its
 * holders: read it by position (vantorel_file_read_at, the file-sending
 * call with an offset), never through its file position, and never
 * close it.  It stays open while the caller holds the entry and asks
 * for no refresh of it.  When the file opened is not the one of the
 * status, the status becomes the open file's, unless others hold the
 * entry.  ret_ok with *fd set; ret_no_sys when none is kept (the limit
 * is 0 or every kept one is in use, the file cannot be opened or is not
 * the status's file and the entry is shared): the caller opens the file
 * itself. */
VANTOREL_EXPORT ret_t vantorel_iocache_entry_descriptor (vantorel_iocache_entry_t *entry, int *fd);

/* Closes the kept descriptors that nobody holds and whose status is due
 * again without a request having used them in this second of the
 * cached clock; with `all`, every one nobody holds (the process ran out
 * of descriptors).  Without `all`, at most once per second of the
 * clock: the server calls it at every step. */
VANTOREL_EXPORT void  vantorel_iocache_close_idle       (vantorel_iocache_t *iocache, vantorel_boolean_t all);

/* The copied bytes of the live entries (T1 and T2). */
VANTOREL_EXPORT ret_t vantorel_iocache_get_mmaped_size (vantorel_iocache_t *iocache, size_t *total);

/* File status for handlers: through the cache when `iocache` is given and
 * `useit` is true (the entry goes to *io_entry, to be given back by the
 * caller), otherwise straight from the platform into `nocache_info`.
 * *info points at the status that was filled.  ret_ok, ret_not_found,
 * ret_deny or ret_error. */
VANTOREL_EXPORT ret_t vantorel_io_stat (vantorel_iocache_t *iocache, vantorel_buffer_t *path, vantorel_boolean_t useit,
                                        struct stat *nocache_info, vantorel_iocache_entry_t **io_entry,
                                        struct stat **info);

/* Fills `texts` from the status `state`. */
VANTOREL_EXPORT void vantorel_file_texts_make (const struct stat *state, vantorel_file_texts_t *texts);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_IOCACHE_H */
