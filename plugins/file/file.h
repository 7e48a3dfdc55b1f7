/* The "file" handler: static files from the request's local directory.
 *
 * GET and HEAD.  The path of the request is checked (plugins/file/
 * file_path.h), joined to the local directory (document root, rule root or
 * user directory) and looked up through the server's I/O cache.  A
 * directory named without its trailing slash is redirected (301) to the
 * slashed form; a directory is served through the virtual server's
 * "directory_index" files (index.html when it names none), and is
 * refused (403) when none exists.  The redirect keeps the query and
 * names the server by the client's Host header.  Only
 * regular files are served: devices, pipes and sockets are refused (403).
 *
 * One status describes the whole answer: the I/O cache's copy with the
 * status it was read under, or else the status of the opened file.  The
 * answer states its length, its type from the server's MIME table (with
 * the type's charset and max-age; the built-in table of the common web
 * types when the server has none), Last-Modified and an ETag made of the
 * modification time and size.  The preconditions are read in the order
 * of RFC 9110: If-Match and If-Unmodified-Since may refuse (412),
 * If-None-Match and If-Modified-Since answer 304.  Range is read here,
 * against the file's size: 206 with the one range covering what was
 * asked, 416 naming the size, or the whole file for many or overlapping
 * ranges.  The body comes from the cache's copy (the engine writes it
 * with the head in one vectored write), or through the platform's
 * file-sending call for files between the server's "sendfile_min" and
 * "sendfile_max" where it has one, or else by bounded reads; a file that
 * shrinks under a transfer ends it, and the connection with it.
 *
 * A content encoder chosen for the request is kept only for the types the
 * rule lists ("encode_types", text types and a few text formats by
 * default), for files of at least "encode_min_size" bytes, and never for
 * ranges; its answers carry a weak tag of their own.  Every answer of a
 * file that the rule could compress says "Vary: Accept-Encoding".  A
 * client that refuses the plain bytes where no coding applies gets 406.
 *
 * Keys (under the rule's "handler"):
 *   "iocache"       use the server's I/O cache (1, the default) or not (0);
 *   "refuse_outside_links"  refuse (403) a file whose real path, symbolic
 *                   links resolved, leaves the local directory (0);
 *   "windows_names" refuse Windows device and stream names (1 on Windows);
 *   "encode_types"  the types an encoder may compress: a comma-separated
 *                   list of MIME types, "type/" followed by a star matching a whole family;
 *   "encode_min_size" bytes below which nothing is compressed (256);
 *   "charset"       the charset of text types whose MIME entry names none;
 *   "dirlist"       1: a directory without an index file is listed by the
 *                   "dirlist" handler instead of refused (file_listing.h).
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_PLUGINS_FILE_H
#define VANTOREL_PLUGINS_FILE_H

#include <sys/types.h>
#include <sys/stat.h>

#include "base/common.h"
#include "base/buffer.h"
#include "base/config_node.h"
#include "base/list.h"
#include "base/iocache.h"
#include "base/mime.h"
#include "server/handler.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_handler_props_t base;
	vantorel_boolean_t       use_cache;
	vantorel_boolean_t       refuse_outside_links;
	vantorel_boolean_t       windows_names;
	vantorel_list_t          encode_types;   /* vantorel_list_item_t of owned texts */
	cuint_t                  encode_min_size; /* bytes; smaller files are sent as they are */
	vantorel_buffer_t        charset;        /* of text types without one of their own; may be empty */
	struct vantorel_file_listing *listing;   /* directories without an index (file_listing.h) */
	vantorel_buffer_t        path_storage;   /* lent to each request's init for its path */
	/* The type found last, for the suffix asked last in that table. */
	const vantorel_mime_t   *last_mime_table;
	vantorel_mime_entry_t   *last_mime;
	char                     last_suffix[16];
	cuint_t                  last_suffix_len;
} vantorel_handler_file_props_t;

/* The documented layout comes first: the connection information reads it. */
typedef struct {
	vantorel_handler_t     handler;
	int                    fd;             /* -1 when the file is not open */
	cllong_t               offset;         /* next byte to send */
	struct stat           *info;           /* the file's status: &cache_info */
	vantorel_mime_entry_t *mime;           /* the type, or NULL */
	struct stat            cache_info;
	vantorel_boolean_t     using_sendfile;
	vantorel_boolean_t     not_modified;

	/* Beyond the documented record. */
	cllong_t               end;            /* one past the last byte to send */
	vantorel_buffer_t      path;           /* the file on disk */
	vantorel_boolean_t     partial;        /* a 206 answer */
	vantorel_boolean_t     unsatisfiable;  /* a 416 answer */
	vantorel_boolean_t     vary;           /* the answer varies with Accept-Encoding */
	vantorel_file_texts_t  texts;          /* of cache_info */
	char                   tag[VANTOREL_IOCACHE_ETAG_SIZE + 16]; /* the ETag of what is sent */
	cuint_t                tag_len;
	vantorel_boolean_t     fd_borrowed;    /* `fd` is the I/O cache's: never closed here */
} vantorel_handler_file_t;

#define VANTOREL_HANDLER_FILE(x)       ((vantorel_handler_file_t *)(x))
#define VANTOREL_HANDLER_FILE_PROPS(x) ((vantorel_handler_file_props_t *)(x))

VANTOREL_PLUGIN_EXPORT extern vantorel_plugin_info_handler_t vantorel_file_info;

VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_file_new       (vantorel_handler_t **hdl, vantorel_connection_t *conn,
                                                              vantorel_module_props_t *props);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_file_configure (vantorel_config_node_t *conf, vantorel_server_t *srv,
                                                              vantorel_module_props_t **props);
VANTOREL_PLUGIN_EXPORT void  vantorel_plugin_file_init       (vantorel_plugin_loader_t *loader);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLUGINS_FILE_H */
