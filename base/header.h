/* The HTTP head parser.
 *
 * A header record finds the end of a request or response head in a growing
 * input buffer and parses it without copying: the request line (or status
 * line), then the header lines.  Eighteen common headers have fixed slots;
 * every other header goes to a list in arrival order.  Values are kept as
 * offsets into the input buffer, so that buffer must stay alive, and its
 * head bytes unchanged, for as long as the parsed values are used.
 *
 * Calling order for a request: vantorel_header_has_header() after each
 * read until it answers ret_ok, then vantorel_header_parse(), then the
 * accessors; vantorel_header_clean() before the next request.
 *
 * Heads that HTTP/1.1 requires a server to refuse are refused with 400: a
 * second Content-Length or Host line, white space between a header name
 * and its colon, a Content-Length whose number does not fit a 32-bit
 * signed length (the request body store's), and control bytes in the
 * request target.  A reply's Content-Length may be up to 2^63-1.
 *
 * A reply head ends at its first blank line, CRLF CRLF or LF LF; its
 * `input_header_len` stops before the blank line, which is two bytes long
 * when the head ends with CR and one when it ends with a bare LF. */
#ifndef VANTOREL_HEADER_H
#define VANTOREL_HEADER_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/http.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	header_type_request  = 0,
	header_type_response = 1,
	header_type_basic    = 2   /* header lines only, no first line */
} vantorel_header_type_t;

typedef enum {
	header_accept            = 0,
	header_accept_charset    = 1,
	header_accept_encoding   = 2,
	header_accept_language   = 3,
	header_authorization     = 4,
	header_connection        = 5,
	header_content_length    = 6,
	header_cookie            = 7,
	header_host              = 8,
	header_if_modified_since = 9,
	header_if_none_match     = 10,
	header_if_range          = 11,
	header_keepalive         = 12,
	header_location          = 13,
	header_range             = 14,
	header_referer           = 15,
	header_upgrade           = 16,
	header_user_agent        = 17,
	HEADER_LENGTH            = 18
} vantorel_common_header_t;

/* One known-header slot; absent: offset 0, length -1. */
typedef struct {
	cint_t info_off;
	cint_t info_len;
} vantorel_header_entry_t;

/* One other header: offsets of its name and value, and the value length. */
typedef struct {
	cint_t header_off;
	cint_t header_info_off;
	cint_t header_info_len;
} vantorel_header_unknown_entry_t;

typedef struct {
	vantorel_header_entry_t          header[HEADER_LENGTH];
	vantorel_header_unknown_entry_t *unknowns;
	cint_t                           unknowns_len;
	vantorel_header_type_t           type;
	vantorel_http_version_t          version;
	vantorel_http_method_t           method;
	vantorel_http_t                  response;
	cuint_t                          request_off;
	cint_t                           request_len;
	cint_t                           request_args_len;
	cuint_t                          query_string_off;
	cint_t                           query_string_len;
	vantorel_buffer_t               *input_buffer;
	cuint_t                          input_header_len;
	/* Room in `unknowns`: the array is kept from one head to the next. */
	cint_t                           unknowns_capacity;
} vantorel_header_t;

typedef ret_t (*vantorel_header_foreach_func_t) (vantorel_buffer_t *name, vantorel_buffer_t *value, void *data);

/* Life cycle */
VANTOREL_EXPORT ret_t vantorel_header_new      (vantorel_header_t **hdr, vantorel_header_type_t type);
VANTOREL_EXPORT ret_t vantorel_header_free     (vantorel_header_t *hdr);
VANTOREL_EXPORT ret_t vantorel_header_init     (vantorel_header_t *hdr, vantorel_header_type_t type);
VANTOREL_EXPORT ret_t vantorel_header_mrproper (vantorel_header_t *hdr);
VANTOREL_EXPORT ret_t vantorel_header_clean    (vantorel_header_t *hdr);

/* End of head: ret_ok (input_header_len set), ret_not_found (more input
 * needed) or ret_error.  For requests only the last `tail_len` bytes are
 * searched, so a caller passes what it just read plus a few bytes. */
VANTOREL_EXPORT ret_t vantorel_header_has_header (vantorel_header_t *hdr, vantorel_buffer_t *buffer, cuint_t tail_len);

/* Parses the head; on ret_error `error_code` holds the status to answer. */
VANTOREL_EXPORT ret_t vantorel_header_parse      (vantorel_header_t *hdr, vantorel_buffer_t *buffer, vantorel_http_t *error_code);

VANTOREL_EXPORT ret_t vantorel_header_get_length (vantorel_header_t *hdr, cuint_t *len);

/* Known headers */
VANTOREL_EXPORT ret_t vantorel_header_has_known  (vantorel_header_t *hdr, vantorel_common_header_t header);
VANTOREL_EXPORT ret_t vantorel_header_get_known  (vantorel_header_t *hdr, vantorel_common_header_t header, char **info, cuint_t *info_len);
VANTOREL_EXPORT ret_t vantorel_header_copy_known (vantorel_header_t *hdr, vantorel_common_header_t header, vantorel_buffer_t *buf);

/* Other headers: the first, in arrival order, whose name begins with
 * `name` (ASCII case ignored). */
VANTOREL_EXPORT ret_t vantorel_header_get_unknown     (vantorel_header_t *hdr, const char *name, cuint_t name_len, char **info, cuint_t *info_len);
VANTOREL_EXPORT ret_t vantorel_header_copy_unknown    (vantorel_header_t *hdr, const char *name, cuint_t name_len, vantorel_buffer_t *buf);
VANTOREL_EXPORT ret_t vantorel_header_foreach_unknown (vantorel_header_t *hdr, vantorel_header_foreach_func_t func, void *data);

/* Request line */
VANTOREL_EXPORT ret_t vantorel_header_get_request_w_args  (vantorel_header_t *hdr, char **req, cuint_t *req_len);
VANTOREL_EXPORT ret_t vantorel_header_copy_request        (vantorel_header_t *hdr, vantorel_buffer_t *request);
VANTOREL_EXPORT ret_t vantorel_header_copy_request_w_args (vantorel_header_t *hdr, vantorel_buffer_t *request);
VANTOREL_EXPORT ret_t vantorel_header_copy_query_string   (vantorel_header_t *hdr, vantorel_buffer_t *query_string);
VANTOREL_EXPORT ret_t vantorel_header_copy_method         (vantorel_header_t *hdr, vantorel_buffer_t *buf);
VANTOREL_EXPORT ret_t vantorel_header_copy_version        (vantorel_header_t *hdr, vantorel_buffer_t *buf);

/* End of the logical line (folded lines included) that starts at the
 * zero-terminated `string`: the CR of its CRLF or its bare LF; NULL when
 * no line feed follows. */
VANTOREL_EXPORT char *vantorel_header_get_next_line (char *string);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_HEADER_H */
