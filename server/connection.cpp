/* The connection record (server/connection.h): its life cycle, reading
 * from the client, the interpretation of the request head and the
 * reception of the request body.
 *
 * A request goes: head bytes gathered in `incoming_header` (the thread
 * asks the header parser after every read whether the head is complete),
 * vantorel_connection_get_request (parse, body framing, path, Host, user
 * directory), vantorel_connection_read_post while the body is owed, then
 * the set-up of the request and the response; vantorel_connection_clean
 * makes the record ready for the next request on the same socket.
 *
 * Nothing on these paths asks the system for the time: the cached clock
 * (base/bogotime.h) is enough for every decision taken here. */
#include "server/connection.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "base/bogotime.h"
#include "base/iocache.h"
#include "server/encoder.h"
#include "server/handler.h"
#include "server/logger.h"
#include "server/server.h"
#include "server/stats.h"
#include "server/validator.h"
#include "server/rate_limit_private.h"
#include "server/rule.h"
#include "server/virtual_server.h"

namespace {

/* Storage a buffer keeps between requests; beyond it the storage grew for
 * one large request and is given back when the connection goes idle. */
constexpr size_t idle_buffer_keep = 16384;

/* Longest chunk-size line (size and extensions) and longest trailer. */
constexpr cuint_t chunk_line_max    = 1024;
constexpr cuint_t chunk_trailer_max = 4096;

/* Largest body the store can hold: its lengths are 32-bit. */
constexpr cullong_t body_store_max = 0x7fffffffULL;

constexpr char continue_answer[] = "HTTP/1.1 100 Continue\r\n\r\n";

/* The methods that always carry a body, and so need its length. */
constexpr cuint_t methods_with_body = http_post | http_put | http_mkcol | http_search | http_propfind | http_proppatch;

bool is_error_status(vantorel_http_t code)
{
	return (code >= 400 && code <= 417) || code == http_request_header_fields_too_large ||
	       (code >= 500 && code <= 505);
}

template <typename F>
void for_each_request_buffer(vantorel_connection_t *conn, F &&f)
{
	vantorel_buffer_t *all[] = {&conn->request,     &conn->request_original, &conn->pathinfo,
	                            &conn->local_directory, &conn->web_directory, &conn->effective_directory,
	                            &conn->userdir,     &conn->redirect,         &conn->host,
	                            &conn->query_string, &conn->self_trace,       &conn->chunked_len};
	for (vantorel_buffer_t *b : all)
		f(b);
}

template <typename F>
void for_each_buffer(vantorel_connection_t *conn, F &&f)
{
	for_each_request_buffer(conn, f);
	vantorel_buffer_t *rest[] = {&conn->incoming_header, &conn->header_buffer, &conn->buffer,
	                             &conn->encoder_buffer, &conn->body.staging};
	for (vantorel_buffer_t *b : rest)
		f(b);
}

/* Gives back the storage of a buffer that grew beyond what an ordinary
 * request needs; its content, if any, stays. */
void trim_buffer(vantorel_buffer_t *buf)
{
	if (buf->size <= idle_buffer_keep)
		return;
	if (buf->len == 0) {
		vantorel_buffer_mrproper(buf);
		return;
	}
	vantorel_buffer_t small = VANTOREL_BUF_INIT;
	if (vantorel_buffer_add(&small, buf->buf, buf->len) != ret_ok) {
		vantorel_buffer_mrproper(&small);
		return; /* keeping the large one loses nothing */
	}
	vantorel_buffer_mrproper(buf);
	*buf = small;
}

void free_argument(void *value)
{
	free(value);
}

void reset_body(vantorel_connection_body_t *body)
{
	body->framing         = conn_body_none;
	body->expect_continue = false;
	body->continue_sent   = 0;
	body->chunk_state     = 0;
	body->chunk_left      = 0;
	body->line_len        = 0;
	body->trailer_len     = 0;
	body->decoded         = 0;
	body->started         = 0;
	body->rx_at_start     = 0;
	vantorel_buffer_clean(&body->staging);
}

/* Releases the body store but keeps the storage of its memory area, so
 * that the next body in memory does not allocate it again. */
void release_post(vantorel_post_t *post)
{
	vantorel_buffer_t keep = VANTOREL_BUF_INIT;
	if (post->type == post_in_memory && post->info.size <= idle_buffer_keep) {
		keep = post->info;
		vantorel_buffer_init(&post->info);
	}
	vantorel_post_mrproper(post);
	vantorel_post_init(post);
	vantorel_buffer_clean(&keep);
	post->info = keep;
}

/* ---------------------------------------------------------- header lines */

/* The value of the first header line named exactly `name` (ASCII case
 * ignored) that has no slot of its own, from the `*from`th such line on;
 * `*from` then stands after the line found. */
bool find_other_header_from(vantorel_header_t *hdr, const char *name, cint_t *from, const char **value,
                            cuint_t *value_len)
{
	if (hdr->input_buffer == NULL)
		return false;
	size_t      name_len = strlen(name);
	const char *text     = hdr->input_buffer->buf;

	for (cint_t i = *from; i < hdr->unknowns_len; i++) {
		const vantorel_header_unknown_entry_t &entry = hdr->unknowns[i];
		const char *start = text + entry.header_off;
		const char *colon = static_cast<const char *>(memchr(start, ':', size_t(entry.header_info_off - entry.header_off)));
		if (colon == NULL || size_t(colon - start) != name_len || strncasecmp(start, name, name_len) != 0)
			continue;
		*value     = text + entry.header_info_off;
		*value_len = cuint_t(entry.header_info_len > 0 ? entry.header_info_len : 0);
		*from      = i + 1;
		return true;
	}
	*from = hdr->unknowns_len;
	return false;
}

bool find_other_header(vantorel_header_t *hdr, const char *name, const char **value, cuint_t *value_len)
{
	cint_t from = 0;
	return find_other_header_from(hdr, name, &from, value, value_len);
}

bool is_space_or_tab(char c)
{
	return c == ' ' || c == '\t';
}

/* A header value without the white space around it. */
void trim_value(const char **value, cuint_t *len)
{
	while (*len > 0 && is_space_or_tab((*value)[0])) {
		(*value)++;
		(*len)--;
	}
	while (*len > 0 && is_space_or_tab((*value)[*len - 1]))
		(*len)--;
}

bool value_is(const char *value, cuint_t len, const char *word)
{
	size_t word_len = strlen(word);
	return len == word_len && strncasecmp(value, word, word_len) == 0;
}

/* --------------------------------------------------------- body framing */

/* Content-Length: decimal digits only, at most 2^31-1. */
bool parse_content_length(const char *value, cuint_t len, cullong_t *length)
{
	trim_value(&value, &len);
	if (len == 0)
		return false;

	cullong_t n = 0;
	for (cuint_t i = 0; i < len; i++) {
		if (value[i] < '0' || value[i] > '9')
			return false;
		n = n * 10 + cullong_t(value[i] - '0');
		if (n > body_store_max)
			return false;
	}
	*length = n;
	return true;
}

/* Transfer-Encoding: chunked is the one coding taken.  The codings of
 * every Transfer-Encoding line make one list, in order.  A list in which
 * chunked is not the last coding cannot be framed (400); any other coding
 * is one this server does not implement (501). */
ret_t check_transfer_codings(vantorel_header_t *hdr, vantorel_http_t *error)
{
	bool        chunked_seen = false;
	bool        other_seen   = false;
	cint_t      from         = 0;
	const char *value        = NULL;
	cuint_t     len          = 0;

	while (find_other_header_from(hdr, "Transfer-Encoding", &from, &value, &len)) {
		for (cuint_t i = 0; i <= len; i++) {
			cuint_t start = i;
			while (i < len && value[i] != ',')
				i++;
			const char *coding     = value + start;
			cuint_t     coding_len = i - start;
			trim_value(&coding, &coding_len);
			if (coding_len == 0)
				continue;
			if (chunked_seen) {
				*error = http_bad_request; /* something after chunked */
				return ret_error;
			}
			if (value_is(coding, coding_len, "chunked"))
				chunked_seen = true;
			else
				other_seen = true;
		}
	}

	if (!chunked_seen && !other_seen) {
		*error = http_bad_request;
		return ret_error;
	}
	if (other_seen) {
		*error = http_not_implemented;
		return ret_error;
	}
	return ret_ok;
}

/* The largest body this request may have. */
cullong_t body_limit(vantorel_connection_t *conn)
{
	cullong_t limit = body_store_max;
	if (conn->server != NULL && conn->server->post_max_len > 0 && conn->server->post_max_len < limit)
		limit = conn->server->post_max_len;
	return limit;
}

/* ------------------------------------------------------ chunked decoding */

enum chunk_state {
	chunk_size = 0,     /* hexadecimal digits of the size */
	chunk_extension,    /* ";name=value" up to the end of the size line */
	chunk_size_lf,      /* the LF after the size line's CR */
	chunk_data,         /* `chunk_left` bytes of data */
	chunk_data_cr,      /* the CR LF that ends the data */
	chunk_data_lf,
	chunk_trailer,      /* at the start of a trailer line, or the final empty line */
	chunk_trailer_line, /* inside a trailer line */
	chunk_trailer_lf,   /* the LF of the final empty line */
	chunk_done
};

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* Adds decoded body bytes: kept in the staging buffer while the body
 * fits in memory, then moved to a store declared with the largest length
 * the body may reach (the store goes to a file then). */
ret_t take_decoded(vantorel_connection_t *conn, const char *data, size_t len)
{
	vantorel_connection_body_t *body = &conn->body;

	if (body->decoded + len > body_limit(conn)) {
		conn->error_code = http_request_entity_too_large;
		return ret_error;
	}
	body->decoded += len;

	if (conn->post.type == post_undefined) {
		if (body->staging.len + len <= VANTOREL_POST_MEMORY_LIMIT)
			return vantorel_buffer_add(&body->staging, data, len);

		ret_t ret = vantorel_post_set_len(&conn->post, cint_t(body_limit(conn)));
		if (ret == ret_ok)
			ret = vantorel_post_append(&conn->post, body->staging.buf, body->staging.len);
		vantorel_buffer_mrproper(&body->staging);
		if (ret != ret_ok)
			return ret;
	}
	return vantorel_post_append(&conn->post, data, len);
}

/* The body is complete: the store now holds it with its decoded length. */
ret_t finish_chunked(vantorel_connection_t *conn)
{
	vantorel_connection_body_t *body = &conn->body;
	body->framing = conn_body_none;

	if (conn->post.type != post_undefined)
		return vantorel_post_end_len(&conn->post);

	ret_t ret = vantorel_post_set_len(&conn->post, cint_t(body->staging.len));
	if (ret == ret_ok)
		ret = vantorel_post_append(&conn->post, body->staging.buf, body->staging.len);
	vantorel_buffer_clean(&body->staging);
	return ret;
}

ret_t malformed_chunk(vantorel_connection_t *conn)
{
	conn->error_code = http_bad_request;
	return ret_error;
}

/* Decodes the raw bytes that follow the head in `incoming_header`; the
 * consumed ones leave it, and whatever follows the end of the body stays
 * there as the next request.  ret_ok once the body is complete,
 * ret_eagain when more bytes are needed, ret_error with `error_code`. */
ret_t decode_chunked(vantorel_connection_t *conn)
{
	vantorel_connection_body_t *body = &conn->body;
	cuint_t head_len = conn->header.input_header_len;
	if (head_len > conn->incoming_header.len)
		return ret_error;

	const char *raw = conn->incoming_header.buf + head_len;
	cuint_t     len = conn->incoming_header.len - head_len;
	cuint_t     i   = 0;
	ret_t       ret = ret_ok;

	while (i < len && body->chunk_state != chunk_done && ret == ret_ok) {
		char c = raw[i];
		switch (body->chunk_state) {
		case chunk_size: {
			int digit = hex_value(c);
			if (digit >= 0) {
				body->chunk_left = body->chunk_left * 16 + cullong_t(digit);
				if (body->chunk_left > body_store_max)
					return malformed_chunk(conn);
			} else if (body->line_len == 0) {
				return malformed_chunk(conn); /* no digits */
			} else if (c == ';' || is_space_or_tab(c)) {
				body->chunk_state = chunk_extension;
			} else if (c == '\r') {
				body->chunk_state = chunk_size_lf;
			} else if (c == '\n') {
				body->chunk_state = body->chunk_left > 0 ? chunk_data : chunk_trailer;
				body->line_len    = 0;
				i++;
				continue;
			} else {
				return malformed_chunk(conn);
			}
			if (++body->line_len > chunk_line_max)
				return malformed_chunk(conn);
			i++;
			break;
		}
		case chunk_extension:
			if (c == '\0' || ++body->line_len > chunk_line_max)
				return malformed_chunk(conn);
			if (c == '\r') {
				body->chunk_state = chunk_size_lf;
			} else if (c == '\n') {
				body->chunk_state = body->chunk_left > 0 ? chunk_data : chunk_trailer;
				body->line_len    = 0;
			}
			i++;
			break;
		case chunk_size_lf:
			if (c != '\n')
				return malformed_chunk(conn);
			body->chunk_state = body->chunk_left > 0 ? chunk_data : chunk_trailer;
			body->line_len    = 0;
			i++;
			break;
		case chunk_data: {
			cullong_t take = body->chunk_left < cullong_t(len - i) ? body->chunk_left : cullong_t(len - i);
			ret = take_decoded(conn, raw + i, size_t(take));
			i += cuint_t(take);
			body->chunk_left -= take;
			if (body->chunk_left == 0)
				body->chunk_state = chunk_data_cr;
			break;
		}
		case chunk_data_cr:
			if (c == '\r')
				body->chunk_state = chunk_data_lf;
			else if (c == '\n')
				body->chunk_state = chunk_size;
			else
				return malformed_chunk(conn);
			i++;
			break;
		case chunk_data_lf:
			if (c != '\n')
				return malformed_chunk(conn);
			body->chunk_state = chunk_size;
			i++;
			break;
		case chunk_trailer:
			if (c == '\r')
				body->chunk_state = chunk_trailer_lf;
			else if (c == '\n')
				body->chunk_state = chunk_done;
			else
				body->chunk_state = chunk_trailer_line;
			if (++body->trailer_len > chunk_trailer_max)
				return malformed_chunk(conn);
			i++;
			break;
		case chunk_trailer_line:
			if (c == '\n')
				body->chunk_state = chunk_trailer;
			if (++body->trailer_len > chunk_trailer_max)
				return malformed_chunk(conn);
			i++;
			break;
		case chunk_trailer_lf:
			if (c != '\n')
				return malformed_chunk(conn);
			body->chunk_state = chunk_done;
			i++;
			break;
		default:
			VANTOREL_SHOULDNT_HAPPEN();
			return ret_error;
		}
	}

	if (ret != ret_ok)
		return ret_error; /* error_code says why (413), or the store failed */

	vantorel_buffer_remove_chunk(&conn->incoming_header, head_len, i);
	if (body->chunk_state != chunk_done)
		return ret_eagain;
	return finish_chunked(conn);
}

/* Sets up the body the head announces, on any method, and takes the
 * bytes of it that arrived with the head. */
ret_t setup_body(vantorel_connection_t *conn)
{
	vantorel_header_t *hdr = &conn->header;
	const char *te = NULL;
	cuint_t     te_len = 0;
	char       *cl = NULL;
	cuint_t     cl_len = 0;

	bool has_te = find_other_header(hdr, "Transfer-Encoding", &te, &te_len);
	bool has_cl = vantorel_header_get_known(hdr, header_content_length, &cl, &cl_len) == ret_ok;

	if (!has_te && !has_cl) {
		if ((cuint_t(hdr->method) & methods_with_body) != 0) {
			conn->error_code = http_length_required;
			return ret_error;
		}
		return ret_ok;
	}

	/* Two framings at once: a peer between the client and us may have
	 * taken the other one, so nothing after this head can be trusted. */
	if (has_te && has_cl) {
		conn->error_code = http_bad_request;
		return ret_error;
	}

	cuint_t head_len = 0;
	ret_t   ret      = vantorel_header_get_length(hdr, &head_len);
	if (ret != ret_ok)
		return ret;

	if (has_te) {
		ret = check_transfer_codings(hdr, &conn->error_code);
		if (ret != ret_ok)
			return ret;
		conn->body.framing = conn_body_chunked;
		ret = decode_chunked(conn);
		return ret == ret_eagain ? ret_ok : ret;
	}

	cullong_t length = 0;
	if (!parse_content_length(cl, cl_len, &length)) {
		conn->error_code = http_bad_request;
		return ret_error;
	}
	if (length > body_limit(conn)) {
		conn->error_code = http_request_entity_too_large;
		return ret_error;
	}

	ret = vantorel_post_set_len(&conn->post, cint_t(length));
	if (ret != ret_ok)
		return ret;

	/* Only the bytes the body owes are its own; the rest is the next
	 * request and stays where it is. */
	cuint_t arrived = conn->incoming_header.len > head_len ? conn->incoming_header.len - head_len : 0;
	cuint_t take    = cullong_t(arrived) < length ? arrived : cuint_t(length);
	if (take > 0) {
		ret = vantorel_post_append(&conn->post, conn->incoming_header.buf + head_len, take);
		if (ret != ret_ok)
			return ret;
		vantorel_buffer_remove_chunk(&conn->incoming_header, head_len, take);
	}
	conn->body.framing = vantorel_post_got_all(&conn->post) ? conn_body_none : conn_body_length;
	return ret_ok;
}

/* "Expect: 100-continue" is the one expectation known; it matters only
 * when a body is still to come from an HTTP/1.1 client. */
ret_t check_expectation(vantorel_connection_t *conn)
{
	const char *value = NULL;
	cuint_t     len   = 0;
	if (!find_other_header(&conn->header, "Expect", &value, &len))
		return ret_ok;

	trim_value(&value, &len);
	if (!value_is(value, len, "100-continue")) {
		conn->error_code = http_expectation_failed;
		return ret_error;
	}
	if (conn->body.framing != conn_body_none && conn->header.version == http_version_11)
		conn->body.expect_continue = true;
	return ret_ok;
}

/* ------------------------------------------------------- path and host */

bool has_control_bytes(const vantorel_buffer_t *buf)
{
	for (cuint_t i = 0; i < buf->len; i++) {
		unsigned char c = static_cast<unsigned char>(buf->buf[i]);
		if (c < 0x20 || c == 0x7f)
			return true;
	}
	return false;
}

ret_t normalise_path(vantorel_connection_t *conn)
{
	vantorel_buffer_swap_chars(&conn->request, '\\', '/');
	ret_t ret = vantorel_path_short(&conn->request);
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_remove_dups(&conn->request, '/');
}

ret_t get_host(vantorel_connection_t *conn)
{
	char   *value = NULL;
	cuint_t len   = 0;

	if (vantorel_header_get_known(&conn->header, header_host, &value, &len) != ret_ok) {
		if (conn->header.version == http_version_11) {
			conn->error_code = http_bad_request;
			return ret_error;
		}
		return ret_ok; /* the virtual server in force answers */
	}

	if (len == 0) {
		conn->error_code = http_bad_request;
		return ret_error;
	}
	cuint_t host_len = len;
	for (cuint_t i = len; i > 0; i--) {
		if (value[i - 1] == ':') {
			host_len = i - 1;
			break;
		}
	}
	if (host_len == 0 || value[0] == '.') {
		conn->error_code = http_bad_request;
		return ret_error;
	}
	if (vantorel_buffer_add(&conn->host, value, host_len) != ret_ok) {
		conn->error_code = http_bad_request;
		return ret_error;
	}
	if (vantorel_buffer_end_char(&conn->host) == '.')
		vantorel_buffer_drop_ending(&conn->host, 1);
	/* Host names know no letter case; the virtual servers' names are kept
	 * in lower case too. */
	vantorel_buffer_to_lowcase(&conn->host);

	vantorel_virtual_server_t *vserver = NULL;
	ret_t ret = vantorel_server_get_vserver(conn->server, &conn->host, &vserver);
	switch (ret) {
	case ret_ok:
		conn->vserver = vserver;
		return ret_ok;
	case ret_error: {
		/* The host is the client's: a message per request would be its
		 * to write into the error log. */
		static vantorel_rate_limit::limit_t limit;
		cuint_t held_back = 0;
		if (vantorel_rate_limit::allow(limit, &held_back))
			fprintf(stderr, "%s:%d: Couldn't get virtual server: '%s'\n", VANTOREL_SOURCE_NAME, __LINE__,
			        conn->host.buf);
		return ret_error;
	}
	default:
		VANTOREL_RET_UNKNOWN(ret);
		return ret_error;
	}
}

/* Bytes a Location may carry as they are: the unreserved and reserved
 * characters of a URI.  Everything else (controls, space, quotes, angle
 * brackets, bytes above 127, and '%' itself: the addresses given here are
 * decoded) is percent-encoded. */
bool location_safe(unsigned char c, bool in_query)
{
	if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
		return true;
	if (c == '%')
		return in_query; /* a query string arrives still encoded */
	return strchr("-._~:/?#[]@!$&'()*+,;=", c) != NULL && c != '\0';
}

ret_t add_location_encoded(vantorel_buffer_t *out, const char *text, size_t len, bool *in_query)
{
	static const char hex[] = "0123456789ABCDEF";
	for (size_t i = 0; i < len; i++) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		if (c == '?')
			*in_query = true;
		ret_t ret;
		if (location_safe(c, *in_query)) {
			ret = vantorel_buffer_add_char(out, char(c));
		} else {
			char escaped[3] = {'%', hex[c >> 4], hex[c & 15]};
			ret = vantorel_buffer_add(out, escaped, 3);
		}
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

ret_t parse_userdir(vantorel_connection_t *conn)
{
	vantorel_buffer_t *request = &conn->request;
	const char *name = request->buf + 2;
	const char *end  = request->buf + request->len;
	const char *slash = static_cast<const char *>(memchr(name, '/', size_t(end - name)));

	if (slash == NULL) {
		/* "/~web" names a directory: send the client to "/~web/". */
		vantorel_buffer_clean(&conn->redirect);
		bool  in_query = false;
		ret_t ret = add_location_encoded(&conn->redirect, request->buf, request->len, &in_query);
		if (ret == ret_ok)
			ret = vantorel_buffer_add_char(&conn->redirect, '/');
		if (ret != ret_ok)
			return ret;
		conn->error_code = http_moved_permanently;
		return ret_error;
	}
	if (slash == name) {
		conn->error_code = http_bad_request;
		return ret_error;
	}

	ret_t ret = vantorel_buffer_add(&conn->userdir, name, size_t(slash - name));
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_move_to_begin(request, cuint_t(slash - request->buf));
}

bool asks_tls_upgrade(vantorel_connection_t *conn)
{
	char   *upgrade = NULL, *connection = NULL;
	cuint_t upgrade_len = 0, connection_len = 0;

	if (vantorel_header_get_known(&conn->header, header_upgrade, &upgrade, &upgrade_len) != ret_ok ||
	    vantorel_header_get_known(&conn->header, header_connection, &connection, &connection_len) != ret_ok)
		return false;
	return connection_len >= 7 && strncasecmp(connection, "Upgrade", 7) == 0 && upgrade_len >= 3 &&
	       strncasecmp(upgrade, "TLS", 3) == 0;
}

/* What any rule of the server takes: the answer to "OPTIONS *". */
cuint_t server_methods(vantorel_server_t *srv)
{
	cuint_t methods = http_options;
	if (srv == NULL)
		return methods;
	vantorel_list_t *v, *r;
	vantorel_list_for_each (v, &srv->vservers) {
		vantorel_virtual_server_t *vserver = VANTOREL_VSERVER(v);
		for (vantorel_rule_list_t *rules : {&vserver->rules, &vserver->userdir_rules})
			vantorel_list_for_each (r, &rules->rules)
				methods |= cuint_t(VANTOREL_RULE_OF_LINK(r)->config.handler_methods);
	}
	return methods;
}

bool is_asterisk_form(vantorel_connection_t *conn)
{
	char   *target = NULL;
	cuint_t len    = 0;
	return vantorel_header_get_request_w_args(&conn->header, &target, &len) == ret_ok && len == 1 &&
	       target[0] == '*';
}

ret_t interpret_request(vantorel_connection_t *conn)
{
	vantorel_http_t failure = http_bad_request;
	ret_t ret = vantorel_header_parse(&conn->header, &conn->incoming_header, &failure);
	if (ret != ret_ok) {
		conn->error_code = failure;
		return ret_error;
	}

	ret = setup_body(conn);
	if (ret != ret_ok)
		return ret;
	ret = check_expectation(conn);
	if (ret != ret_ok)
		return ret;

	/* This server tunnels nothing; its targets are paths, and "*" only
	 * for OPTIONS, which the engine answers itself (the error handler
	 * answers, with status 200 and the Allow header). */
	if (conn->header.method == http_connect) {
		conn->error_code = http_method_not_allowed;
		conn->allowed_methods = server_methods(conn->server);
		return ret_error;
	}
	if (conn->header.method == http_options && is_asterisk_form(conn)) {
		ret = get_host(conn);
		if (ret != ret_ok)
			return ret;
		conn->allowed_methods = server_methods(conn->server);
		conn->answer_options  = true;
		conn->error_code      = http_ok;
		return ret_error;
	}

	if (vantorel_header_copy_request(&conn->header, &conn->request) != ret_ok) {
		conn->error_code = failure;
		return ret_error;
	}
	ret = vantorel_header_copy_query_string(&conn->header, &conn->query_string);
	if (ret != ret_ok && ret != ret_not_found) {
		conn->error_code = failure;
		return ret_error;
	}

	/* The decoded path names a file: a control byte in it (%00, %0D%0A)
	 * is never part of a name and could end a header line it is copied
	 * into. */
	if (conn->request.len == 0 || conn->request.buf[0] != '/' || has_control_bytes(&conn->request)) {
		conn->error_code = http_bad_request;
		return ret_error;
	}

	ret = normalise_path(conn);
	if (ret != ret_ok) {
		conn->error_code = http_bad_request;
		return ret_error;
	}

	ret = get_host(conn);
	if (ret != ret_ok)
		return ret;

	if (conn->vserver != NULL && conn->vserver->userdir.len > 0 && vantorel_connection_is_userdir(conn)) {
		ret = parse_userdir(conn);
		if (ret != ret_ok)
			return ret;
	}

	if (conn->server != NULL && conn->server->tls_enabled && asks_tls_upgrade(conn)) {
		conn->phase = phase_switching_headers;
		return ret_eagain;
	}

	conn->error_code = http_ok;
	return ret_ok;
}

} // namespace

/* ------------------------------------------------------------ life cycle */

ret_t vantorel_connection_new(vantorel_connection_t **conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	vantorel_connection_t *n = static_cast<vantorel_connection_t *>(calloc(1, sizeof(vantorel_connection_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_list_init(&n->list_node);
	n->phase         = phase_reading_header;
	n->error_code    = http_ok;
	n->auth_type     = http_auth_nothing;
	n->req_auth_type = http_auth_nothing;
	n->upgrade       = http_upgrade_nothing;
	n->options       = connopt_log_pending;
	n->timeout       = -1;
	n->polling_fd    = -1;
	n->polling_mode  = socket_closed;
	n->expiration    = vantorel_expiration_none;
	n->timeout_index = -1;

	for_each_buffer(n, [](vantorel_buffer_t *b) { vantorel_buffer_init(b); });
	vantorel_socket_init(&n->socket);
	vantorel_header_init(&n->header, header_type_request);
	n->header.input_buffer = &n->incoming_header;
	vantorel_post_init(&n->post);
	reset_body(&n->body);

	*conn = n;
	return ret_ok;
}

ret_t vantorel_connection_free(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	vantorel_header_mrproper(&conn->header);
	if (conn->socket.socket >= 0)
		vantorel_socket_close(&conn->socket);
	vantorel_socket_mrproper(&conn->socket);

	if (conn->handler != NULL)
		vantorel_handler_free(conn->handler);
	if (conn->encoder != NULL)
		vantorel_encoder_free(conn->encoder);
	if (conn->validator != NULL)
		vantorel_validator_free(conn->validator);
	if (conn->arguments != NULL)
		vantorel_avl_free(conn->arguments, free_argument);
	if (conn->io_entry_ref != NULL)
		vantorel_iocache_entry_unref(&conn->io_entry_ref);
	if (conn->polling_fd >= 0)
		vantorel_fd_close(conn->polling_fd);

	vantorel_post_mrproper(&conn->post);
	for_each_buffer(conn, [](vantorel_buffer_t *b) { vantorel_buffer_mrproper(b); });
	free(conn);
	return ret_ok;
}

ret_t vantorel_connection_clean(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	if (conn->io_entry_ref != NULL)
		vantorel_iocache_entry_unref(&conn->io_entry_ref);
	conn->io_entry_ref = NULL;
	conn->response_headers = NULL;

	if (conn->options & connopt_corked) {
		vantorel_connection_set_cork(conn, false);
		conn->options &= ~cuint_t(connopt_corked);
	}

	conn->timeout              = -1;
	conn->phase                = phase_reading_header;
	conn->auth_type            = http_auth_nothing;
	conn->req_auth_type        = http_auth_nothing;
	conn->upgrade              = http_upgrade_nothing;
	conn->options              = connopt_log_pending;
	conn->error_code           = http_ok;
	conn->range_start          = 0;
	conn->range_end            = 0;
	conn->logger_ref           = NULL;
	conn->realm_ref            = NULL;
	conn->mmaped               = NULL;
	conn->mmaped_len           = 0;
	conn->rx                   = 0;
	conn->rx_partial           = 0;
	conn->tx                   = 0;
	conn->tx_partial           = 0;
	conn->traffic_next         = 0;
	conn->polling_multiple     = false;
	conn->polling_mode         = socket_closed;
	conn->expiration           = vantorel_expiration_none;
	conn->expiration_time      = 0;
	conn->chunked_encoding     = false;
	conn->chunked_sent         = 0;
	conn->chunked_last_package = false;
	conn->respins              = 0;
	conn->regex_ovecsize       = 0;
	conn->allowed_methods      = 0;
	conn->answer_options       = false;

	if (conn->handler != NULL) {
		vantorel_handler_free(conn->handler);
		conn->handler = NULL;
	}
	if (conn->encoder != NULL) {
		vantorel_encoder_free(conn->encoder);
		conn->encoder = NULL;
	}
	if (conn->polling_fd >= 0) {
		vantorel_fd_close(conn->polling_fd);
		conn->polling_fd = -1;
	}

	release_post(&conn->post);
	vantorel_buffer_mrproper(&conn->encoder_buffer);
	for_each_request_buffer(conn, [](vantorel_buffer_t *b) { vantorel_buffer_clean(b); });

	if (conn->validator != NULL) {
		vantorel_validator_free(conn->validator);
		conn->validator = NULL;
	}
	if (conn->arguments != NULL) {
		vantorel_avl_free(conn->arguments, free_argument);
		conn->arguments = NULL;
	}

	/* What follows the head (and the body) is the next request, unless
	 * the body was not read to its end: its rest is no request at all. */
	cuint_t head_len = 0;
	vantorel_header_get_length(&conn->header, &head_len);
	bool body_unread = conn->body.framing != conn_body_none;
	vantorel_header_clean(&conn->header);
	vantorel_buffer_clean(&conn->buffer);
	vantorel_buffer_clean(&conn->header_buffer);
	reset_body(&conn->body);

	if (body_unread || head_len > conn->incoming_header.len) {
		vantorel_buffer_clean(&conn->incoming_header);
	} else if (head_len > 0) {
		size_t crlf = vantorel_buffer_cnt_spn(&conn->incoming_header, head_len, "\r\n");
		if (crlf <= 8)
			head_len += cuint_t(crlf);
		vantorel_buffer_move_to_begin(&conn->incoming_header, head_len);
	}

	for_each_buffer(conn, trim_buffer);
	return ret_ok;
}

ret_t vantorel_connection_clean_close(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	if (conn->socket.socket >= 0)
		vantorel_socket_close(&conn->socket);
	vantorel_socket_clean(&conn->socket);
	conn->keepalive = 0;
	vantorel_buffer_clean(&conn->incoming_header);
	return vantorel_connection_clean(conn);
}

ret_t vantorel_connection_clean_for_respin(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	conn->respins++;
	if (conn->respins > VANTOREL_CONNECTION_RESPINS_MAX) {
		conn->error_code = http_internal_error;
		return ret_error;
	}

	if (vantorel_connection_use_webdir(conn)) {
		ret_t ret = vantorel_buffer_prepend(&conn->request, conn->web_directory.buf, conn->web_directory.len);
		if (ret != ret_ok)
			return ret;
		conn->options &= ~cuint_t(connopt_rule_docroot);
	}

	/* The new target is matched afresh: nothing of the previous match
	 * (its root, realm, schemes or credentials) may carry over to it. */
	vantorel_buffer_clean(&conn->web_directory);
	vantorel_buffer_clean(&conn->local_directory);
	conn->options &= ~cuint_t(connopt_rule_docroot);
	conn->realm_ref     = NULL;
	conn->auth_type     = http_auth_nothing;
	conn->req_auth_type = http_auth_nothing;
	if (conn->validator != NULL) {
		vantorel_validator_free(conn->validator);
		conn->validator = NULL;
	}
	conn->chunked_encoding = false;
	return ret_ok;
}

ret_t vantorel_connection_lent_buffers(vantorel_connection_t *conn, vantorel_buffer_t **big, vantorel_buffer_t **small)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL && big != NULL && small != NULL, ret_error);

	big[0] = &conn->incoming_header;
	big[1] = &conn->header_buffer;
	big[2] = &conn->buffer;
	cuint_t n = 0;
	for_each_request_buffer(conn, [&](vantorel_buffer_t *b) { small[n++] = b; });
	static_assert(VANTOREL_CONNECTION_SMALL_BUFFERS == 12, "one slot per request buffer");
	return ret_ok;
}

ret_t vantorel_connection_release_idle(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	if (conn->body.staging.len == 0)
		vantorel_buffer_mrproper(&conn->body.staging);
	return ret_ok;
}

/* --------------------------------------------------------------- reading */

ret_t vantorel_connection_recv(vantorel_connection_t *conn, vantorel_buffer_t *buffer, size_t *len)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buffer != NULL && len != NULL, ret_error);

	ret_t ret = vantorel_socket_bufread(&conn->socket, buffer, VANTOREL_CONNECTION_READ_SIZE, len);
	switch (ret) {
	case ret_ok:
		vantorel_connection_rx_add(conn, *len);
		return ret_ok;
	case ret_eof:
	case ret_error:
	case ret_eagain:
		return ret;
	default:
		VANTOREL_RET_UNKNOWN(ret);
		return ret_error;
	}
}

ret_t vantorel_connection_reading_check(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	if (conn->incoming_header.len > VANTOREL_CONNECTION_HEADER_MAX) {
		/* A request line that alone fills the room is a target too long
		 * (414); otherwise the header fields are (431). */
		bool line_ended = memchr(conn->incoming_header.buf, '\n', VANTOREL_CONNECTION_HEADER_MAX) != NULL;
		conn->error_code = line_ended ? http_request_header_fields_too_large : http_request_uri_too_long;
		return ret_error;
	}
	return ret_ok;
}

ret_t vantorel_connection_get_request(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	ret_t ret = interpret_request(conn);

	/* A refused request whose body is still on the wire (or whose framing
	 * could not be read) leaves nothing that could be taken for the next
	 * request: the connection ends with the answer. */
	if (ret == ret_error && (conn->body.framing != conn_body_none || is_error_status(conn->error_code)))
		conn->keepalive = 0;
	return ret;
}

int vantorel_connection_has_pending_body(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, 0);
	return conn->body.framing != conn_body_none;
}

namespace {

ret_t send_continue(vantorel_connection_t *conn)
{
	vantorel_connection_body_t *body = &conn->body;
	const cuint_t total = sizeof(continue_answer) - 1;

	while (body->continue_sent < total) {
		size_t written = 0;
		ret_t  ret = vantorel_socket_write(&conn->socket, continue_answer + body->continue_sent,
		                                   int(total - body->continue_sent), &written);
		if (ret != ret_ok)
			return ret;
		body->continue_sent += cuint_t(written);
		vantorel_connection_tx_add(conn, written);
	}
	body->expect_continue = false;
	return ret_ok;
}

ret_t read_length_body(vantorel_connection_t *conn)
{
	vantorel_post_t *post = &conn->post;
	size_t owed = size_t(post->size - post->received);
	size_t want = owed < VANTOREL_CONNECTION_READ_SIZE ? owed : VANTOREL_CONNECTION_READ_SIZE;

	/* A body kept in memory gets its whole room once. */
	if (post->type == post_in_memory) {
		ret_t ret = vantorel_buffer_ensure_size(&post->info, size_t(post->size) + 2);
		if (ret != ret_ok)
			return ret;
	}

	size_t got = 0;
	ret_t  ret = vantorel_socket_bufread(&conn->socket, &post->info, want, &got);
	if (ret != ret_ok && ret != ret_eof && ret != ret_eagain && ret != ret_error) {
		VANTOREL_RET_UNKNOWN(ret);
		return ret_error;
	}
	if (got > 0) {
		vantorel_connection_rx_add(conn, got);
		ret_t committed = vantorel_post_commit_buf(post, got);
		if (committed != ret_ok)
			return committed;
	}
	if (vantorel_post_got_all(post)) {
		conn->body.framing = conn_body_none;
		return ret_ok;
	}
	return ret == ret_ok ? ret_eagain : ret;
}

ret_t read_chunked_body(vantorel_connection_t *conn)
{
	size_t got = 0;
	ret_t  ret = vantorel_connection_recv(conn, &conn->incoming_header, &got);
	if (ret != ret_ok)
		return ret;
	return decode_chunked(conn);
}

} // namespace

ret_t vantorel_connection_read_post(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	if (conn->body.expect_continue) {
		ret_t ret = send_continue(conn);
		if (ret != ret_ok)
			return ret;
	}

	ret_t ret;
	switch (conn->body.framing) {
	case conn_body_none:
		return ret_ok;
	case conn_body_length:
		ret = read_length_body(conn);
		break;
	case conn_body_chunked:
		ret = read_chunked_body(conn);
		break;
	default:
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}

	/* A body that cannot be taken is not read on: its rest must not be
	 * read as a request. */
	if (ret == ret_error && is_error_status(conn->error_code))
		conn->keepalive = 0;
	return ret;
}

/* ------------------------------------------------------------ the rest */

ret_t vantorel_connection_parse_args(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn->arguments == NULL, ret_error);

	ret_t ret = vantorel_avl_new(&conn->arguments);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_parse_query_string(&conn->query_string, conn->arguments);
	return ret < ret_ok ? ret : ret_ok;
}

ret_t vantorel_connection_set_redirect(vantorel_connection_t *conn, vantorel_buffer_t *address)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(address != NULL, ret_error);

	vantorel_buffer_t *out = &conn->redirect;
	vantorel_buffer_clean(out);
	ret_t ret = vantorel_buffer_ensure_addlen(out, (conn->web_directory.len + address->len + conn->userdir.len +
	                                                conn->host.len) * 3 + 20);
	if (ret != ret_ok)
		return ret;

	bool in_query = false;
	if (conn->host.len > 0) {
		ret = vantorel_buffer_add_va(out, "%s://", conn->socket.is_tls == TLS ? "https" : "http");
		if (ret == ret_ok)
			ret = add_location_encoded(out, conn->host.buf, conn->host.len, &in_query);
		if (ret == ret_ok && conn->server != NULL && conn->server->port != 80)
			ret = vantorel_buffer_add_va(out, ":%u", unsigned(conn->server->port));
	}
	if (ret == ret_ok && conn->userdir.len > 0) {
		ret = vantorel_buffer_add(out, "/~", 2);
		if (ret == ret_ok)
			ret = add_location_encoded(out, conn->userdir.buf, conn->userdir.len, &in_query);
	}
	if (ret == ret_ok && vantorel_connection_use_webdir(conn))
		ret = add_location_encoded(out, conn->web_directory.buf, conn->web_directory.len, &in_query);
	if (ret == ret_ok)
		ret = add_location_encoded(out, address->buf, address->len, &in_query);
	return ret;
}

int vantorel_connection_use_webdir(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, 0);
	return (conn->options & connopt_rule_docroot) && conn->web_directory.len > 0;
}

int vantorel_connection_is_userdir(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, 0);
	return conn->request.len > 3 && conn->request.buf[1] == '~';
}

ret_t vantorel_connection_set_cork(vantorel_connection_t *conn, vantorel_boolean_t enable)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	ret_t ret = vantorel_socket_set_cork(&conn->socket, enable);
	if (ret != ret_ok)
		return ret;
	if (enable)
		conn->options |= connopt_corked;
	else
		conn->options &= ~cuint_t(connopt_corked);
	return ret_ok;
}

void vantorel_connection_rx_add(vantorel_connection_t *conn, size_t n)
{
	conn->rx += uint32_t(n);
	conn->rx_partial += uint32_t(n);
	vantorel_stats_count_rx(n);
}

void vantorel_connection_tx_add(vantorel_connection_t *conn, size_t n)
{
	conn->tx += uint32_t(n);
	conn->tx_partial += uint32_t(n);
	vantorel_stats_count_tx(n);
}

ret_t vantorel_connection_update_vhost_traffic(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	if (conn->vserver != NULL) {
		vantorel_virtual_server_add_rx(conn->vserver, conn->rx_partial);
		vantorel_virtual_server_add_tx(conn->vserver, conn->tx_partial);
	}
	conn->rx_partial = 0;
	conn->tx_partial = 0;
	/* Folded on a steady clock: every 10 seconds while bytes move, and
	 * once more when the request ends. */
	conn->traffic_next = int32_t(vantorel_bogonow_now + 10);
	return ret_ok;
}

ret_t vantorel_connection_log_or_delay(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	vantorel_stats_count_answer(int(conn->error_code));
	if (conn->handler != NULL && (conn->handler->support & hsupport_length))
		conn->options &= ~cuint_t(connopt_log_pending);
	else
		conn->options |= connopt_log_pending;

	if (conn->logger_ref == NULL || (conn->options & connopt_log_pending))
		return ret_ok;
	if (is_error_status(conn->error_code))
		return vantorel_logger_write_error(conn->logger_ref, conn);
	return vantorel_logger_write_access(conn->logger_ref, conn);
}

ret_t vantorel_connection_log_delayed(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	if (conn->logger_ref == NULL || !(conn->options & connopt_log_pending))
		return ret_ok;
	conn->options &= ~cuint_t(connopt_log_pending);
	return vantorel_logger_write_access(conn->logger_ref, conn);
}
