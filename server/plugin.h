/* What every plug-in is: its kind, its information record, and the forms
 * of the constructors and configuration functions of each kind.
 *
 * Every extension of the server (handler, validator, encoder, logger,
 * balancer, rule) is a plug-in called NAME: the library
 * "libaddon_NAME.so" (Linux) or "libaddon_NAME.DLL" (Windows) in the
 * plug-in directory, which exports the information record
 * "vantorel_NAME_info" and the initialisation function
 * "vantorel_plugin_NAME_init" (server/plugin_loader.h finds and opens
 * them).  A NAME is made of letters, digits, '_' and '-'.
 *
 * The record's `instance` and `configure` are stored as one generic
 * function type; whoever calls them converts them back to the form of
 * the kind, which the loader has checked first
 * (vantorel_plugin_loader_get_kind).
 *
 * The record tags declared here are shared by every server header, so
 * that each header can name the others' records without including them.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_PLUGIN_H
#define VANTOREL_PLUGIN_H

#include "base/common.h"
#include "base/http.h"
#include "base/config_node.h"

VANTOREL_BEGIN_C_DECLS

/* The records of the server library, by tag. */
typedef struct vantorel_server          vantorel_server_t;
typedef struct vantorel_virtual_server  vantorel_virtual_server_t;
typedef struct vantorel_connection      vantorel_connection_t;
typedef struct vantorel_handler         vantorel_handler_t;
typedef struct vantorel_encoder         vantorel_encoder_t;
typedef struct vantorel_validator       vantorel_validator_t;
typedef struct vantorel_logger          vantorel_logger_t;
typedef struct vantorel_balancer        vantorel_balancer_t;
typedef struct vantorel_rule            vantorel_rule_t;
typedef struct vantorel_module_props    vantorel_module_props_t;
typedef struct vantorel_plugin_loader   vantorel_plugin_loader_t;

/* Plug-ins mark their information record and initialisation function
 * with this, whichever way they are built. */
#define VANTOREL_PLUGIN_EXPORT VANTOREL_EXPORT_SYMBOL

/* The kinds (bit values). */
typedef enum {
	vantorel_generic   = 1,
	vantorel_logger    = 1 << 1,
	vantorel_handler   = 1 << 2,
	vantorel_encoder   = 1 << 3,
	vantorel_validator = 1 << 4,
	vantorel_balancer  = 1 << 5,
	vantorel_rule      = 1 << 6
} vantorel_plugin_type_t;

/* The generic form of `instance` and `configure`. */
typedef void (*vantorel_plugin_func_t) (void);
#define VANTOREL_PLUGIN_FUNC(f) ((vantorel_plugin_func_t)(f))

typedef struct {
	vantorel_plugin_type_t  type;
	vantorel_plugin_func_t  instance;    /* constructor, in the kind's form */
	vantorel_plugin_func_t  configure;   /* may be absent; the kind's form */
	const char             *name;
} vantorel_plugin_info_t;

#define VANTOREL_PLUGIN_INFO(x) ((vantorel_plugin_info_t *)(x))

/* Handler plug-ins export this record: the methods they accept follow. */
typedef struct {
	vantorel_plugin_info_t  plugin;
	vantorel_http_method_t  valid_methods;
} vantorel_plugin_info_handler_t;

/* Validator plug-ins export this record: the schemes they check follow. */
typedef struct {
	vantorel_plugin_info_t  plugin;
	vantorel_http_auth_t    valid_methods;
} vantorel_plugin_info_validator_t;

#define VANTOREL_PLUGIN_INFO_HANDLER(x)   ((vantorel_plugin_info_handler_t *)(x))
#define VANTOREL_PLUGIN_INFO_VALIDATOR(x) ((vantorel_plugin_info_validator_t *)(x))

/* The initialisation function, run once after the plug-in's library is
 * opened and registered. */
typedef void (*vantorel_plugin_init_func_t) (vantorel_plugin_loader_t *loader);

/* The forms of `instance`, by kind.  Each stores the new object in its
 * first argument. */
typedef ret_t (*vantorel_handler_func_new_t)   (vantorel_handler_t **handler, vantorel_connection_t *conn,
                                                vantorel_module_props_t *props);
typedef ret_t (*vantorel_validator_func_new_t) (vantorel_validator_t **validator, vantorel_module_props_t *props);
typedef ret_t (*vantorel_encoder_func_new_t)   (vantorel_encoder_t **encoder);
typedef ret_t (*vantorel_logger_func_new_t)    (vantorel_logger_t **logger, vantorel_config_node_t *config);
typedef ret_t (*vantorel_balancer_func_new_t)  (vantorel_balancer_t **balancer);
typedef ret_t (*vantorel_rule_func_new_t)      (vantorel_rule_t **rule);

/* The forms of `configure`, by kind.  A handler's reads its subtree of a
 * rule into a property record that it creates in `*props` when that is
 * still absent; a validator's does the same for the "auth" subtree and is
 * also handed its own record; a balancer's configures a new balancer. */
typedef ret_t (*vantorel_handler_func_configure_t)   (vantorel_config_node_t *conf, vantorel_server_t *srv,
                                                      vantorel_module_props_t **props);
typedef ret_t (*vantorel_validator_func_configure_t) (vantorel_config_node_t *conf, vantorel_server_t *srv,
                                                      vantorel_module_props_t **props,
                                                      vantorel_plugin_info_validator_t *info);
typedef ret_t (*vantorel_balancer_func_configure_t)  (vantorel_balancer_t *balancer, vantorel_server_t *srv,
                                                      vantorel_config_node_t *conf);

/* "logger", "handler", ... for messages; "unknown" for a value that is
 * not one kind. */
VANTOREL_EXPORT const char *vantorel_plugin_type_name (vantorel_plugin_type_t type);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLUGIN_H */
