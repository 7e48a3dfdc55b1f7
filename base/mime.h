/* MIME table: file-name extension -> media type, and per type an optional
 * lifetime ("max-age") that handlers advertise to clients.
 *
 * Built once from the configuration subtree "mime", one child per type:
 *
 *   mime!text/html!extensions = html,htm
 *   mime!text/html!max-age = 3600
 *   mime!text/html!charset = utf-8
 *
 * A server without a "mime" section gets the common types of the web
 * (vantorel_mime_add_defaults), so that pages are never named
 * application/octet-stream for want of a list.
 *
 * Extensions are looked up ignoring letter case (HTML finds html); type
 * texts are compared byte for byte.  Read-only after configuration.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_MIME_H
#define VANTOREL_MIME_H

#include <stddef.h>

#include "base/common.h"
#include "base/buffer.h"
#include "base/list.h"
#include "base/avl.h"
#include "base/config_node.h"

VANTOREL_BEGIN_C_DECLS

typedef struct vantorel_mime {
	vantorel_avl_t  ext_table;   /* extension -> entry (not owned) */
	vantorel_list_t entry_list;  /* every entry, each type once (owned) */
} vantorel_mime_t;

typedef struct {
	vantorel_list_t    base;       /* link in entry_list */
	cuint_t            maxage;     /* seconds; all bits set until configured */
	vantorel_boolean_t maxage_set;
	vantorel_buffer_t  mime_name;  /* such as text/html */
	/* Beyond the documented record: the character set its answers name
	 * ("utf-8"), empty when the type has none configured. */
	vantorel_buffer_t  charset;
} vantorel_mime_entry_t;

#define VANTOREL_MIME(m)       ((vantorel_mime_t *)(m))
#define VANTOREL_MIME_ENTRY(m) ((vantorel_mime_entry_t *)(m))

VANTOREL_EXPORT ret_t vantorel_mime_new           (vantorel_mime_t **mime);
VANTOREL_EXPORT ret_t vantorel_mime_free          (vantorel_mime_t *mime);
/* `config` is the "mime" node; stops at the first type that fails. */
VANTOREL_EXPORT ret_t vantorel_mime_configure     (vantorel_mime_t *mime, vantorel_config_node_t *config);
/* ret_ok, or ret_not_found for an extension nobody named. */
VANTOREL_EXPORT ret_t vantorel_mime_get_by_suffix (vantorel_mime_t *mime, const char *suffix,
                                                   vantorel_mime_entry_t **entry);

/* Adds the built-in table of the common web types (HTML, CSS, scripts,
 * images, fonts, media, archives), text types in UTF-8; extensions the
 * table already names keep their type. */
VANTOREL_EXPORT ret_t vantorel_mime_add_defaults  (vantorel_mime_t *mime);

/* Whether `text` (`len` bytes) may stand as a charset in a Content-Type
 * line: a name of letters, digits and "-_.:+", never a separator or a
 * line end.  1 or 0. */
VANTOREL_EXPORT int   vantorel_mime_charset_is_valid (const char *text, size_t len);

VANTOREL_EXPORT ret_t vantorel_mime_entry_new        (vantorel_mime_entry_t **mentry);
VANTOREL_EXPORT ret_t vantorel_mime_entry_free       (vantorel_mime_entry_t *mentry);
VANTOREL_EXPORT ret_t vantorel_mime_entry_get_type   (vantorel_mime_entry_t *mentry, vantorel_buffer_t **name);
VANTOREL_EXPORT ret_t vantorel_mime_entry_set_type   (vantorel_mime_entry_t *mentry, vantorel_buffer_t *type);
VANTOREL_EXPORT ret_t vantorel_mime_entry_set_maxage (vantorel_mime_entry_t *mentry, cuint_t maxage);
/* ret_not_found when no lifetime was configured. */
VANTOREL_EXPORT ret_t vantorel_mime_entry_get_maxage (vantorel_mime_entry_t *mentry, cuint_t *maxage);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_MIME_H */
