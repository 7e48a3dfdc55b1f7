/* Validators: the authentication back ends.
 *
 * The engine finds a request's Authorization header, creates the
 * validator that the matching rule names, has the credentials parsed
 * into the validator's buffers (Basic: user and password; Digest: the
 * fields of the answer) and asks the validator to decide.  Validator
 * plug-ins know where users and passwords are kept; this module gives
 * them the record they start from, the dispatch around it, the parsing
 * of both schemes and the Digest response computation.
 *
 * It also reads the authentication keys common to every validator
 * ("realm", "methods", "users") into a rule's configuration entry.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_VALIDATOR_H
#define VANTOREL_VALIDATOR_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/config_node.h"
#include "server/module.h"
#include "server/plugin.h"
#include "server/config_entry.h"

VANTOREL_BEGIN_C_DECLS

typedef ret_t (*vantorel_validator_func_check_t)       (vantorel_validator_t *validator, vantorel_connection_t *conn);
typedef ret_t (*vantorel_validator_func_add_headers_t) (vantorel_validator_t *validator, vantorel_connection_t *conn,
                                                        vantorel_buffer_t *buf);

struct vantorel_validator {
	vantorel_module_t                      module;
	vantorel_validator_func_check_t        check;        /* ret_ok for good credentials only */
	vantorel_validator_func_add_headers_t  add_headers;
	vantorel_http_auth_t                   support;      /* the schemes it can check */

	/* The credentials of the request. */
	vantorel_buffer_t                      user;
	vantorel_buffer_t                      passwd;
	vantorel_buffer_t                      realm;
	vantorel_buffer_t                      response;
	vantorel_buffer_t                      uri;
	vantorel_buffer_t                      qop;
	vantorel_buffer_t                      nonce;
	vantorel_buffer_t                      cnonce;
	vantorel_buffer_t                      algorithm;
	vantorel_buffer_t                      nc;
};

typedef struct {
	vantorel_module_props_t base;
	vantorel_http_auth_t    valid_methods;
} vantorel_validator_props_t;

#define VANTOREL_VALIDATOR(x)       ((vantorel_validator_t *)(x))
#define VANTOREL_VALIDATOR_PROPS(x) ((vantorel_validator_props_t *)(x))

/* Base and dispatch.  A plug-in's constructor calls init_base and then
 * sets check, add_headers, support and module.free; its free ends with
 * vantorel_validator_free_base, which also frees the record. */
VANTOREL_EXPORT ret_t vantorel_validator_init_base  (vantorel_validator_t *validator, vantorel_validator_props_t *props,
                                                     vantorel_plugin_info_validator_t *info);
VANTOREL_EXPORT ret_t vantorel_validator_free_base  (vantorel_validator_t *validator);
VANTOREL_EXPORT ret_t vantorel_validator_free       (vantorel_validator_t *validator);
VANTOREL_EXPORT ret_t vantorel_validator_check      (vantorel_validator_t *validator, vantorel_connection_t *conn);
VANTOREL_EXPORT ret_t vantorel_validator_add_headers (vantorel_validator_t *validator, vantorel_connection_t *conn,
                                                      vantorel_buffer_t *buf);

VANTOREL_EXPORT ret_t vantorel_validator_props_init_base (vantorel_validator_props_t *props,
                                                          vantorel_module_func_props_free_t free_func);
VANTOREL_EXPORT ret_t vantorel_validator_props_free_base (vantorel_validator_props_t *props);

/* Reads "realm", "methods" and "users" of an "auth" node into `entry`;
 * other keys belong to the plug-in and are left alone. */
VANTOREL_EXPORT ret_t vantorel_validator_configure  (vantorel_config_node_t *conf, vantorel_config_entry_t *entry);

/* Longest credential field taken (user, password, each Digest item). */
#define VANTOREL_VALIDATOR_FIELD_MAX 1024

/* Credentials.  parse_basic decodes the Base64 text and splits it at the
 * first ':' (ret_error without one); parse_digest reads the items of a
 * Digest answer into the matching buffers.  A field longer than
 * VANTOREL_VALIDATOR_FIELD_MAX bytes is refused with ret_error. */
VANTOREL_EXPORT ret_t vantorel_validator_parse_basic  (vantorel_validator_t *validator, const char *str, cuint_t len);
VANTOREL_EXPORT ret_t vantorel_validator_parse_digest (vantorel_validator_t *validator, const char *str, cuint_t len);

/* The Digest response (MD5, with quality of protection "auth" or none)
 * that a client knowing `A1` (the hexadecimal MD5 of user:realm:password)
 * sends for the connection's request; replaces the content of `buf`.
 * ret_deny without A1, nonce or uri. */
VANTOREL_EXPORT ret_t vantorel_validator_digest_response (vantorel_validator_t *validator, vantorel_buffer_t *A1,
                                                          vantorel_buffer_t *buf, vantorel_connection_t *conn);

/* ret_ok when the client's response fits the password `passwd`, else
 * ret_deny.  The comparison takes the same time whatever the bytes. */
VANTOREL_EXPORT ret_t vantorel_validator_digest_check    (vantorel_validator_t *validator, vantorel_buffer_t *passwd,
                                                          vantorel_connection_t *conn);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_VALIDATOR_H */
