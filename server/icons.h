/* The icons table: the icon that represents a file name.
 *
 * Directory listings and the connection information ask it for the icon
 * of a file.  It is read from the configuration's "icons" section and
 * answers by exact file name, then by the suffix after the last dot,
 * then by wildcard pattern (the pattern added last first), and finally
 * with the default icon.  Names and suffixes compare letter case exactly.
 * It also keeps the icons of a directory and of the parent-directory
 * entry.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_ICONS_H
#define VANTOREL_ICONS_H

#include "base/common.h"
#include "base/avl.h"
#include "base/buffer.h"
#include "base/config_node.h"
#include "base/list.h"

VANTOREL_BEGIN_C_DECLS

typedef struct vantorel_icons {
	vantorel_avl_t    files;           /* exact file name -> icon (owned vantorel_buffer_t *) */
	vantorel_avl_t    suffixes;        /* suffix without the dot -> icon (owned vantorel_buffer_t *) */
	vantorel_list_t   file_matching;   /* file_matching_t, tried in list order */
	vantorel_buffer_t default_icon;    /* empty: not configured */
	vantorel_buffer_t directory_icon;
	vantorel_buffer_t parentdir_icon;
} vantorel_icons_t;

/* A wildcard pattern ("*" and "?") and its icon. */
typedef struct {
	vantorel_list_t   entry;
	vantorel_buffer_t match;
	vantorel_buffer_t icon;
} file_matching_t;

#define VANTOREL_ICONS(x) ((vantorel_icons_t *)(x))

VANTOREL_EXPORT ret_t vantorel_icons_new       (vantorel_icons_t **icons);
VANTOREL_EXPORT ret_t vantorel_icons_free      (vantorel_icons_t *icons);

/* Reads the "icons" section: "file!ICON = names", "suffix!ICON = suffixes",
 * "directory", "parent_directory" and "default". */
VANTOREL_EXPORT ret_t vantorel_icons_configure (vantorel_icons_t *icons, vantorel_config_node_t *config);

/* A `file` with "*" or "?" becomes a pattern; any other is an exact name,
 * which may be added once.  An empty suffix can never match and is refused. */
VANTOREL_EXPORT ret_t vantorel_icons_add_file   (vantorel_icons_t *icons, vantorel_buffer_t *icon, const char *file);
VANTOREL_EXPORT ret_t vantorel_icons_add_suffix (vantorel_icons_t *icons, vantorel_buffer_t *icon, const char *suffix);

/* `*icon_ret` points into the table.  Without a match and without a
 * default icon the answer is ret_error. */
VANTOREL_EXPORT ret_t vantorel_icons_get_icon   (vantorel_icons_t *icons, vantorel_buffer_t *file, vantorel_buffer_t **icon_ret);

VANTOREL_EXPORT ret_t vantorel_icons_set_default   (vantorel_icons_t *icons, vantorel_buffer_t *icon);
VANTOREL_EXPORT ret_t vantorel_icons_set_directory (vantorel_icons_t *icons, vantorel_buffer_t *icon);
VANTOREL_EXPORT ret_t vantorel_icons_set_parentdir (vantorel_icons_t *icons, vantorel_buffer_t *icon);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_ICONS_H */
