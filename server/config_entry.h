/* Configuration entries: everything a rule decides about the requests it
 * matches.
 *
 * Every rule owns one entry, filled from the keys of its rule subtree; a
 * virtual server's error handler is described by one too.  For each
 * request the engine starts from an empty entry and completes it from the
 * entries of the matching rules, highest priority first: the first rule
 * that sets a field decides it, later ones only fill gaps.  A handler's
 * constructor, its methods and its properties travel together, and so do
 * a validator's constructor and properties: a constructor is never handed
 * the properties another plug-in made.
 *
 * An entry made by completion borrows every pointer and is never released
 * with vantorel_config_entry_mrproper.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_CONFIG_ENTRY_H
#define VANTOREL_CONFIG_ENTRY_H

#include <time.h>

#include "base/common.h"
#include "base/access.h"
#include "base/avl.h"
#include "base/buffer.h"
#include "base/http.h"
#include "server/module.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	vantorel_expiration_none  = 0,
	vantorel_expiration_epoch = 1,
	vantorel_expiration_max   = 2,
	vantorel_expiration_time  = 3
} vantorel_expiration_t;

/* Absent or 0 means not set.  Owned as marked, for a rule's entry. */
typedef struct {
	vantorel_buffer_t             *document_root;        /* owned; no trailing "/" */
	vantorel_boolean_t             only_secure;
	vantorel_access_t             *access;               /* owned */

	vantorel_handler_func_new_t    handler_new_func;
	vantorel_http_method_t         handler_methods;      /* set with the constructor */
	vantorel_module_props_t       *handler_properties;   /* owned */

	vantorel_validator_func_new_t  validator_new_func;
	vantorel_module_props_t       *validator_properties; /* owned */

	vantorel_buffer_t             *auth_realm;           /* owned */
	vantorel_http_auth_t           authentication;
	vantorel_avl_t                *users;                /* owned, with its texts */

	vantorel_expiration_t          expiration;
	time_t                         expiration_time;      /* seconds, for _time */

	vantorel_avl_t                *encoders;             /* owned table: name -> encoder constructor */

	/* Beyond the documented record. */
	vantorel_buffer_t             *headers;              /* owned: the rule's own response lines */
} vantorel_config_entry_t;

#define VANTOREL_CONFIG_ENTRY(x) ((vantorel_config_entry_t *)(x))

VANTOREL_EXPORT ret_t vantorel_config_entry_init     (vantorel_config_entry_t *entry);
VANTOREL_EXPORT ret_t vantorel_config_entry_new      (vantorel_config_entry_t **entry);
/* Releases what the entry owns and resets those fields: calling it twice
 * is harmless. */
VANTOREL_EXPORT ret_t vantorel_config_entry_mrproper (vantorel_config_entry_t *entry);
VANTOREL_EXPORT ret_t vantorel_config_entry_free     (vantorel_config_entry_t *entry);

/* Fills the unset fields of `entry` from `source`. */
VANTOREL_EXPORT ret_t vantorel_config_entry_complete (vantorel_config_entry_t *entry, vantorel_config_entry_t *source);

/* Takes the constructor and methods of a handler plug-in's record (a
 * vantorel_plugin_info_handler_t); a record of another kind is refused
 * with a message and leaves the entry unchanged. */
VANTOREL_EXPORT ret_t vantorel_config_entry_set_handler (vantorel_config_entry_t *entry, vantorel_plugin_info_t *plugin_info);

/* Accepts the encoder plug-in `plugin_info` under `name`. */
VANTOREL_EXPORT ret_t vantorel_config_entry_add_encoder (vantorel_config_entry_t *entry, vantorel_buffer_t *name,
                                                         vantorel_plugin_info_t *plugin_info);

/* A dump for debugging, to the standard output. */
VANTOREL_EXPORT ret_t vantorel_config_entry_print (vantorel_config_entry_t *entry);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CONFIG_ENTRY_H */
