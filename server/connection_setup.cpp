/* The set-up of a request (server/connection_setup.h).
 *
 * Every check reads the parsed head in place: header values are taken by
 * offset and length from `incoming_header`, never copied or modified. */
#include "server/connection_setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/accept_encoding.h"
#include "base/access.h"
#include "base/iocache.h"
#include "base/util.h"
#include "server/encoder.h"
#include "server/handler.h"
#include "server/handler_error.h"
#include "server/nonce.h"
#include "server/rate_limit_private.h"
#include "server/server.h"
#include "server/thread.h"
#include "server/validator.h"
#include "server/virtual_server.h"


namespace {

/* Room made for the handler's header lines and for one body piece. */
constexpr size_t header_lines_room = 384;
constexpr size_t body_piece_room   = 8193;

/* Largest range bound: positions are 31-bit. */
constexpr long long range_bound_max = 0x7fffffffLL;

bool starts_with_nocase(const char *value, cuint_t len, const char *word)
{
	size_t word_len = strlen(word);
	return len >= word_len && strncasecmp(value, word, word_len) == 0;
}

ret_t refuse(vantorel_connection_t *conn, vantorel_http_t code)
{
	conn->error_code = code;
	return ret_error;
}

bool keeps_after_errors(const vantorel_connection_t *conn)
{
	return conn->server != NULL && conn->server->keepalive_on_error;
}

/* The error handler decides, when error answers may keep connections:
 * the count of requests left must not start over. */
ret_t unauthorized(vantorel_connection_t *conn)
{
	if (!keeps_after_errors(conn))
		conn->keepalive = 0;
	return refuse(conn, http_unauthorized);
}

ret_t validator_failure(vantorel_connection_t *conn)
{
	if (!keeps_after_errors(conn))
		conn->keepalive = 0;
	return refuse(conn, http_internal_error);
}

/* Statuses that say the request itself could not be read whole. */
bool request_unreadable(vantorel_http_t code)
{
	return (vantorel_http_code_class(code) & http_status_request_unread) != 0;
}

/* An error answer of known length keeps its connection for a redirection,
 * and with "keepalive_on_error" for any status but those that say the
 * request itself could not be read (what follows it on the connection
 * might be anything) and as long as nothing of a body is left unread. */
bool error_keeps_connection(const vantorel_connection_t *conn)
{
	if (conn->handler == NULL || !(conn->handler->support & hsupport_length))
		return false;
	vantorel_http_t code = conn->error_code;
	if (vantorel_http_code_class(code) & http_status_redirection)
		return true;
	if (!keeps_after_errors(conn) || conn->body.framing != conn_body_none)
		return false;
	return !request_unreadable(code);
}

/* Removes the first `n` bytes of the request path. */
void strip_request(vantorel_connection_t *conn, size_t n)
{
	if (n == 0)
		return;
	if (n >= conn->request.len)
		vantorel_buffer_clean(&conn->request);
	else
		vantorel_buffer_move_to_begin(&conn->request, cuint_t(n));
}

ret_t use_document_root(vantorel_connection_t *conn, vantorel_config_entry_t *entry)
{
	conn->options |= connopt_rule_docroot;
	ret_t ret = vantorel_buffer_add_buffer(&conn->local_directory, entry->document_root);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_buffer_add_buffer(&conn->request_original, &conn->request);
	if (ret != ret_ok)
		return ret;

	/* A web directory of "/" is no prefix to take away: taking it would
	 * leave a path without its leading "/", one that names a sibling of
	 * the document root once appended to it. */
	if (conn->web_directory.len > 1)
		strip_request(conn, conn->web_directory.len);
	if (conn->request.len > 1 && conn->request.buf[0] == '/' && conn->request.buf[1] == '/')
		strip_request(conn, 1);
	if (conn->request.len == 0 || conn->request.buf[0] != '/')
		return vantorel_buffer_prepend(&conn->request, "/", 1);
	return ret_ok;
}

bool has_document_root(vantorel_config_entry_t *entry)
{
	return entry->document_root != NULL && entry->document_root->len > 0;
}

/* --------------------------------------------------------- authentication */

struct exact_name {
	const vantorel_buffer_t *name;
	bool                     found;
};

ret_t compare_exactly(vantorel_buffer_t *key, void *value, void *param)
{
	(void)value;
	exact_name *wanted = static_cast<exact_name *>(param);
	if (key->len == wanted->name->len && memcmp(key->buf, wanted->name->buf, key->len) == 0) {
		wanted->found = true;
		return ret_eof; /* stops the walk */
	}
	return ret_ok;
}

bool user_is_allowed(vantorel_avl_t *users, const vantorel_buffer_t *user)
{
	if (user->len == 0)
		return false;
	exact_name wanted = {user, false};
	vantorel_avl_while(users, compare_exactly, &wanted, NULL, NULL);
	return wanted.found;
}

bool looks_like_our_nonce(const vantorel_buffer_t *nonce)
{
	if (nonce->len != 32)
		return false;
	for (size_t i = 0; i < nonce->len; i++) {
		char c = nonce->buf[i];
		if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
			return false;
	}
	return true;
}

/* The Digest fields that tie an answer to this server and this request:
 * a nonce we hold, a growing count, and the request target. */
ret_t check_digest_binding(vantorel_connection_t *conn)
{
	vantorel_validator_t   *validator = conn->validator;
	vantorel_nonce_table_t *nonces    = conn->server != NULL ? conn->server->nonces : NULL;

	if (nonces == NULL || vantorel_nonce_table_check(nonces, &validator->nonce) != ret_ok) {
		conn->auth_stale = looks_like_our_nonce(&validator->nonce);
		vantorel_buffer_clean(&validator->nonce); /* the challenge carries a fresh one */
		return unauthorized(conn);
	}

	char   *target = NULL;
	cuint_t target_len = 0;
	if (vantorel_header_get_request_w_args(&conn->header, &target, &target_len) != ret_ok ||
	    validator->uri.len != target_len || memcmp(validator->uri.buf, target, target_len) != 0)
		return unauthorized(conn);

	if (validator->qop.len > 0 && vantorel_nonce_table_use_count(nonces, &validator->nonce, &validator->nc) != ret_ok)
		return unauthorized(conn);
	return ret_ok;
}

/* ---------------------------------------------------------------- ranges */

/* Reads decimal digits of `text[*i..len)` into `*value`; false when there
 * are none or the value passes the largest bound. */
bool read_bound(const char *text, cuint_t len, cuint_t *i, long long *value)
{
	cuint_t start = *i;
	long long n = 0;
	while (*i < len && text[*i] >= '0' && text[*i] <= '9') {
		n = n * 10 + (text[*i] - '0');
		if (n > range_bound_max)
			return false;
		(*i)++;
	}
	*value = n;
	return *i > start;
}

ret_t bad_range(vantorel_connection_t *conn)
{
	return refuse(conn, http_range_not_satisfiable);
}

} // namespace

/* -------------------------------------------------------------- directory */

ret_t vantorel_connection_build_local_directory(vantorel_connection_t *conn, vantorel_virtual_server_t *vsrv,
                                                vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL && vsrv != NULL && entry != NULL, ret_error);

	if (has_document_root(entry))
		return use_document_root(conn, entry);
	return vantorel_buffer_add_buffer(&conn->local_directory, &vsrv->root);
}

ret_t vantorel_connection_build_local_directory_userdir(vantorel_connection_t *conn, vantorel_virtual_server_t *vsrv,
                                                        vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL && vsrv != NULL && entry != NULL, ret_error);

	if (has_document_root(entry))
		return use_document_root(conn, entry);

	if (conn->userdir.len == 0)
		return refuse(conn, http_not_found);
	ret_t ret = vantorel_user_home(conn->userdir.buf, &conn->local_directory);
	if (ret == ret_not_found)
		return refuse(conn, http_not_found);
	if (ret == ret_ok)
		ret = vantorel_buffer_add(&conn->local_directory, "/", 1);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(&conn->local_directory, &vsrv->userdir);
	return ret;
}

/* ----------------------------------------------------------------- checks */

ret_t vantorel_connection_check_http_method(vantorel_connection_t *conn, vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL && entry != NULL, ret_error);

	/* OPTIONS is answered by the engine for a handler that does not take
	 * it itself, once the target's other checks are passed. */
	conn->allowed_methods = cuint_t(entry->handler_methods) | http_options;
	if ((conn->allowed_methods & cuint_t(conn->header.method)) == 0)
		return refuse(conn, http_method_not_allowed);
	return ret_ok;
}

ret_t vantorel_connection_check_only_secure(vantorel_connection_t *conn, vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL && entry != NULL, ret_error);

	if (entry->only_secure && conn->socket.is_tls != TLS) {
		conn->upgrade = http_upgrade_tls10;
		return refuse(conn, http_upgrade_required);
	}
	return ret_ok;
}

ret_t vantorel_connection_check_ip_validation(vantorel_connection_t *conn, vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL && entry != NULL, ret_error);

	if (entry->access != NULL && vantorel_access_ip_match(entry->access, &conn->socket) != ret_ok)
		return refuse(conn, http_access_denied);
	return ret_ok;
}

ret_t vantorel_connection_check_authentication(vantorel_connection_t *conn, vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL && entry != NULL, ret_error);

	if (entry->validator_new_func == NULL)
		return ret_ok;

	char   *value = NULL;
	cuint_t len   = 0;
	if (vantorel_header_get_known(&conn->header, header_authorization, &value, &len) != ret_ok || value == NULL)
		return unauthorized(conn);

	if (conn->validator == NULL && entry->validator_new_func(&conn->validator, entry->validator_properties) != ret_ok) {
		conn->validator = NULL;
		return validator_failure(conn);
	}

	if (starts_with_nocase(value, len, "Basic ")) {
		if (!(entry->authentication & http_auth_basic))
			return unauthorized(conn);
		conn->req_auth_type = http_auth_basic;
		value += 6;
		len -= 6;
	} else if (starts_with_nocase(value, len, "Digest ")) {
		if (!(entry->authentication & http_auth_digest))
			return unauthorized(conn);
		conn->req_auth_type = http_auth_digest;
		value += 7;
		len -= 7;
	}

	cuint_t end = 0;
	while (end < len && value[end] != '\r' && value[end] != '\n')
		end++;

	switch (conn->req_auth_type) {
	case http_auth_basic:
		if (vantorel_validator_parse_basic(conn->validator, value, end) != ret_ok)
			return unauthorized(conn);
		break;
	case http_auth_digest:
		if (vantorel_validator_parse_digest(conn->validator, value, end) != ret_ok || conn->validator->nonce.len == 0)
			return unauthorized(conn);
		break;
	default: {
		static vantorel_rate_limit::limit_t limit;
		cuint_t held_back = 0;
		if (vantorel_rate_limit::allow(limit, &held_back)) {
			VANTOREL_PRINT_AT("Unknown authentication method\n");
			if (held_back > 0)
				VANTOREL_PRINT_AT("(and %u more times since the last report)\n", unsigned(held_back));
		}
		return unauthorized(conn);
	}
	}

	if (entry->users != NULL && !user_is_allowed(entry->users, &conn->validator->user))
		return unauthorized(conn);

	if (!(conn->validator->support & conn->req_auth_type))
		return validator_failure(conn);

	if (conn->req_auth_type == http_auth_digest && check_digest_binding(conn) != ret_ok)
		return ret_error;

	if (vantorel_validator_check(conn->validator, conn) != ret_ok)
		return unauthorized(conn);
	return ret_ok;
}

/* -------------------------------------------------------------- keep-alive */

void vantorel_connection_set_keepalive(vantorel_connection_t *conn)
{
	if (conn == NULL) {
		VANTOREL_PRINT_PRECONDITION("conn != NULL");
		return;
	}

	vantorel_server_t *srv = conn->server;
	vantorel_thread_t *thd = conn->thread;
	if (srv == NULL || !srv->keepalive || (thd != NULL && thd->conns_num >= thd->conns_keepalive_max) ||
	    (conn->vserver != NULL && !conn->vserver->keepalive)) {
		conn->keepalive = 0;
		return;
	}

	char   *value = NULL;
	cuint_t len   = 0;
	bool    has_value = vantorel_header_get_known(&conn->header, header_connection, &value, &len) == ret_ok && value != NULL;
	bool    allowed;
	if (conn->header.version == http_version_11)
		allowed = !(has_value && starts_with_nocase(value, len, "Close"));
	else
		allowed = has_value && starts_with_nocase(value, len, "Keep-Alive");

	if (!allowed) {
		conn->keepalive = 0;
		return;
	}
	/* `keepalive` counts the requests still allowed after this one; a
	 * connection serves at most `keepalive_max` requests in all. */
	if (conn->keepalive == 0 && !conn->keepalive_spent) {
		conn->keepalive = srv->keepalive_max > 0 ? srv->keepalive_max - 1 : 0;
		conn->keepalive_spent = conn->keepalive == 0;
	}
}

void vantorel_connection_keepalive_for_error(vantorel_connection_t *conn)
{
	if (conn != NULL && keeps_after_errors(conn))
		vantorel_connection_set_keepalive(conn);
}

int vantorel_connection_may_close_at_once(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, 0);
	/* The head stays in `incoming_header` until the connection is
	 * cleaned: only bytes beyond it are unread input. */
	cuint_t head_len = 0;
	if (vantorel_header_get_length(&conn->header, &head_len) != ret_ok || conn->incoming_header.len > head_len ||
	    conn->body.framing != conn_body_none || request_unreadable(conn->error_code))
		return 0;

	char   *value = NULL;
	cuint_t len   = 0;
	bool    has_value = vantorel_header_get_known(&conn->header, header_connection, &value, &len) == ret_ok &&
	                    value != NULL;
	if (conn->header.version == http_version_11)
		return has_value && starts_with_nocase(value, len, "Close");
	if (conn->header.version == http_version_10)
		return !(has_value && starts_with_nocase(value, len, "Keep-Alive"));
	return 0;
}

/* ------------------------------------------------------ handler, encoder */

ret_t vantorel_connection_create_handler(vantorel_connection_t *conn, vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL && entry != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(entry->handler_new_func != NULL, ret_error);

	/* The answer to OPTIONS is the Allow header: status 200 from the
	 * error handler, as the thread installs it on ret_error. */
	if (conn->header.method == http_options && !(entry->handler_methods & http_options)) {
		conn->answer_options = true;
		conn->error_code     = http_ok;
		return ret_error;
	}

	ret_t ret = entry->handler_new_func(&conn->handler, conn, entry->handler_properties);
	if (ret == ret_ok || ret == ret_eagain)
		return ret;
	if (conn->handler == NULL && conn->error_code == http_ok)
		conn->error_code = http_internal_error;
	return ret_error;
}

ret_t vantorel_connection_create_encoder(vantorel_connection_t *conn, vantorel_avl_t *encoders, vantorel_avl_t *accepted)
{
	(void)encoders;
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	size_t count = 0;
	conn->options &= ~cuint_t(connopt_may_encode);
	if (accepted == NULL || vantorel_avl_len(accepted, &count) != ret_ok || count == 0)
		return ret_ok;
	conn->options |= connopt_may_encode;
	if (conn->handler != NULL && (conn->handler->support & hsupport_skip_headers))
		return ret_ok; /* its output is the whole answer, head included */

	char   *value = NULL;
	cuint_t len   = 0;
	if (vantorel_header_get_known(&conn->header, header_accept_encoding, &value, &len) != ret_ok || value == NULL)
		return ret_ok;

	/* The coding the client values most among those the rule accepts;
	 * of equal ones the first it names.  "gzip;q=0" refuses gzip. */
	vantorel_buffer_t name = VANTOREL_BUF_INIT;
	void   *best         = NULL;
	int     best_quality = 0;
	cuint_t i   = 0;
	ret_t   ret = ret_ok;
	while (i < len && ret == ret_ok) {
		while (i < len && (value[i] == ' ' || value[i] == '\t'))
			i++;
		const char *comma = static_cast<const char *>(memchr(value + i, ',', len - i));
		cuint_t next = comma != NULL ? cuint_t(comma - value) : len;
		cuint_t end  = i;
		while (end < next && value[end] != ';' && value[end] != ' ' && value[end] != '\t')
			end++;

		vantorel_buffer_clean(&name);
		ret = vantorel_buffer_add(&name, value + i, end - i);
		void *constructor = NULL;
		if (ret == ret_ok && name.len > 0 && vantorel_avl_get(accepted, &name, &constructor) == ret_ok &&
		    constructor != NULL) {
			int quality = vantorel_accept_encoding_quality(value, len, name.buf);
			if (quality > best_quality) {
				best         = constructor;
				best_quality = quality;
			}
		}
		i = next + 1;
	}
	vantorel_buffer_mrproper(&name);
	if (ret != ret_ok)
		return ret_error;
	if (best == NULL)
		return ret_ok;

	vantorel_encoder_func_new_t make = reinterpret_cast<vantorel_encoder_func_new_t>(best);
	if (make(&conn->encoder) != ret_ok || vantorel_encoder_init(conn->encoder, conn) != ret_ok) {
		if (conn->encoder != NULL) {
			vantorel_encoder_free(conn->encoder);
			conn->encoder = NULL;
		}
		return ret_error;
	}
	vantorel_buffer_clean(&conn->encoder_buffer);
	return ret_ok;
}

/* ----------------------------------------------------------------- range */

ret_t vantorel_connection_parse_range(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	conn->range_start_given = false;
	conn->range_end_given   = false;
	if (conn->handler == NULL || !(conn->handler->support & hsupport_range))
		return ret_ok;

	char   *value = NULL;
	cuint_t len   = 0;
	if (vantorel_header_get_known(&conn->header, header_range, &value, &len) != ret_ok || value == NULL ||
	    len < 6 || strncmp(value, "bytes=", 6) != 0)
		return ret_ok;

	const char *text = value + 6;
	cuint_t     text_len = len - 6;
	cuint_t     i = 0;
	long long   start = 0, end = 0;

	if (i < text_len && text[i] != '-') {
		if (!read_bound(text, text_len, &i, &start))
			return bad_range(conn);
		conn->range_start_given = true;
	}
	if (i >= text_len || text[i] != '-')
		return bad_range(conn);
	i++;
	if (i < text_len && text[i] != ',' && text[i] != '\r' && text[i] != '\n') {
		if (!read_bound(text, text_len, &i, &end))
			return bad_range(conn);
		conn->range_end_given = true;
	}
	if (i < text_len && text[i] != ',' && text[i] != '\r' && text[i] != '\n' && text[i] != ' ')
		return bad_range(conn);

	/* "bytes=-" names nothing; "bytes=-0" is an empty suffix. */
	if (!conn->range_start_given && (!conn->range_end_given || end == 0))
		return bad_range(conn);
	if (conn->range_start_given && conn->range_end_given && start > end)
		return bad_range(conn);

	conn->range_start = int32_t(start);
	conn->range_end   = int32_t(end);
	return ret_ok;
}

/* ------------------------------------------------------------ opening */

ret_t vantorel_connection_open_request(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	ret_t ret = vantorel_buffer_ensure_size(&conn->header_buffer, header_lines_room);
	if (ret == ret_ok)
		ret = vantorel_buffer_ensure_size(&conn->buffer, body_piece_room);
	if (ret != ret_ok)
		return ret;
	return vantorel_handler_init(conn->handler);
}

ret_t vantorel_connection_setup_error_handler(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	/* An error answer with status 200 would be an empty success. */
	if (cint_t(conn->error_code) < 300 && !conn->answer_options)
		conn->error_code = http_internal_error;

	vantorel_config_entry_t *entry = conn->vserver != NULL ? conn->vserver->error_handler : NULL;

	if (conn->handler != NULL) {
		vantorel_handler_free(conn->handler);
		conn->handler = NULL;
	}
	/* Nothing the refused handler or its encoder prepared may reach the
	 * error page: no second Content-Length, no encoding of a plain page. */
	vantorel_buffer_clean(&conn->header_buffer);
	vantorel_buffer_clean(&conn->buffer);
	if (conn->encoder != NULL) {
		vantorel_encoder_free(conn->encoder);
		conn->encoder = NULL;
	}
	vantorel_buffer_clean(&conn->encoder_buffer);

	bool made = false;
	if (entry != NULL && entry->handler_new_func != NULL) {
		made = entry->handler_new_func(&conn->handler, conn, entry->handler_properties) == ret_ok && conn->handler != NULL;
		if (!made && conn->handler != NULL) {
			vantorel_handler_free(conn->handler);
			conn->handler = NULL;
		}
	}
	if (!made && vantorel_handler_error_new(&conn->handler, conn, NULL) != ret_ok)
		conn->handler = NULL;

	if (!error_keeps_connection(conn))
		conn->keepalive = 0;

	if (conn->io_entry_ref != NULL)
		vantorel_iocache_entry_unref(&conn->io_entry_ref);
	conn->io_entry_ref         = NULL;
	conn->mmaped               = NULL;
	conn->mmaped_len           = 0;
	conn->chunked_encoding     = false;
	conn->chunked_last_package = false;
	conn->chunked_sent         = 0;
	vantorel_buffer_clean(&conn->chunked_len);
	conn->handler_ended        = false;
	return conn->handler != NULL ? ret_ok : ret_error;
}
