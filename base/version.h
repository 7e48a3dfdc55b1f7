/* The product's identification, at the five levels of detail that the
 * server-tokens setting chooses from: the "Server" response header uses the
 * short token, generated pages sign with the long text. */
#ifndef VANTOREL_VERSION_H
#define VANTOREL_VERSION_H

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	vantorel_version_product = 0,
	vantorel_version_minor   = 1,
	vantorel_version_minimal = 2,
	vantorel_version_os      = 3,
	vantorel_version_full    = 4
} vantorel_server_token_t;

/* "0.11.0b2352" */
VANTOREL_EXPORT extern const char *vantorel_version;

/* Appends "Vantorel", "Vantorel/0.11", ... "Vantorel/0.11.0b2352 (Linux)"
 * ("(Win32)" on Windows: the platform the server runs on).
 * An unknown level appends nothing; the result is always ret_ok. */
VANTOREL_EXPORT ret_t vantorel_version_add_simple (vantorel_buffer_t *buf, vantorel_server_token_t level);

/* Appends "Vantorel web server" ... "Vantorel web server 0.11.0b2352 (Linux)";
 * ret_error for an unknown level. */
VANTOREL_EXPORT ret_t vantorel_version_add        (vantorel_buffer_t *buf, vantorel_server_token_t level);

/* The same followed by ", Port " and the port number. */
VANTOREL_EXPORT ret_t vantorel_version_add_w_port (vantorel_buffer_t *buf, vantorel_server_token_t level, cint_t port);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_VERSION_H */
