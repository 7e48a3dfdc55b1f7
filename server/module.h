/* The module base: the first part of every object a plug-in makes
 * (handler, validator, encoder, logger, balancer, rule), and the first
 * part of every property record a plug-in's configuration makes.
 *
 * An object records which plug-in made it and the properties it was made
 * with (borrowed: they belong to the configuration entry that named the
 * plug-in, and are shared by every object made from that entry).  A
 * property record carries its own release function, so whoever holds it
 * can release it without knowing its kind.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_MODULE_H
#define VANTOREL_MODULE_H

#include "base/common.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

/* The generic forms of a module's operations; each kind converts them to
 * its own. */
typedef ret_t (*vantorel_module_func_init_t)  (void *module);
typedef ret_t (*vantorel_module_func_free_t)  (void *module);
typedef ret_t (*vantorel_module_func_props_free_t) (vantorel_module_props_t *props);

typedef struct {
	vantorel_plugin_info_t      *info;      /* the plug-in that made the object */
	vantorel_module_props_t     *props;     /* borrowed */
	vantorel_plugin_func_t       instance;  /* constructor */
	vantorel_module_func_init_t  init;
	vantorel_module_func_free_t  free;
} vantorel_module_t;

struct vantorel_module_props {
	vantorel_module_func_props_free_t free;
};

#define VANTOREL_MODULE(x)       ((vantorel_module_t *)(x))
#define VANTOREL_MODULE_PROPS(x) ((vantorel_module_props_t *)(x))
#define VANTOREL_MODULE_PROPS_FREE(f) ((vantorel_module_func_props_free_t)(f))

/* Stores `info` and `props`; the operations are left absent. */
VANTOREL_EXPORT ret_t vantorel_module_init_base       (vantorel_module_t *module, vantorel_module_props_t *props,
                                                       vantorel_plugin_info_t *info);

/* Property records. */
VANTOREL_EXPORT ret_t vantorel_module_props_init_base (vantorel_module_props_t *props,
                                                       vantorel_module_func_props_free_t free_func);
/* Frees the record's memory (the end of every kind's release). */
VANTOREL_EXPORT ret_t vantorel_module_props_free_base (vantorel_module_props_t *props);
/* Releases a record through its own release function: ret_error for an
 * absent record, and for one without a release function (reported as an
 * impossible state). */
VANTOREL_EXPORT ret_t vantorel_module_props_free      (vantorel_module_props_t *props);

/* The name of the plug-in that made `module`: ret_not_found without an
 * information record. */
VANTOREL_EXPORT ret_t vantorel_module_get_name        (vantorel_module_t *module, const char **name);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_MODULE_H */
