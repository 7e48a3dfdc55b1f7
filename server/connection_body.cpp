/* The request body (server/connection.h): its framing from the head
 * (Content-Length, or Transfer-Encoding: chunked), the chunked decoder,
 * and reading the rest of it from the client into the body store.
 *
 * Bytes of a body that arrived with the head are taken from
 * `incoming_header`; whatever follows the end of the body stays there as
 * the next request. */
#include "server/connection_body_private.h"

#include <cstring>
#include <strings.h>

#include "base/ascii_private.h"
#include "base/post.h"
#include "server/server.h"

namespace {

/* Longest chunk-size line (size and extensions) and longest trailer. */
constexpr cuint_t chunk_line_max    = 1024;
constexpr cuint_t chunk_trailer_max = 4096;

/* Largest body the store can hold: its lengths are 32-bit. */
constexpr cullong_t body_store_max = 0x7fffffffULL;

constexpr char continue_answer[] = "HTTP/1.1 100 Continue\r\n\r\n";

/* The methods that always carry a body, and so need its length. */
constexpr cuint_t methods_with_body = http_post | http_put | http_mkcol | http_search | http_propfind | http_proppatch;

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
			int digit = vantorel_ascii::hex_value(c);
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

} // namespace

namespace vantorel_connection_body {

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

} // namespace vantorel_connection_body

/* ------------------------------------------------------- reading the body */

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
	if (ret == ret_error && vantorel_http_code_is_failure(conn->error_code))
		conn->keepalive = 0;
	return ret;
}
