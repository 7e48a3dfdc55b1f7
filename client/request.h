/* The description of one HTTP request, from which its head is written.
 *
 * A request header is initialised once, filled by parsing a URL and setting
 * options, built into a head, and cleaned for the next request.  Cleaning
 * keeps the credentials, the proxy flag and the extra header lines, so that
 * a client repeating requests to one server sets them only once.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_REQUEST_H
#define VANTOREL_REQUEST_H

#include <stdint.h>

#include "base/common.h"
#include "base/buffer.h"
#include "base/list.h"
#include "base/http.h"
#include "client/url.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_list_t         list_node;
	vantorel_url_t          url;
	uint16_t                pipeline;       /* 1; not used in building */
	vantorel_boolean_t      proxy;          /* absolute URL in the request line */
	vantorel_boolean_t      keepalive;
	vantorel_http_method_t  method;
	vantorel_http_version_t version;
	int64_t                 post_len;       /* body length to announce; 0: none.
	                                         * 64-bit on every build: the record's
	                                         * layout must not follow the build's
	                                         * file-offset settings. */
	vantorel_buffer_t       extra_headers;  /* whole lines, each ending with CRLF */
	vantorel_http_auth_t    auth;
	vantorel_buffer_t       user;
	vantorel_buffer_t       password;
} vantorel_request_header_t;

#define VANTOREL_REQUEST_HEADER(r) ((vantorel_request_header_t *)(r))

VANTOREL_EXPORT ret_t vantorel_request_header_init     (vantorel_request_header_t *request);
VANTOREL_EXPORT ret_t vantorel_request_header_clean    (vantorel_request_header_t *request);
VANTOREL_EXPORT ret_t vantorel_request_header_mrproper (vantorel_request_header_t *request);

VANTOREL_EXPORT ret_t vantorel_request_header_uses_proxy   (vantorel_request_header_t *request, vantorel_boolean_t proxy);
/* Appends `len` bytes and CRLF to the extra header lines.  The caller
 * passes one well-formed "Name: value" line. */
VANTOREL_EXPORT ret_t vantorel_request_header_add_header   (vantorel_request_header_t *request, const char *ptr, cuint_t len);
VANTOREL_EXPORT ret_t vantorel_request_header_set_auth     (vantorel_request_header_t *request, vantorel_http_auth_t auth,
                                                            vantorel_buffer_t *user, vantorel_buffer_t *password);
/* Parses a URL text into the request's URL; its credentials go to the
 * request's user and password. */
VANTOREL_EXPORT ret_t vantorel_request_header_parse_string (vantorel_request_header_t *request, vantorel_buffer_t *url_string);

/* Appends the request head to `buf`; `tmp1` and `tmp2` are the caller's
 * scratch buffers (replaced). */
VANTOREL_EXPORT ret_t vantorel_request_header_build_string (vantorel_request_header_t *request, vantorel_buffer_t *buf,
                                                            vantorel_buffer_t *tmp1, vantorel_buffer_t *tmp2);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_REQUEST_H */
