/* Handler plug-in "mirror" (plugins/mirror/mirror.h).
 *
 * One exchange with a back end per request, in two halves driven by the
 * engine.  The handler's init passes the request on and waits for the
 * answer's head: choosing a source, connecting (a kept connection first),
 * writing the forwarded head and the body, reading until the answer's
 * head is whole.  Failing there is answered through the error handler
 * (502, 504).  Its step then relays: first the head for the client with
 * what arrived of the body, then one piece of the body per step, read
 * from the back end only once the previous piece has gone to the client.
 *
 * Whenever the back end is not ready, the client connection is parked on
 * the back-end socket; when the server's time-out passes while it waits
 * there, the engine gives it one more turn (connopt_expired), answered
 * with 504 before the answer's head and by ending the connection after. */
#include "plugins/mirror/mirror.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/bogotime.h"
#include "base/post.h"
#include "plugins/mirror/relay_private.h"
#include "server/connection.h"
#include "server/server.h"
#include "server/thread.h"

using namespace vantorel_mirror;

/* Bytes taken from a socket at a time, and the most body pieces written
 * to the back end in one turn (a fast back end must not hold the others
 * up for a whole upload). */
constexpr size_t piece_size      = 8192;
constexpr int    pieces_per_turn = 16;

/* An answer head larger than this is not an answer. */
constexpr size_t answer_head_max = 65536;

struct vantorel_mirror_exchange {
	vantorel_buffer_t request;       /* the forwarded head */
	vantorel_buffer_t answer;        /* the answer as read, until its head is whole */
	vantorel_buffer_t piece;         /* a body piece on its way, either way */
	cuint_t           piece_sent = 0;
	answer_head       head;
	chunk_decoder     chunks;
	cullong_t         left           = 0;       /* body bytes still owed (length framing) */
	bool              body_framed    = false;   /* the client announced a body */
	bool              upgrading      = false;
	bool              reused         = false;   /* the socket was kept from an earlier exchange */
	bool              fresh_only     = false;   /* a kept one failed: the next must be new */
	bool              answer_started = false;
	bool              head_relayed   = false;
	bool              strip_chunks   = false;
	bool              ended          = false;
	bool              spoiled        = false;   /* bytes beyond the answer: the back end is not kept */
	bool              just_sent      = false;   /* the request went out in this turn: no answer yet */
	bool              watching       = false;   /* the back end is watched beside the client (tunnel) */
	size_t            client_head_len = 0;      /* bytes of the client's head in its input */
	cuint_t           attempts       = 0;
	time_t            spawned        = 0;

	vantorel_mirror_exchange()
	{
		vantorel_buffer_init(&request);
		vantorel_buffer_init(&answer);
		vantorel_buffer_init(&piece);
	}
	~vantorel_mirror_exchange()
	{
		vantorel_buffer_mrproper(&request);
		vantorel_buffer_mrproper(&answer);
		vantorel_buffer_mrproper(&piece);
	}
};

namespace {

using mirror_t = vantorel_handler_mirror_t;
using props_t  = vantorel_handler_mirror_props_t;

vantorel_connection_t *conn_of(mirror_t *hdl)
{
	return HANDLER_CONN(hdl);
}

props_t *props_of(mirror_t *hdl)
{
	return VANTOREL_HANDLER_MIRROR_PROPS(hdl->base.module.props);
}

ret_t park(mirror_t *hdl, vantorel_socket_status_t mode)
{
	vantorel_connection_t *conn = conn_of(hdl);
	if (conn->thread == NULL ||
	    vantorel_thread_deactive_to_polling(conn->thread, conn, hdl->socket.socket, int(mode), false) != ret_ok)
		return ret_error;
	return ret_eagain;
}

ret_t fail(mirror_t *hdl, vantorel_http_t status)
{
	conn_of(hdl)->error_code = status;
	return ret_error;
}

void close_back_end(mirror_t *hdl)
{
	if (hdl->socket.socket >= 0)
		vantorel_socket_close(&hdl->socket);
}

/* The source failed this request: the balancer hears of it. */
void blame_source(mirror_t *hdl)
{
	props_t *props = props_of(hdl);
	if (hdl->src_ref != NULL && props != NULL && props->balancer != NULL)
		vantorel_balancer_report_failure(props->balancer, conn_of(hdl), hdl->src_ref);
}

/* A kept connection that failed before any byte of the answer may have
 * been closed by the back end just before our request: the request is
 * sent again on a new connection, when nothing of it can have been taken
 * twice (no body). */
bool may_retry_fresh(mirror_t *hdl)
{
	vantorel_mirror_exchange *ex = hdl->exchange;
	return ex->reused && !ex->body_framed && !ex->answer_started;
}

void retry_fresh(mirror_t *hdl)
{
	close_back_end(hdl);
	hdl->exchange->reused     = false;
	hdl->exchange->fresh_only = true;
	hdl->header_sent          = 0;
	hdl->phase                = hmirror_phase_connect;
}

/* ----------------------------------------------------- the request */

ret_t build_request(mirror_t *hdl)
{
	vantorel_mirror_exchange *ex   = hdl->exchange;
	vantorel_connection_t    *conn = conn_of(hdl);
	if (ex->request.len > 0)
		return ret_ok;

	char address[64] = "";
	vantorel_socket_ntop(&conn->socket, address, sizeof(address));

	const vantorel_buffer_t *in = &conn->incoming_header;
	request_facts facts;
	facts.head           = std::string_view(in->buf != NULL ? in->buf : "", in->len);
	facts.client_address = address;
	facts.default_host   = std::string_view(hdl->src_ref->original.buf != NULL ? hdl->src_ref->original.buf : "",
	                                        hdl->src_ref->original.len);
	facts.body_framed    = conn->header.header[header_content_length].info_len >= 0 || !vantorel_post_is_empty(&conn->post);
	facts.body_len       = 0;
	if (!vantorel_post_is_empty(&conn->post)) {
		cint_t len = 0;
		vantorel_post_get_len(&conn->post, &len);
		facts.body_len = cullong_t(len);
		hdl->post_len  = len;
		vantorel_post_walk_reset(&conn->post);
	}
	facts.allow_upgrade  = props_of(hdl)->allow_upgrade;
	facts.back_end_keeps = hdl->src_ref->keepalive > 0;

	/* The client's head ends at its blank line; what follows it in the
	 * buffer is the next request's. */
	size_t end = facts.head.find("\r\n\r\n");
	size_t lf  = facts.head.find("\n\n");
	if (end != std::string_view::npos && (lf == std::string_view::npos || end < lf)) {
		facts.head          = facts.head.substr(0, end + 2);
		ex->client_head_len = end + 4;
	} else if (lf != std::string_view::npos) {
		facts.head          = facts.head.substr(0, lf + 1);
		ex->client_head_len = lf + 2;
	}

	vantorel_http_t status = http_bad_request;
	bool upgrading = false;
	if (build_forwarded_head(facts, &ex->request, &upgrading, &status) != ret_ok) {
		vantorel_buffer_clean(&ex->request);
		return fail(hdl, status);
	}
	ex->body_framed = facts.body_framed;
	ex->upgrading   = upgrading;
	return ret_ok;
}

/* ----------------------------------------------------- connecting */

ret_t connect_source(mirror_t *hdl)
{
	vantorel_mirror_exchange *ex    = hdl->exchange;
	vantorel_connection_t    *conn  = conn_of(hdl);
	props_t                  *props = props_of(hdl);

	for (;;) {
		if (hdl->src_ref == NULL) {
			if (props == NULL || props->balancer == NULL ||
			    vantorel_balancer_dispatch(props->balancer, conn, &hdl->src_ref) != ret_ok || hdl->src_ref == NULL) {
				hdl->src_ref = NULL;
				return fail(hdl, http_bad_gateway);
			}
		}
		ret_t ret = build_request(hdl);
		if (ret != ret_ok)
			return ret;

		if (hdl->socket.socket < 0 && !ex->fresh_only && vantorel_source_take_idle(hdl->src_ref, &hdl->socket) == ret_ok) {
			ex->reused = true;
			return ret_ok;
		}

		if (hdl->src_ref->type == source_interpreter)
			ret = vantorel_source_interpreter_connect_polling(VANTOREL_SOURCE_INT(hdl->src_ref), &hdl->socket, conn,
			                                                  &ex->spawned);
		else
			ret = vantorel_source_connect_polling(hdl->src_ref, &hdl->socket, conn);
		if (ret == ret_ok || ret == ret_eagain)
			return ret;

		/* Refused or failed before anything was sent: another source may
		 * take the request, each at most once. */
		blame_source(hdl);
		close_back_end(hdl);
		cuint_t sources = props->balancer->sources_len;
		if (++ex->attempts >= sources)
			return fail(hdl, http_bad_gateway);
		hdl->src_ref   = NULL;
		ex->spawned    = 0;
		ex->fresh_only = false;
	}
}

/* ----------------------------------------------------- sending */

/* Writes what is left of `data` from `*sent`: ret_ok when all of it went,
 * ret_eagain when the socket is full, ret_error. */
ret_t write_from(mirror_t *hdl, const char *data, size_t len, cuint_t *sent)
{
	while (*sent < len) {
		size_t written = 0;
		size_t chunk   = len - *sent;
		ret_t  ret = vantorel_socket_write(&hdl->socket, data + *sent, int(chunk > 0x40000000 ? 0x40000000 : chunk),
		                                   &written);
		if (ret != ret_ok)
			return ret;
		*sent += cuint_t(written);
	}
	return ret_ok;
}

ret_t send_head(mirror_t *hdl)
{
	vantorel_mirror_exchange *ex   = hdl->exchange;
	cuint_t                   sent = cuint_t(hdl->header_sent);
	ret_t ret = write_from(hdl, ex->request.buf, ex->request.len, &sent);
	hdl->header_sent = cint_t(sent);
	switch (ret) {
	case ret_ok:
		hdl->phase = hmirror_phase_send_post;
		return ret_ok;
	case ret_eagain:
		return park(hdl, socket_writing);
	default:
		if (may_retry_fresh(hdl)) {
			retry_fresh(hdl);
			return ret_ok;
		}
		blame_source(hdl);
		return fail(hdl, http_bad_gateway);
	}
}

ret_t send_body(mirror_t *hdl)
{
	vantorel_mirror_exchange *ex   = hdl->exchange;
	vantorel_post_t          *post = &conn_of(hdl)->post;

	for (int n = 0; n < pieces_per_turn; n++) {
		if (ex->piece_sent >= ex->piece.len) {
			vantorel_buffer_clean(&ex->piece);
			ex->piece_sent = 0;
			if (hdl->post_len <= 0 || vantorel_post_walk_finished(post) == ret_ok) {
				vantorel_buffer_mrproper(&ex->piece);
				hdl->phase    = hmirror_phase_read_answer;
				ex->just_sent = true;
				return ret_ok;
			}
			ret_t ret = vantorel_post_walk_read(post, &ex->piece, cuint_t(piece_size));
			if (ret < ret_ok || ex->piece.len == 0)
				return fail(hdl, http_bad_gateway);
		}
		ret_t ret = write_from(hdl, ex->piece.buf, ex->piece.len, &ex->piece_sent);
		if (ret == ret_eagain)
			return park(hdl, socket_writing);
		if (ret != ret_ok) {
			blame_source(hdl);
			return fail(hdl, http_bad_gateway);
		}
	}
	/* Others get their turn; the client's socket brings this one back. */
	return ret_eagain;
}

/* ----------------------------------------------------- the answer's head */

void settle_framing(mirror_t *hdl)
{
	vantorel_mirror_exchange *ex   = hdl->exchange;
	vantorel_connection_t    *conn = conn_of(hdl);
	bool client_11 = conn->header.version == http_version_11;

	ex->left         = ex->head.length;
	ex->strip_chunks = ex->head.body == framing::chunked && !client_11;
	bool client_keeps = conn->keepalive > 0 && ex->head.body != framing::until_close && ex->head.body != framing::tunnel &&
	                    !ex->strip_chunks;
	if (!client_keeps)
		conn->keepalive = 0;
}

ret_t read_answer_head(mirror_t *hdl)
{
	vantorel_mirror_exchange *ex   = hdl->exchange;
	vantorel_connection_t    *conn = conn_of(hdl);
	bool head_request = conn->header.method == http_head;

	/* The back end has had no time to answer a request written just now:
	 * reading would only find nothing. */
	if (ex->just_sent) {
		ex->just_sent = false;
		return park(hdl, socket_reading);
	}

	for (;;) {
		if (ex->answer.len > 0) {
			ret_t parsed = parse_answer_head(std::string_view(ex->answer.buf, ex->answer.len), head_request,
			                                 ex->upgrading, &ex->head);
			if (parsed == ret_ok && ex->head.status < 200 && ex->head.body != framing::tunnel) {
				/* An interim answer: the client had its own from us. */
				vantorel_buffer_move_to_begin(&ex->answer, cuint_t(ex->head.head_len));
				ex->head = answer_head();
				continue;
			}
			if (parsed == ret_ok) {
				settle_framing(hdl);
				return ret_ok;
			}
			if (parsed == ret_error || ex->answer.len > answer_head_max) {
				VANTOREL_PRINT_AT("ERROR: Handler mirror: the back end '%s' sent no valid answer head\n",
				                  hdl->src_ref->original.buf);
				return fail(hdl, http_bad_gateway);
			}
		}

		size_t got = 0;
		ret_t  ret = vantorel_socket_bufread(&hdl->socket, &ex->answer, piece_size, &got);
		switch (ret) {
		case ret_ok:
			ex->answer_started = true;
			continue;
		case ret_eagain:
			return park(hdl, socket_reading);
		default:
			if (may_retry_fresh(hdl)) {
				retry_fresh(hdl);
				return ret_ok;
			}
			blame_source(hdl);
			return fail(hdl, http_bad_gateway);
		}
	}
}

/* ----------------------------------------------------- the body */

/* The back end's part is over: its connection is kept for the next
 * request when the answer ended exactly and it allows it. */
void end_exchange(mirror_t *hdl)
{
	vantorel_mirror_exchange *ex = hdl->exchange;
	ex->ended = true;
	if (hdl->socket.socket < 0)
		return;
	if (ex->head.back_end_keeps && !ex->spoiled && hdl->src_ref != NULL)
		vantorel_source_keep_idle(hdl->src_ref, &hdl->socket);
	else
		close_back_end(hdl);
}

/* Body bytes from the back end into `out`, as the framing allows: ret_ok,
 * or ret_error for a malformed chunked body. */
ret_t take_body(mirror_t *hdl, std::string_view data, vantorel_buffer_t *out)
{
	vantorel_mirror_exchange *ex = hdl->exchange;
	switch (ex->head.body) {
	case framing::none:
		ex->spoiled = ex->spoiled || !data.empty();
		end_exchange(hdl);
		return ret_ok;
	case framing::length: {
		size_t take = data.size() > ex->left ? size_t(ex->left) : data.size();
		if (take > 0 && vantorel_buffer_add(out, data.data(), take) != ret_ok)
			return ret_error;
		ex->left -= take;
		ex->spoiled = ex->spoiled || take < data.size();
		if (ex->left == 0)
			end_exchange(hdl);
		return ret_ok;
	}
	case framing::chunked: {
		long taken = feed_chunks(&ex->chunks, data, ex->strip_chunks, out);
		if (taken < 0) {
			VANTOREL_PRINT_AT("ERROR: Handler mirror: malformed chunked answer from '%s'\n",
			                  hdl->src_ref->original.buf);
			return ret_error;
		}
		ex->spoiled = ex->spoiled || size_t(taken) < data.size();
		if (ex->chunks.done)
			end_exchange(hdl);
		return ret_ok;
	}
	case framing::until_close:
	case framing::tunnel:
		return data.empty() || vantorel_buffer_add(out, data.data(), data.size()) == ret_ok ? ret_ok : ret_error;
	}
	return ret_error;
}

ret_t relay_head(mirror_t *hdl, vantorel_buffer_t *buffer)
{
	vantorel_mirror_exchange *ex   = hdl->exchange;
	vantorel_connection_t    *conn = conn_of(hdl);
	std::string_view          answer(ex->answer.buf, ex->answer.len);

	client_facts facts;
	facts.client_11      = conn->header.version == http_version_11;
	facts.keep_alive     = conn->keepalive > 0;
	facts.chunked        = ex->head.body == framing::chunked && !ex->strip_chunks;
	facts.keepalive_line = conn->server != NULL ? &conn->server->timeout_header : NULL;
	if (build_client_head(answer, ex->head, facts, buffer) != ret_ok)
		return ret_error;

	/* The access log shows the back end's status. */
	conn->error_code = vantorel_http_t(ex->head.status);
	ex->head_relayed = true;

	ret_t ret = take_body(hdl, answer.substr(ex->head.head_len), buffer);
	vantorel_buffer_mrproper(&ex->answer);
	if (ret == ret_ok && ex->head.body == framing::tunnel) {
		/* What the client sent after its head belongs to the tunnel. */
		const vantorel_buffer_t *in = &conn->incoming_header;
		vantorel_buffer_clean(&ex->piece);
		ex->piece_sent = 0;
		if (in->len > ex->client_head_len &&
		    vantorel_buffer_add(&ex->piece, in->buf + ex->client_head_len, in->len - ex->client_head_len) != ret_ok)
			return ret_error;
		vantorel_buffer_clean(&conn->incoming_header);
	}
	if (ret != ret_ok)
		return ret;
	return ex->ended ? ret_eof_have_data : ret_ok;
}

/* ------------------------------------------------------ the tunnel */

void watch_back_end(mirror_t *hdl, int mode)
{
	vantorel_mirror_exchange *ex   = hdl->exchange;
	vantorel_connection_t    *conn = conn_of(hdl);
	if (conn->thread == NULL || hdl->socket.socket < 0 || (mode == socket_closed && !ex->watching))
		return;
	ex->watching = vantorel_thread_watch_also(conn->thread, conn, hdl->socket.socket, mode) == ret_ok &&
	               mode != socket_closed;
}

/* After a 101, bytes go both ways as they come: the client's to the back
 * end (one piece at a time), the back end's to the client through the
 * engine.  Either side's end ends the tunnel. */
ret_t tunnel_step(mirror_t *hdl, vantorel_buffer_t *buffer)
{
	vantorel_mirror_exchange *ex   = hdl->exchange;
	vantorel_connection_t    *conn = conn_of(hdl);
	size_t got = 0;

	if (ex->piece_sent >= ex->piece.len) {
		vantorel_buffer_clean(&ex->piece);
		ex->piece_sent = 0;
		ret_t ret = vantorel_socket_bufread(&conn->socket, &ex->piece, piece_size, &got);
		if (ret == ret_eof || ret < ret_ok) {
			watch_back_end(hdl, socket_closed);
			end_exchange(hdl);
			return ret_eof;
		}
	}
	if (ex->piece_sent < ex->piece.len) {
		ret_t ret = write_from(hdl, ex->piece.buf, ex->piece.len, &ex->piece_sent);
		if (ret == ret_eagain) {
			/* The back end takes no more: nothing else moves until it does. */
			watch_back_end(hdl, socket_closed);
			return park(hdl, socket_writing);
		}
		if (ret != ret_ok) {
			watch_back_end(hdl, socket_closed);
			end_exchange(hdl);
			return ret_eof;
		}
	}

	ret_t ret = vantorel_socket_bufread(&hdl->socket, buffer, piece_size, &got);
	switch (ret) {
	case ret_ok:
		/* Not watched while the client takes this piece: a slow client
		 * must not make the back end's readiness wake us in vain.  The
		 * client's room for more brings the next turn. */
		watch_back_end(hdl, socket_closed);
		vantorel_socket_set_status(&conn->socket, socket_writing);
		return ret_ok;
	case ret_eagain:
		watch_back_end(hdl, socket_reading);
		vantorel_socket_set_status(&conn->socket, socket_reading);
		return ret_eagain;
	default:
		watch_back_end(hdl, socket_closed);
		end_exchange(hdl);
		return buffer->len > 0 ? ret_eof_have_data : ret_eof;
	}
}

ret_t relay_body(mirror_t *hdl, vantorel_buffer_t *buffer)
{
	if (hdl->exchange->head.body == framing::tunnel)
		return tunnel_step(hdl, buffer);

	vantorel_mirror_exchange *ex = hdl->exchange;
	size_t got = 0;
	ret_t  ret;

	if (ex->head.body == framing::chunked) {
		vantorel_buffer_clean(&ex->piece);
		ret = vantorel_socket_bufread(&hdl->socket, &ex->piece, piece_size, &got);
		if (ret == ret_ok && take_body(hdl, std::string_view(ex->piece.buf, ex->piece.len), buffer) != ret_ok)
			return ret_error;
	} else {
		size_t want = piece_size;
		if (ex->head.body == framing::length && ex->left < want)
			want = size_t(ex->left);
		ret = vantorel_socket_bufread(&hdl->socket, buffer, want, &got);
		if (ret == ret_ok && ex->head.body == framing::length) {
			ex->left -= got;
			if (ex->left == 0)
				end_exchange(hdl);
		}
	}

	switch (ret) {
	case ret_ok:
		return ex->ended ? ret_eof_have_data : ret_ok;
	case ret_eagain:
		return park(hdl, socket_reading);
	case ret_eof:
		if (ex->head.body == framing::until_close || ex->head.body == framing::tunnel) {
			end_exchange(hdl);
			return ret_eof;
		}
		VANTOREL_PRINT_AT("ERROR: Handler mirror: the back end '%s' closed in the middle of an answer\n",
		                  hdl->src_ref->original.buf);
		return ret_error;
	default:
		return ret_error;
	}
}

ret_t mirror_props_free(vantorel_module_props_t *props)
{
	return vantorel_handler_mirror_props_free(VANTOREL_HANDLER_MIRROR_PROPS(props));
}

bool key_is(vantorel_config_node_t *node, const char *name)
{
	return vantorel_buffer_case_cmp(&node->key, name, cuint_t(strlen(name))) == 0;
}

} // namespace

/* ---------------------------------------------------------- interface */

vantorel_plugin_info_handler_t vantorel_mirror_info = {
	{vantorel_handler, VANTOREL_PLUGIN_FUNC(vantorel_handler_mirror_new),
	 VANTOREL_PLUGIN_FUNC(vantorel_handler_mirror_configure), "mirror"},
	http_all_methods};

void vantorel_plugin_mirror_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_handler_mirror_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                        vantorel_module_props_t **_props)
{
	VANTOREL_RETURN_IF_FAIL(_props != NULL, ret_error);

	if (*_props == NULL) {
		props_t *n = static_cast<props_t *>(calloc(1, sizeof(props_t)));
		VANTOREL_RETURN_IF_NOMEM(n);
		vantorel_handler_props_init_base(&n->base, mirror_props_free);
		n->balancer      = NULL;
		n->allow_upgrade = false;
		*_props = VANTOREL_MODULE_PROPS(n);
	}
	props_t *props = VANTOREL_HANDLER_MIRROR_PROPS(*_props);

	if (conf != NULL) {
		vantorel_list_t *i;
		vantorel_list_for_each(i, &conf->child) {
			vantorel_config_node_t *child = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
			if (key_is(child, "balancer")) {
				if (props->balancer != NULL) {
					vantorel_balancer_free(props->balancer);
					props->balancer = NULL;
				}
				ret_t ret = vantorel_balancer_instance(&child->val, child, srv, &props->balancer);
				if (ret != ret_ok)
					return ret;
			} else if (key_is(child, "allow_upgrade")) {
				cint_t on = 0;
				vantorel_config_node_read_int(child, NULL, &on);
				props->allow_upgrade = on != 0;
			} else {
				fprintf(stderr, "ERROR: Handler mirror: Unknown key: '%s'\n", child->key.buf != NULL ? child->key.buf : "");
				return ret_deny;
			}
		}
	}

	if (props->balancer == NULL) {
		VANTOREL_PRINT_AT("ERROR: Mirror handler needs a balancer\n");
		return ret_error;
	}
	return ret_ok;
}

ret_t vantorel_handler_mirror_new(vantorel_handler_t **hdl, vantorel_connection_t *cnt, vantorel_module_props_t *props)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);

	mirror_t *n = static_cast<mirror_t *>(calloc(1, sizeof(mirror_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	n->exchange = new (std::nothrow) vantorel_mirror_exchange;
	if (n->exchange == NULL) {
		free(n);
		VANTOREL_RETURN_IF_NOMEM(NULL);
	}

	vantorel_handler_init_base(&n->base, cnt, VANTOREL_HANDLER_PROPS(props), &vantorel_mirror_info);
	n->base.module.init = reinterpret_cast<vantorel_module_func_init_t>(vantorel_handler_mirror_init);
	n->base.module.free = reinterpret_cast<vantorel_module_func_free_t>(vantorel_handler_mirror_free);
	n->base.step        = reinterpret_cast<vantorel_handler_func_step_t>(vantorel_handler_mirror_step);
	n->base.add_headers = reinterpret_cast<vantorel_handler_func_add_headers_t>(vantorel_handler_mirror_add_headers);
	n->base.support     = hsupport_skip_headers;

	n->src_ref     = NULL;
	n->phase       = hmirror_phase_connect;
	n->header_sent = 0;
	n->post_sent   = 0;
	n->post_len    = 0;
	vantorel_socket_init(&n->socket);

	/* A back end that does not answer in time is answered here (504), not
	 * dropped with the client connection. */
	if (cnt != NULL)
		cnt->options |= connopt_hears_expiry;

	*hdl = &n->base;
	return ret_ok;
}

ret_t vantorel_handler_mirror_init(vantorel_handler_mirror_t *hdl)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);
	vantorel_connection_t *conn = conn_of(hdl);

	if (conn->options & connopt_expired) {
		VANTOREL_PRINT_AT("ERROR: Handler mirror: the back end '%s' did not answer in time\n",
		                  hdl->src_ref != NULL ? hdl->src_ref->original.buf : "");
		blame_source(hdl);
		close_back_end(hdl);
		return fail(hdl, http_gateway_timeout);
	}

	for (;;) {
		ret_t ret;
		switch (hdl->phase) {
		case hmirror_phase_connect:
			ret = connect_source(hdl);
			if (ret != ret_ok)
				return ret;
			hdl->phase = hmirror_phase_send_headers;
			break;
		case hmirror_phase_send_headers:
			ret = send_head(hdl);
			if (ret != ret_ok)
				return ret;
			break;
		case hmirror_phase_send_post:
			ret = send_body(hdl);
			if (ret != ret_ok)
				return ret;
			break;
		case hmirror_phase_read_answer:
			ret = read_answer_head(hdl);
			if (ret != ret_ok || hdl->phase == hmirror_phase_connect)
				break;
			return ret_ok;
		default:
			VANTOREL_SHOULDNT_HAPPEN();
			return fail(hdl, http_internal_error);
		}
		if (ret != ret_ok)
			return ret;
	}
}

ret_t vantorel_handler_mirror_step(vantorel_handler_mirror_t *hdl, vantorel_buffer_t *buffer)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL && buffer != NULL, ret_error);
	vantorel_mirror_exchange *ex   = hdl->exchange;
	vantorel_connection_t    *conn = conn_of(hdl);

	if (conn->options & connopt_expired) {
		VANTOREL_PRINT_AT("ERROR: Handler mirror: the back end '%s' stopped in the middle of an answer\n",
		                  hdl->src_ref != NULL ? hdl->src_ref->original.buf : "");
		blame_source(hdl);
		return ret_error;
	}
	if (!ex->head_relayed)
		return relay_head(hdl, buffer);
	if (ex->ended)
		return ret_eof;
	return relay_body(hdl, buffer);
}

ret_t vantorel_handler_mirror_add_headers(vantorel_handler_mirror_t *hdl, vantorel_buffer_t *buffer)
{
	(void)hdl;
	(void)buffer;
	return ret_ok;
}

ret_t vantorel_handler_mirror_free(vantorel_handler_mirror_t *hdl)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);
	watch_back_end(hdl, socket_closed);
	close_back_end(hdl);
	vantorel_socket_mrproper(&hdl->socket);
	delete hdl->exchange;
	hdl->exchange = NULL;
	return ret_ok;
}

ret_t vantorel_handler_mirror_props_free(vantorel_handler_mirror_props_t *props)
{
	VANTOREL_RETURN_IF_FAIL(props != NULL, ret_error);
	if (props->balancer != NULL) {
		vantorel_balancer_free(props->balancer);
		props->balancer = NULL;
	}
	return vantorel_handler_props_free_base(&props->base);
}
