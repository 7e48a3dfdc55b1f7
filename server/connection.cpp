/* The connection record (server/connection.h): its life cycle, reading
 * from the client and the interpretation of the request head; the
 * request body is server/connection_body.cpp's.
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
#include "server/connection_body_private.h"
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

using vantorel_connection_body::check_expectation;
using vantorel_connection_body::setup_body;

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
			VANTOREL_PRINT_AT("Couldn't get virtual server: '%s'\n", conn->host.buf);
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
		vantorel_virtual_server_t *vserver = VANTOREL_LIST_ENTRY(v, vantorel_virtual_server_t, list_node);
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
	/* Most of these the request never touched: an empty one is left as
	 * it is (with storage, its first byte is already the end). */
	for_each_request_buffer(conn, [](vantorel_buffer_t *b) {
		if (b->len != 0) {
			b->len    = 0;
			b->buf[0] = '\0';
		}
	});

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
	if (ret == ret_error && (conn->body.framing != conn_body_none || vantorel_http_code_is_failure(conn->error_code)))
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
	if (vantorel_http_code_is_failure(conn->error_code))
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
