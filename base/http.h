/* HTTP vocabulary: request methods, protocol versions and response status
 * codes, with their texts.
 *
 * The header parser produces these values from a request head; the
 * connection and the error handler turn status codes into status lines;
 * the loggers, the client and digest authentication print method names;
 * the method rule reads the lower-case names from the configuration.
 * Every text handed out is a constant that is never released. */
#ifndef VANTOREL_HTTP_H
#define VANTOREL_HTTP_H

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

/* One bit per method, so that a rule or a handler holds a set of methods
 * in one value. */
typedef enum {
	http_unknown      = 0,
	http_get          = 0x1,
	http_post         = 0x2,
	http_head         = 0x4,
	http_put          = 0x8,
	http_options      = 0x10,
	http_delete       = 0x20,
	http_trace        = 0x40,
	http_connect      = 0x80,
	http_copy         = 0x100,
	http_lock         = 0x200,
	http_mkcol        = 0x400,
	http_move         = 0x800,
	http_notify       = 0x1000,
	http_poll         = 0x2000,
	http_propfind     = 0x4000,
	http_proppatch    = 0x8000,
	http_search       = 0x10000,
	http_subscribe    = 0x20000,
	http_unlock       = 0x40000,
	http_unsubscribe  = 0x80000,
	http_all_methods  = 0x0FFFFFFF
} vantorel_http_method_t;

/* HTTP authentication schemes, as a bit set: what a rule offers, what a
 * client used, what a validator checks. */
typedef enum {
	http_auth_nothing = 0,
	http_auth_basic   = 1,
	http_auth_digest  = 1 << 1
} vantorel_http_auth_t;

typedef enum {
	http_version_09      = 0,
	http_version_10      = 1,
	http_version_11      = 2,
	http_version_unknown = 3
} vantorel_http_version_t;

/* Response status; each value is the numeric code itself.  A response
 * head may carry any three-digit code, known here or not, so the type's
 * range reaches 999 (http_code_max): a status read from a peer is always a
 * value the type can hold. */
typedef enum {
	http_unset                     = 0,
	http_continue                  = 100,
	http_switching_protocols       = 101,
	http_ok                        = 200,
	http_accepted                  = 202,
	http_no_content                = 204,
	http_partial_content           = 206,
	http_moved_permanently         = 301,
	http_moved_temporarily         = 302,
	http_see_other                 = 303,
	http_not_modified              = 304,
	http_temporary_redirect        = 307,
	http_permanent_redirect        = 308,
	http_bad_request               = 400,
	http_unauthorized              = 401,
	http_access_denied             = 403,
	http_not_found                 = 404,
	http_method_not_allowed        = 405,
	http_not_acceptable            = 406,
	http_length_required           = 411,
	http_precondition_failed       = 412,
	http_request_entity_too_large  = 413,
	http_request_uri_too_long      = 414,
	http_unsupported_media_type    = 415,
	http_range_not_satisfiable     = 416,
	http_expectation_failed        = 417,
	http_upgrade_required          = 426,
	http_request_header_fields_too_large = 431,
	http_internal_error            = 500,
	http_not_implemented           = 501,
	http_bad_gateway               = 502,
	http_service_unavailable       = 503,
	http_gateway_timeout           = 504,
	http_version_not_supported     = 505,
	http_code_max                  = 999
} vantorel_http_t;

/* What a response status asks of the server that answers with it, as a
 * set of bits; every part of the engine that decides by the status asks
 * here, so that none decides differently. */
typedef enum {
	/* 1xx, 204 and 304: the answer ends with its head. */
	http_status_bodiless       = 1 << 0,
	/* 300 to 307: the error handler answers (a page with the new
	 * address), and the connection goes on. */
	http_status_redirection    = 1 << 1,
	/* 400 to 417, 431 and 500 to 505: the request failed; the error
	 * handler answers and the error log has the line. */
	http_status_failure        = 1 << 2,
	/* 400, 408, 411, 413, 414, 431, 501 and 505: the request could not be
	 * read whole, so nothing after it on the connection can be taken for
	 * a request: the connection ends with the answer. */
	http_status_request_unread = 1 << 3
} vantorel_http_status_class_t;

/* The bits of vantorel_http_status_class_t that hold for `code`; none for
 * a code outside 0 to 999. */
VANTOREL_EXPORT cuint_t vantorel_http_code_class (vantorel_http_t code);

/* An error status, in the engine's sense: a redirection or a failure, both
 * answered by the error handler unless the handler writes its own. */
static inline int
vantorel_http_code_is_error (vantorel_http_t code)
{
	return (vantorel_http_code_class (code) & (http_status_redirection | http_status_failure)) != 0;
}

static inline int
vantorel_http_code_is_failure (vantorel_http_t code)
{
	return (vantorel_http_code_class (code) & http_status_failure) != 0;
}

static inline int
vantorel_http_code_is_bodiless (vantorel_http_t code)
{
	return (vantorel_http_code_class (code) & http_status_bodiless) != 0;
}

/* Wire name of a single method ("GET"); anything that is not exactly one
 * method flag gives "UNKNOWN" and ret_error.  `len` may be NULL. */
VANTOREL_EXPORT ret_t vantorel_http_method_to_string  (vantorel_http_method_t method, const char **str, cuint_t *len);

/* "HTTP/0.9", "HTTP/1.0", "HTTP/1.1"; anything else gives "HTTP/Unknown"
 * and ret_error.  `len` may be NULL. */
VANTOREL_EXPORT ret_t vantorel_http_version_to_string (vantorel_http_version_t version, const char **str, cuint_t *len);

/* Status line ("404 Not Found"); an unknown status gives
 * "500 Unknown error" and ret_error. */
VANTOREL_EXPORT ret_t vantorel_http_code_to_string    (vantorel_http_t code, const char **str);

/* Appends the status line to `buf`.  An unknown status is reported on
 * standard error and appended as "500 Internal Server Error", so that a
 * response head stays well formed; the result is then ret_error. */
VANTOREL_EXPORT ret_t vantorel_http_code_copy         (vantorel_http_t code, vantorel_buffer_t *buf);

/* Method from its configuration name ("get", any letter case, whole
 * buffer); ret_not_found and http_unknown when no name matches. */
VANTOREL_EXPORT ret_t vantorel_http_string_to_method  (vantorel_buffer_t *buf, vantorel_http_method_t *method);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_HTTP_H */
