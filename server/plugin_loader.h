/* The plug-in loader: finds, opens and registers plug-in libraries by
 * name, and answers their information records.
 *
 * For a plug-in called NAME (letters, digits, '_' and '-' only):
 *
 *   library              MODULE_DIR/libaddon_NAME.so    (Linux)
 *                        MODULE_DIR/libaddon_NAME.DLL   (Windows)
 *   information record   vantorel_NAME_info
 *   init function        vantorel_plugin_NAME_init (takes the loader)
 *   dependency file      DEPS_DIR/NAME.deps
 *
 * A dependency file lists, one per line, the plug-ins to load before
 * NAME; empty lines and lines beginning with '#' are skipped.  A plug-in
 * that is listed, directly or through others, in its own dependencies is
 * loaded once, and the cycle is reported with the names on it.
 *
 * Both directories default to the plug-in directory lib/vantorel/ of the
 * tree the server library was loaded from, found from the library's own
 * file: on Linux the library sits in lib/, so it is vantorel/ beside it;
 * on Windows the DLL sits in bin/, so it is ../lib/vantorel/ from there.
 * An installed tree thus works wherever it was moved, and the build tree,
 * laid out the same way, finds the build's plug-ins with no setting.  The
 * server's "module_dir" and "module_deps" keys replace them.
 *
 * Configuration readers obtain a plug-in with vantorel_plugin_loader_get_kind,
 * which checks that it is of the kind it will be used as and has the
 * operation about to be called, so that nothing is ever called through
 * another kind's signature.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_PLUGIN_LOADER_H
#define VANTOREL_PLUGIN_LOADER_H

#include "base/common.h"
#include "base/avl.h"
#include "base/buffer.h"
#include "base/list.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_plugin_info_t *info;
	void                   *dlopen_ref;   /* the library; may be absent */
	vantorel_boolean_t      built_in;
} vantorel_plugin_loader_entry_t;

struct vantorel_plugin_loader {
	vantorel_avl_t    table;       /* name -> vantorel_plugin_loader_entry_t * (owned) */
	vantorel_buffer_t module_dir;
	vantorel_buffer_t deps_dir;
	vantorel_list_t   loading;     /* names whose loading is under way */
};

/* What a caller is about to call, for vantorel_plugin_loader_get_kind. */
typedef enum {
	vantorel_plugin_uses_nothing   = 0,
	vantorel_plugin_uses_instance  = 1,
	vantorel_plugin_uses_configure = 1 << 1
} vantorel_plugin_uses_t;

/* Empty table; both directories set to this build's plug-in directory. */
VANTOREL_EXPORT ret_t vantorel_plugin_loader_init         (vantorel_plugin_loader_t *loader);
/* Closes every library and releases everything. */
VANTOREL_EXPORT ret_t vantorel_plugin_loader_mrproper     (vantorel_plugin_loader_t *loader);

VANTOREL_EXPORT ret_t vantorel_plugin_loader_set_directory (vantorel_plugin_loader_t *loader, vantorel_buffer_t *dir);
VANTOREL_EXPORT ret_t vantorel_plugin_loader_set_deps_dir  (vantorel_plugin_loader_t *loader, vantorel_buffer_t *dir);

/* Appends this build's plug-in directory (see above). */
VANTOREL_EXPORT ret_t vantorel_plugin_loader_default_directory (vantorel_buffer_t *dir);

/* Makes sure the plug-in is loaded: ret_ok when it is registered (its
 * init function ran once, when it was), ret_not_found when its library
 * has no information record or no init function (reported), ret_error
 * when the name is invalid or the library cannot be opened (reported). */
VANTOREL_EXPORT ret_t vantorel_plugin_loader_load           (vantorel_plugin_loader_t *loader, const char *modname);
VANTOREL_EXPORT ret_t vantorel_plugin_loader_load_no_global (vantorel_plugin_loader_t *loader, const char *modname);

/* Loads, then answers the information record; any result but ret_ok
 * means the plug-in is not there, and `*info` is not written. */
VANTOREL_EXPORT ret_t vantorel_plugin_loader_get      (vantorel_plugin_loader_t *loader, const char *modname,
                                                       vantorel_plugin_info_t **info);

/* vantorel_plugin_loader_get for a configuration reader: the plug-in
 * must be of `kind` and have every operation named in `uses` (a set of
 * vantorel_plugin_uses_t).  A mismatch prints an error naming the
 * configuration key `key` and the plug-in and answers ret_error; a
 * plug-in that cannot be loaded answers as vantorel_plugin_loader_get. */
VANTOREL_EXPORT ret_t vantorel_plugin_loader_get_kind (vantorel_plugin_loader_t *loader, const char *key,
                                                       const char *modname, vantorel_plugin_type_t kind,
                                                       int uses, vantorel_plugin_info_t **info);

/* Look-up only, no loading. */
VANTOREL_EXPORT ret_t vantorel_plugin_loader_get_info (vantorel_plugin_loader_t *loader, const char *modname,
                                                       vantorel_plugin_info_t **info);

/* A further exported symbol of a registered plug-in's library:
 * ret_not_found when the entry has no library or the library no such
 * symbol. */
VANTOREL_EXPORT ret_t vantorel_plugin_loader_get_sym  (vantorel_plugin_loader_t *loader, const char *modname,
                                                       const char *name, void **sym);

/* Forgets the plug-in and closes its library (ret_error when the close
 * fails).  The objects it made must be gone. */
VANTOREL_EXPORT ret_t vantorel_plugin_loader_unload   (vantorel_plugin_loader_t *loader, const char *modname);

/* Appends the names of the built-in entries, separated by blanks. */
VANTOREL_EXPORT ret_t vantorel_plugin_loader_get_mods_info (vantorel_plugin_loader_t *loader, vantorel_buffer_t *builtin);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLUGIN_LOADER_H */
