/* A parsed absolute URL, as the HTTP client needs it.
 *
 * The client library fetches documents over HTTP; a URL says which host
 * and port to connect to and what path (with query) to ask for.  Parsing
 * appends to the record, so a URL is cleaned before it is parsed again.
 * User information ("user:password@") is handed to the caller, never kept
 * in the host.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_URL_H
#define VANTOREL_URL_H

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	http  = 0,
	https = 1
} vantorel_url_protocol_t;

typedef struct {
	vantorel_buffer_t       host;      /* name or address, without port */
	cuint_t                 port;      /* 80 after init and clean */
	vantorel_buffer_t       request;   /* path with query, starts with '/' (or '\') */
	vantorel_url_protocol_t protocol;  /* set by parsing; http before */
} vantorel_url_t;

#define VANTOREL_URL(u) ((vantorel_url_t *)(u))

VANTOREL_EXPORT ret_t vantorel_url_init     (vantorel_url_t *url);
VANTOREL_EXPORT ret_t vantorel_url_clean    (vantorel_url_t *url);
VANTOREL_EXPORT ret_t vantorel_url_mrproper (vantorel_url_t *url);

/* Parses `string` into a clean URL.  Credentials found in the authority go
 * to `user_ret` and `password_ret` (either may be NULL).  ret_error for an
 * empty text, a bad port, or control bytes or blanks anywhere in it (they
 * would end up verbatim in the request head); ret_no_sys for a scheme
 * other than http and https ("ftp://..."), which is never taken for a host
 * name.  The user information ends at the last '@' of the authority.  A
 * refused text leaves the credential outputs as they were. */
VANTOREL_EXPORT ret_t vantorel_url_parse    (vantorel_url_t *url, vantorel_buffer_t *string,
                                             vantorel_buffer_t *user_ret, vantorel_buffer_t *password_ret);

/* Appends host, ":port" unless it is the protocol's default, and path. */
VANTOREL_EXPORT ret_t vantorel_url_build_string (vantorel_url_t *url, vantorel_buffer_t *buf);

/* Host, request and port on standard output, one per line. */
VANTOREL_EXPORT ret_t vantorel_url_print    (vantorel_url_t *url);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_URL_H */
