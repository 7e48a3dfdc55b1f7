/* The thread's event loop (server/thread.h).
 *
 * How a step finds its work.  After the poller's wait, the descriptors it
 * reported ready are read from its ready list (with epoll, in proportion
 * to the ready ones) and mapped to their connections through a table
 * indexed by descriptor.  Connections that must run without a socket event
 * (a pipelined request left in `incoming_header`, a resumption, a wake-up
 * from outside) sit in a run queue.  Each connection takes at most one turn
 * per step; the step number in `turn_mark` says whether it has had it.
 *
 * How time-outs are kept.  Every connection with a time-out is in a binary
 * min-heap keyed by it; the connection's `timeout_index` is its place
 * there.  After each turn the heap is told of a changed time-out (a sift,
 * O(log n)), and a step closes the connections at the top of the heap
 * whose time-out has passed.  Idle connections are neither scanned nor
 * touched.
 *
 * Parked connections (waiting for a back-end descriptor) are few and each
 * has work in progress; the polling list is walked when it is not empty. */
#include "server/thread.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/bogotime.h"
#include "base/util.h"
#include "server/connection.h"
#include "server/connection_idle_private.h"
#include "server/connection_send.h"
#include "server/connection_setup.h"
#include "server/handler.h"
#include "server/rule_list.h"
#include "server/server.h"
#include "server/stats.h"
#include "server/thread_pool_private.h"
#include "server/thread_timeouts_private.h"
#include "server/virtual_server.h"

namespace {

constexpr size_t scratch_size = 4096;

/* Body pieces a connection may send in one turn. */
constexpr int pieces_per_turn = 4;

constexpr char full_server_answer[] =
	"HTTP/1.0 503 Service Unavailable\r\n\r\n"
	"<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
	"<html><head><title>503 Service Unavailable</title></head>"
	"<body><h1>503 Service Unavailable</h1><p>Server run out of resources.</p></body></html>";

/* Connection numbers, shared by every thread. */
uint32_t next_connection_id = 0;

/* Room for the input, the response head and one body piece (8193); for
 * a name or a path of the request.  The caps bound what the pool keeps
 * after a burst (2 MiB and 128 KiB) while covering the connections of a
 * busy thread that wait at the same moment. */
constexpr size_t big_block_size   = 8200;
constexpr size_t small_block_size = 128;
constexpr size_t big_blocks_max   = 256;
constexpr size_t small_blocks_max = 1024;

} // namespace

struct vantorel_thread_engine {
	std::vector<vantorel_connection_t *> by_fd;     /* socket -> active connection */
	vantorel_thread_timeouts::timeout_heap heap;    /* time-outs, earliest first */
	std::vector<vantorel_connection_t *> queue;     /* turns of this step */
	std::vector<vantorel_connection_t *> wake;      /* turns of the next step, whatever the poller says */
	std::vector<int>                     ready;     /* descriptors of the last wait */
	std::vector<int>                     listeners;
	bool                                 listeners_polled = false;
	bool                                 listeners_paused = false;  /* out of the poller while other processes accept */
	bool                                 accepted_nodelay = false;  /* accepted sockets inherit TCP_NODELAY */
	cuint_t                              step_number      = 0;
	/* The connection whose turn runs: its changes of mode reach the poller
	 * once, when the turn ends, so a request answered within one turn
	 * costs the poller nothing. */
	vantorel_connection_t               *in_turn          = NULL;
	vantorel_thread_pool::block_pool     big_pool;
	vantorel_thread_pool::block_pool     small_pool;
	vantorel_idle::resting_set           resting;   /* kept-alive connections without a record */
	/* Records busy at once, this second and the one before: the free
	 * ones kept for reuse cover them, so that connections that rest
	 * between requests do not free and allocate a record each time. */
	int                                  busy_peak        = 0;
	int                                  busy_peak_before = 0;
	time_t                               busy_second      = 0;
};

namespace {

using engine_t = vantorel_thread_engine;
using vantorel_thread_timeouts::heap_entry;
using vantorel_thread_timeouts::heap_remove;
using vantorel_thread_timeouts::heap_sync;
using vantorel_thread_pool::pool_lend;
using vantorel_thread_pool::pool_setup;
using vantorel_thread_pool::pool_take_back;

time_t now_of(vantorel_thread_t *thd)
{
	return thd->bogo_now;
}

int server_timeout(vantorel_thread_t *thd)
{
	return thd->server != NULL ? thd->server->timeout : 5;
}

/* A body has the time-out from the start of its reading, and one more
 * second for every `post_min_rate` bytes that came since: a client that
 * sends a byte now and then cannot hold the connection, however often it
 * sends one.  Without a rate, the time-out is all the body has. */
int32_t body_deadline(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	vantorel_connection_body_t *body = &conn->body;
	if (body->started == 0) {
		body->started     = cint_t(now_of(thd));
		body->rx_at_start = conn->rx;
	}
	int     rate  = thd->server != NULL ? thd->server->post_min_rate : 0;
	int64_t extra = rate > 0 ? int64_t(conn->rx - body->rx_at_start) / rate : 0;
	return int32_t(std::min<int64_t>(int64_t(body->started) + server_timeout(thd) + extra, INT32_MAX));
}

vantorel_connection_t *conn_of(vantorel_list_t *link)
{
	return VANTOREL_LIST_ENTRY(link, vantorel_connection_t, list_node);
}

/* ---------------------------------------------------------- descriptors */

bool table_set(engine_t *engine, int fd, vantorel_connection_t *conn)
{
	if (fd < 0)
		return false;
	try {
		if (size_t(fd) >= engine->by_fd.size())
			engine->by_fd.resize(std::max(size_t(fd) + 1, engine->by_fd.size() * 2), NULL);
	} catch (const std::bad_alloc &) {
		return false;
	}
	engine->by_fd[size_t(fd)] = conn;
	return true;
}

void table_clear(engine_t *engine, int fd, vantorel_connection_t *conn)
{
	if (fd >= 0 && size_t(fd) < engine->by_fd.size() && engine->by_fd[size_t(fd)] == conn)
		engine->by_fd[size_t(fd)] = NULL;
}

vantorel_connection_t *table_get(engine_t *engine, int fd)
{
	if (fd < 0 || size_t(fd) >= engine->by_fd.size())
		return NULL;
	return engine->by_fd[size_t(fd)];
}

/* ----------------------------------------------------------- the queue */

void queue_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	engine_t *engine = thd->engine;
	if (conn->turn_mark == engine->step_number)
		return;
	conn->turn_mark = engine->step_number;
	try {
		engine->queue.push_back(conn);
	} catch (const std::bad_alloc &) {
		conn->turn_mark = 0;
	}
}

void wake_next_step(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	try {
		thd->engine->wake.push_back(conn);
	} catch (const std::bad_alloc &) {
	}
}

/* ---------------------------------------------------------------- clock */

void update_bogo_now(vantorel_thread_t *thd)
{
	if (thd->bogo_now == vantorel_bogonow_now && thd->bogo_now_strgmt.len > 0)
		return;
	vantorel_bogotime_lock_read();
	thd->bogo_now       = vantorel_bogonow_now;
	thd->bogo_now_tmgmt = vantorel_bogonow_tmgmt;
	thd->bogo_now_tmloc = vantorel_bogonow_tmloc;
	vantorel_buffer_clean(&thd->bogo_now_strgmt);
	vantorel_buffer_add_buffer(&thd->bogo_now_strgmt, &vantorel_bogonow_strgmt);
	vantorel_bogotime_release();
}

/* ----------------------------------------------------- socket and modes */

void set_mode(vantorel_thread_t *thd, vantorel_connection_t *conn, vantorel_socket_status_t mode)
{
	if (conn->socket.status == mode)
		return;
	vantorel_socket_set_status(&conn->socket, mode);
	if (thd->engine->in_turn == conn)
		return;
	if (conn->socket.socket >= 0 && conn->polling_fd < 0)
		vantorel_fdpoll_set_mode(thd->fdpoll, conn->socket.socket, int(mode));
}

/* The end of a turn: the poller learns the mode the connection waits in,
 * if it is not the one it waited in before. */
void sync_mode(vantorel_thread_t *thd, vantorel_connection_t *conn, vantorel_socket_status_t watched)
{
	vantorel_socket_status_t mode = conn->socket.status;
	if (mode == watched || (mode != socket_reading && mode != socket_writing))
		return;
	if (conn->socket.socket >= 0 && conn->polling_fd < 0)
		vantorel_fdpoll_set_mode(thd->fdpoll, conn->socket.socket, int(mode));
}

/* ------------------------------------------------------------- closing */

int reuse_cap(vantorel_thread_t *thd)
{
	cint_t reuse_max = thd->server != NULL ? thd->server->conns_reuse_max : 20;
	if (reuse_max < 0)
		reuse_max = 20;
	return std::max({int(reuse_max), thd->engine->busy_peak, thd->engine->busy_peak_before});
}

void reuse_or_free(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	conn->keepalive = 0;
	if (thd->reuse_list_num < reuse_cap(thd)) {
		vantorel_list_add(&conn->list_node, &thd->reuse_list);
		thd->reuse_list_num++;
	} else {
		vantorel_connection_free(conn);
	}
}

void purge_connection(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	/* A record may be freed below: no wake-up may point at it.  The list
	 * holds only the connections woken since the last step. */
	std::vector<vantorel_connection_t *> &wake = thd->engine->wake;
	wake.erase(std::remove(wake.begin(), wake.end(), conn), wake.end());

	if (conn->phase == phase_lingering)
		vantorel_connection_linger_read(conn);
	vantorel_connection_log_delayed(conn);
	heap_remove(thd->engine->heap, conn);
	vantorel_connection_clean_close(conn);
	conn->timeout    = -1;
	conn->turn_mark  = 0;
	if (thd->conns_num > 0)
		thd->conns_num--;
	reuse_or_free(thd, conn);
}

void close_active(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	/* The close below unregisters the socket where the poller allows. */
	if (vantorel_fdpoll_forget(thd->fdpoll, conn->socket.socket) != ret_ok)
		VANTOREL_SHOULDNT_HAPPEN();
	table_clear(thd->engine, conn->socket.socket, conn);
	vantorel_list_del(&conn->list_node);
	thd->active_list_num--;
	purge_connection(thd, conn);
}

/* How many parked connections wait for `fd`. */
int waiters_of(vantorel_thread_t *thd, int fd)
{
	int count = 0;
	vantorel_list_t *i;
	vantorel_list_for_each(i, &thd->polling_list) {
		if (conn_of(i)->polling_fd == fd)
			count++;
	}
	return count;
}

void release_polling_fd(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	if (conn->polling_multiple && waiters_of(thd, conn->polling_fd) >= 2)
		return;
	if (vantorel_fdpoll_del(thd->fdpoll, conn->polling_fd) != ret_ok)
		VANTOREL_SHOULDNT_HAPPEN();
}

void close_polling(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	release_polling_fd(thd, conn);
	vantorel_list_del(&conn->list_node);
	thd->polling_list_num--;
	purge_connection(thd, conn);
}

ret_t reactivate(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	release_polling_fd(thd, conn);
	int mode = conn->socket.status == socket_closed ? socket_reading : int(conn->socket.status);
	if (vantorel_fdpoll_add(thd->fdpoll, conn->socket.socket, mode) != ret_ok)
		return ret_error;
	conn->polling_fd       = -1;
	conn->polling_multiple = false;
	conn->polling_mode     = socket_closed;
	conn->options |= connopt_resumed;
	vantorel_list_del(&conn->list_node);
	thd->polling_list_num--;
	vantorel_list_add_tail(&conn->list_node, &thd->active_list);
	thd->active_list_num++;
	table_set(thd->engine, conn->socket.socket, conn);
	return ret_ok;
}

/* ------------------------------------------------ resting connections */

/* A kept-alive connection with nothing to do rests in a small record
 * (server/connection_idle_private.h) and its record goes to the pool. */
void rest_if_idle(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	engine_t *engine = thd->engine;
	int       fd     = conn->socket.socket;
	if (!vantorel_idle::may_rest(conn) || !engine->resting.rest(conn))
		return;
	std::vector<vantorel_connection_t *> &wake = engine->wake;
	wake.erase(std::remove(wake.begin(), wake.end(), conn), wake.end());
	heap_remove(engine->heap, conn);
	table_clear(engine, fd, conn);
	vantorel_list_del(&conn->list_node);
	thd->active_list_num--;
	conn->timeout   = -1;
	conn->turn_mark = 0;
	reuse_or_free(thd, conn);
}

/* The resting connection takes a record again, active as it was; NULL
 * when no record can be had, and it is closed. */
vantorel_connection_t *wake_resting(vantorel_thread_t *thd, vantorel_idle::resting *r)
{
	engine_t              *engine = thd->engine;
	vantorel_connection_t *conn   = NULL;
	/* It keeps its number: the record it takes uses none up. */
	uint32_t next_id = next_connection_id;
	ret_t    taken   = vantorel_thread_get_new_connection(thd, &conn);
	next_connection_id = next_id;
	if (taken != ret_ok) {
		if (vantorel_fdpoll_forget(thd->fdpoll, r->fd) != ret_ok)
			VANTOREL_SHOULDNT_HAPPEN();
		engine->resting.close(r);
		if (thd->conns_num > 0)
			thd->conns_num--;
		return NULL;
	}
	engine->resting.wake(r, conn);
	vantorel_list_add_tail(&conn->list_node, &thd->active_list);
	thd->active_list_num++;
	if (!table_set(engine, conn->socket.socket, conn)) {
		close_active(thd, conn);
		return NULL;
	}
	heap_sync(engine->heap, conn);
	return conn;
}

/* ------------------------------------------------------- lent storage */

/* The connection has work: its per-request buffers get storage. */
void lend_storage(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	vantorel_buffer_t *big[VANTOREL_CONNECTION_BIG_BUFFERS];
	vantorel_buffer_t *small[VANTOREL_CONNECTION_SMALL_BUFFERS];
	vantorel_connection_lent_buffers(conn, big, small);
	for (vantorel_buffer_t *b : big)
		pool_lend(&thd->engine->big_pool, b);
	for (vantorel_buffer_t *b : small)
		pool_lend(&thd->engine->small_pool, b);
}

/* The connection waits idle: its empty per-request buffers give their
 * storage back. */
void take_storage_back(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	vantorel_buffer_t *big[VANTOREL_CONNECTION_BIG_BUFFERS];
	vantorel_buffer_t *small[VANTOREL_CONNECTION_SMALL_BUFFERS];
	vantorel_connection_lent_buffers(conn, big, small);
	for (vantorel_buffer_t *b : big)
		pool_take_back(&thd->engine->big_pool, b);
	for (vantorel_buffer_t *b : small)
		pool_take_back(&thd->engine->small_pool, b);
	vantorel_connection_release_idle(conn);
}

/* The answer is out and the connection lingers until the peer closes:
 * nothing of the request is needed any more (it is logged), neither its
 * handler nor its storage. */
void drop_storage_for_lingering(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	if (conn->handler != NULL) {
		vantorel_handler_free(conn->handler);
		conn->handler = NULL;
	}
	vantorel_buffer_t *big[VANTOREL_CONNECTION_BIG_BUFFERS];
	vantorel_buffer_t *small[VANTOREL_CONNECTION_SMALL_BUFFERS];
	vantorel_connection_lent_buffers(conn, big, small);
	for (vantorel_buffer_t *b : big)
		vantorel_buffer_clean(b);
	for (vantorel_buffer_t *b : small)
		vantorel_buffer_clean(b);
	take_storage_back(thd, conn);
}

/* ----------------------------------------------------- ending a request */

/* The request is done: the connection is kept for the next one, or
 * half-closed to end it. */
bool finish_request(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	vantorel_connection_update_vhost_traffic(conn);
	vantorel_connection_log_delayed(conn);

	if (conn->keepalive == 0) {
		if (vantorel_connection_may_close_at_once(conn)) {
			close_active(thd, conn);
			return false;
		}
		ret_t ret = vantorel_connection_shutdown_wr(conn);
		if (ret == ret_ok || ret == ret_eagain) {
			conn->phase = phase_lingering;
			drop_storage_for_lingering(thd, conn);
			set_mode(thd, conn, socket_reading);
			return true;
		}
		close_active(thd, conn);
		return false;
	}

	conn->keepalive--;
	if (conn->keepalive == 0)
		conn->keepalive_spent = true;
	/* The head travelled in `header_buffer`: the larger storage goes back
	 * to `buffer`, so that the next request finds both the size they had. */
	if (conn->header_buffer.size > conn->buffer.size)
		vantorel_buffer_swap_buffers(&conn->buffer, &conn->header_buffer);
	vantorel_connection_clean(conn);
	set_mode(thd, conn, socket_reading);
	conn->timeout = int32_t(now_of(thd) + server_timeout(thd));
	if (conn->incoming_header.len > 0) {
		thd->pending_conns_num++;
		wake_next_step(thd, conn);
	} else {
		take_storage_back(thd, conn);
	}
	return true;
}

/* The handler failed: the connection ends without more of the answer. */
bool end_after_failure(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	if (conn->keepalive == 0) {
		conn->phase = phase_lingering;
		close_active(thd, conn);
		return false;
	}
	ret_t ret = vantorel_connection_shutdown_wr(conn);
	if (ret == ret_ok || ret == ret_eagain) {
		conn->phase = phase_lingering;
		set_mode(thd, conn, socket_reading);
		return true;
	}
	close_active(thd, conn);
	return false;
}

/* ----------------------------------------------------------- the phases */

enum class next { go_on, wait, closed };

next close_it(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	close_active(thd, conn);
	return next::closed;
}

next unknown_and_close(vantorel_thread_t *thd, vantorel_connection_t *conn, ret_t ret)
{
	VANTOREL_RET_UNKNOWN(ret);
	return close_it(thd, conn);
}

next install_error_handler(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	if (conn->logger_ref == NULL && conn->vserver != NULL)
		conn->logger_ref = conn->vserver->logger;
	vantorel_connection_setup_error_handler(conn);
	set_mode(thd, conn, socket_writing);
	conn->phase = phase_init;
	/* The answer is written in this turn: the socket takes it at once. */
	return next::go_on;
}

/* Whether `incoming_header` holds a whole head, searching its last
 * `tail` bytes: on to processing it, wait for more, or close. */
next look_for_head(vantorel_thread_t *thd, vantorel_connection_t *conn, cuint_t tail)
{
	ret_t ret = vantorel_header_has_header(&conn->header, &conn->incoming_header, tail);
	switch (ret) {
	case ret_ok:
		conn->phase = phase_processing_header;
		return next::go_on;
	case ret_not_found:
		return next::wait;
	case ret_error:
		return close_it(thd, conn);
	default:
		return unknown_and_close(thd, conn, ret);
	}
}

next phase_reading_header_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	/* The storage is lent before the read; a read that finds nothing
	 * gives it back, so that an idle connection holds none. */
	lend_storage(thd, conn);
	if (conn->incoming_header.len > 0) {
		next found = look_for_head(thd, conn, cuint_t(conn->incoming_header.len));
		if (found != next::wait)
			return found;
	}

	size_t got = 0;
	ret_t  ret = vantorel_connection_recv(conn, &conn->incoming_header, &got);
	switch (ret) {
	case ret_ok:
		break;
	case ret_eagain:
		if (conn->incoming_header.len == 0)
			take_storage_back(thd, conn);
		return next::wait;
	case ret_eof:
	case ret_error:
		return close_it(thd, conn);
	default:
		return unknown_and_close(thd, conn, ret);
	}

	if (vantorel_connection_reading_check(conn) != ret_ok) {
		/* The 414 or 431 is answered as HTTP/1.1; the socket turns to writing so
		 * that the answer goes out before the connection closes. */
		conn->keepalive      = 0;
		conn->header.version = http_version_11;
		conn->phase          = phase_setup_connection;
		set_mode(thd, conn, socket_writing);
		return next::go_on;
	}

	return look_for_head(thd, conn, cuint_t(got + 4));
}

next phase_read_post_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	ret_t ret = vantorel_connection_read_post(conn);
	switch (ret) {
	case ret_ok:
		set_mode(thd, conn, socket_writing);
		conn->phase = phase_init;
		return next::go_on;
	case ret_eagain:
		set_mode(thd, conn, socket_reading);
		conn->phase = phase_read_post;
		return next::wait;
	case ret_eof:
		return close_it(thd, conn);
	case ret_error:
		if (vantorel_http_code_is_error(conn->error_code))
			return install_error_handler(thd, conn);
		return close_it(thd, conn);
	default:
		return unknown_and_close(thd, conn, ret);
	}
}

next phase_processing_header_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	ret_t ret = vantorel_connection_get_request(conn);
	switch (ret) {
	case ret_ok:
		/* A body is read once the request is known to be served: a refused
		 * one is answered at once, without "100 Continue". */
		conn->phase = phase_setup_connection;
		return next::go_on;
	case ret_eagain:
		set_mode(thd, conn, socket_writing);
		return next::wait;
	default:
		return install_error_handler(thd, conn);
	}
}

/* The checks and the set-up of the handler, encoder and range. */
ret_t setup_request(vantorel_connection_t *conn, vantorel_config_entry_t *entry)
{
	vantorel_virtual_server_t *vsrv = conn->vserver;
	bool userdir = vsrv->userdir.len > 0 && conn->userdir.len > 0;

	vantorel_config_entry_init(entry);
	if (vantorel_rule_list_match(userdir ? &vsrv->userdir_rules : &vsrv->rules, conn, entry) != ret_ok)
		return ret_error;
	conn->response_headers = entry->headers;

	if (conn->local_directory.len == 0) {
		if (userdir) {
			/* An unknown user is answered at once: an empty directory
			 * would mean the root of the file system. */
			if (vantorel_connection_build_local_directory_userdir(conn, vsrv, entry) != ret_ok)
				return ret_error;
		} else {
			vantorel_connection_build_local_directory(conn, vsrv, entry);
		}
	}

	if (vantorel_connection_check_http_method(conn, entry) != ret_ok ||
	    vantorel_connection_check_only_secure(conn, entry) != ret_ok ||
	    vantorel_connection_check_ip_validation(conn, entry) != ret_ok ||
	    vantorel_connection_check_authentication(conn, entry) != ret_ok)
		return ret_error;

	vantorel_connection_set_keepalive(conn);

	ret_t ret = vantorel_connection_create_handler(conn, entry);
	if (ret != ret_ok)
		return ret;

	vantorel_avl_t *encoders = conn->server != NULL ? &conn->server->encoders : NULL;
	if (vantorel_connection_create_encoder(conn, encoders, entry->encoders) != ret_ok)
		return ret_error;
	return vantorel_connection_parse_range(conn);
}

next phase_setup_connection_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	set_mode(thd, conn, socket_writing);
	conn->logger_ref    = conn->vserver != NULL ? conn->vserver->logger : NULL;
	conn->auth_stale    = false;
	conn->handler_ended = false;

	if (vantorel_http_code_is_error(conn->error_code) || conn->vserver == NULL)
		return install_error_handler(thd, conn);

	vantorel_config_entry_t entry;
	ret_t ret = setup_request(conn, &entry);
	if (ret == ret_eagain) {
		/* The handler pointed the request elsewhere: matched afresh at the
		 * next turn (the socket is writable, so that turn comes soon). */
		if (conn->handler != NULL) {
			vantorel_handler_free(conn->handler);
			conn->handler = NULL;
		}
		vantorel_connection_clean_for_respin(conn);
		return next::wait;
	}
	if (ret != ret_ok) {
		vantorel_connection_keepalive_for_error(conn);
		/* The body left unread is no request: the connection ends. */
		if (vantorel_connection_has_pending_body(conn))
			conn->keepalive = 0;
		return install_error_handler(thd, conn);
	}

	if (vantorel_connection_has_pending_body(conn)) {
		conn->phase = phase_read_post;
		return phase_read_post_turn(thd, conn);
	}
	conn->phase = phase_init;
	return next::go_on;
}

const char *handler_name(vantorel_connection_t *conn)
{
	if (conn->handler == NULL || conn->handler->module.info == NULL)
		return NULL;
	return conn->handler->module.info->name;
}

next phase_init_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	ret_t ret = vantorel_connection_open_request(conn);
	switch (ret) {
	case ret_eagain:
		return next::wait;
	case ret_ok:
		break;
	case ret_error:
		/* A handler failing without a status must not answer 200. */
		if (!vantorel_http_code_is_error(conn->error_code))
			conn->error_code = http_internal_error;
		break;
	default:
		if (handler_name(conn) != NULL)
			VANTOREL_PRINT_AT("Unknown ret %d from handler %s\n", int(ret), handler_name(conn));
		else
			VANTOREL_RET_UNKNOWN(ret);
		break;
	}

	if (conn->handler == NULL)
		return close_it(thd, conn);

	if (vantorel_http_code_is_error(conn->error_code)) {
		if (conn->handler->support & hsupport_error) {
			if (vantorel_connection_clean_error_headers(conn) != ret_ok)
				return close_it(thd, conn);
			conn->phase = phase_add_headers;
			return next::go_on;
		}
		if (vantorel_connection_setup_error_handler(conn) != ret_ok)
			return close_it(thd, conn);
		/* The error page follows in this turn. */
		return next::go_on;
	}
	conn->phase = phase_add_headers;
	return next::go_on;
}

/* The answer ends with its head: nothing of a body may follow.  A handler
 * that writes its own head is asked for it all the same. */
bool ends_with_head(vantorel_connection_t *conn)
{
	return vantorel_connection_answer_has_no_body(conn) && !(conn->handler->support & hsupport_skip_headers);
}

next phase_add_headers_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	ret_t ret = vantorel_connection_build_header(conn);
	switch (ret) {
	case ret_eagain:
		return next::wait;
	case ret_eof:
	case ret_error:
		conn->error_code = http_internal_error;
		return install_error_handler(thd, conn);
	case ret_ok:
		break;
	default:
		VANTOREL_RET_UNKNOWN(ret);
		break;
	}

	if (vantorel_http_code_is_error(conn->error_code) && !(conn->handler->support & hsupport_error)) {
		conn->phase = phase_setup_connection;
		return next::go_on;
	}
	if (ends_with_head(conn) || conn->mmaped == NULL || conn->encoder != NULL) {
		conn->mmaped     = conn->encoder != NULL ? conn->mmaped : NULL;
		conn->phase      = phase_send_headers;
	} else {
		conn->phase = phase_steping;
	}
	return next::go_on;
}

next phase_send_headers_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	if (ends_with_head(conn)) {
		ret_t ret = vantorel_connection_send_header(conn);
		switch (ret) {
		case ret_ok:
			vantorel_stats_count_answer(int(conn->error_code));
			return finish_request(thd, conn) ? next::wait : next::closed;
		case ret_eagain:
			return next::wait;
		case ret_eof:
		case ret_error:
			return close_it(thd, conn);
		default:
			VANTOREL_RET_UNKNOWN(ret);
			return close_it(thd, conn);
		}
	}

	/* The head leaves with the first piece of the body, in one write. */
	vantorel_buffer_clean(&conn->header_buffer);
	vantorel_buffer_swap_buffers(&conn->buffer, &conn->header_buffer);
	vantorel_connection_log_or_delay(conn);
	conn->phase = phase_steping;
	return next::go_on;
}

next phase_steping_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	if (conn->mmaped != NULL && conn->encoder == NULL) {
		ret_t ret = vantorel_connection_send_header_and_mmaped(conn);
		switch (ret) {
		case ret_eagain:
			return next::wait;
		case ret_error:
			return end_after_failure(thd, conn) ? next::wait : next::closed;
		case ret_ok:
			vantorel_connection_log_or_delay(conn);
			return finish_request(thd, conn) ? next::wait : next::closed;
		default:
			return close_it(thd, conn);
		}
	}

	/* A few pieces per turn while the socket takes them whole: fewer waits
	 * for a large body, and still a turn for every other connection. */
	for (int piece = 0; piece < pieces_per_turn; piece++) {
		/* A head still waiting in `header_buffer` goes with the next piece. */
		bool piece_pending = conn->buffer.len > 0 || (conn->chunked_encoding && conn->chunked_len.len > 0);
		if (!conn->handler_ended && !piece_pending) {
			ret_t ret = vantorel_connection_step(conn);
			switch (ret) {
			case ret_ok:
				break;
			case ret_eof:
			case ret_eof_have_data:
				conn->handler_ended = true;
				break;
			case ret_eagain:
			case ret_ok_and_sent:
				/* The head need not wait for the body, unless the handler
				 * parked the connection: it goes with the body then. */
				if (conn->header_buffer.len == 0 || conn->polling_fd >= 0)
					return next::wait;
				break;
			case ret_error:
				return end_after_failure(thd, conn) ? next::wait : next::closed;
			default:
				VANTOREL_RET_UNKNOWN(ret);
				return end_after_failure(thd, conn) ? next::wait : next::closed;
			}
		}

		if (vantorel_connection_has_pending_output(conn)) {
			ret_t ret = vantorel_connection_send(conn);
			switch (ret) {
			case ret_ok:
				break;
			case ret_eagain:
				return next::wait;
			default:
				return close_it(thd, conn);
			}
		}

		if (conn->handler_ended && !vantorel_connection_has_pending_output(conn))
			return finish_request(thd, conn) ? next::wait : next::closed;
		if (conn->polling_fd >= 0 || conn->phase != phase_steping)
			break;
	}
	return next::wait;
}

next phase_shutdown_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	ret_t ret = vantorel_connection_shutdown_wr(conn);
	if (ret != ret_ok && ret != ret_eagain)
		return close_it(thd, conn);
	conn->phase = phase_lingering;
	set_mode(thd, conn, socket_reading);
	return next::go_on;
}

next phase_lingering_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	ret_t ret = vantorel_connection_linger_read(conn);
	switch (ret) {
	case ret_ok:
	case ret_eagain:
		return next::wait;
	case ret_eof:
	case ret_error:
		return close_it(thd, conn);
	default:
		return unknown_and_close(thd, conn, ret);
	}
}

next phase_switching_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	ret_t ret = vantorel_connection_send_switching(conn);
	switch (ret) {
	case ret_ok:
		if (vantorel_virtual_server_start_tls(conn->vserver, &conn->socket) != ret_ok)
			return close_it(thd, conn);
		conn->phase = phase_tls_handshake;
		return next::go_on;
	case ret_eagain:
		return next::wait;
	case ret_eof:
	case ret_error:
		return close_it(thd, conn);
	default:
		return unknown_and_close(thd, conn, ret);
	}
}

next phase_tls_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	ret_t ret = vantorel_socket_init_tls(&conn->socket, conn->vserver);
	switch (ret) {
	case ret_ok:
		if (conn->error_code == http_switching_protocols) {
			conn->phase      = phase_setup_connection;
			conn->error_code = http_ok;
		} else {
			conn->phase = phase_reading_header;
		}
		return next::wait;
	case ret_eagain:
		return next::wait;
	case ret_error:
		return close_it(thd, conn);
	default:
		return unknown_and_close(thd, conn, ret);
	}
}

next run_phase(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	switch (conn->phase) {
	case phase_switching_headers: return phase_switching_turn(thd, conn);
	case phase_tls_handshake:     return phase_tls_turn(thd, conn);
	case phase_reading_header:    return phase_reading_header_turn(thd, conn);
	case phase_processing_header: return phase_processing_header_turn(thd, conn);
	case phase_read_post:         return phase_read_post_turn(thd, conn);
	case phase_setup_connection:  return phase_setup_connection_turn(thd, conn);
	case phase_init:              return phase_init_turn(thd, conn);
	case phase_add_headers:       return phase_add_headers_turn(thd, conn);
	case phase_send_headers:      return phase_send_headers_turn(thd, conn);
	case phase_steping:           return phase_steping_turn(thd, conn);
	case phase_shutdown:          return phase_shutdown_turn(thd, conn);
	case phase_lingering:         return phase_lingering_turn(thd, conn);
	default:
		VANTOREL_SHOULDNT_HAPPEN();
		return next::wait;
	}
}

/* One turn of an active connection. */
void take_turn(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	conn->options &= ~cuint_t(connopt_resumed);

	if (conn->timeout >= 0 && conn->timeout < now_of(thd)) {
		close_active(thd, conn);
		return;
	}

	if (conn->traffic_next < now_of(thd) && (conn->rx != 0 || conn->tx != 0))
		vantorel_connection_update_vhost_traffic(conn);

	/* A head arriving slowly gets no more time: the period since the
	 * accept is all it has, and a handshake shares it.  A lingering
	 * connection keeps its 3 seconds. */
	if (conn->phase == phase_read_post)
		conn->timeout = body_deadline(thd, conn);
	else if (conn->phase != phase_reading_header && conn->phase != phase_lingering && conn->phase != phase_tls_handshake)
		conn->timeout = int32_t(now_of(thd) + server_timeout(thd));

	vantorel_socket_status_t watched = conn->socket.status;
	thd->engine->in_turn = conn;
	next result;
	do {
		result = run_phase(thd, conn);
	} while (result == next::go_on);
	thd->engine->in_turn = NULL;

	if (result != next::closed && conn->phase == phase_read_post)
		conn->timeout = body_deadline(thd, conn);
	if (result != next::closed && conn->polling_fd < 0) {
		sync_mode(thd, conn, watched);
		heap_sync(thd->engine->heap, conn);
		/* Bytes the TLS session holds decrypted bring no poller event. */
		if (conn->socket.status == socket_reading && vantorel_socket_pending_read(&conn->socket) > 0) {
			thd->pending_read_num++;
			wake_next_step(thd, conn);
		} else {
			rest_if_idle(thd, conn);
		}
	}
}

/* --------------------------------------------------------- accepting */

bool is_tls_listener(vantorel_thread_t *thd, int listener)
{
	vantorel_server_t *srv = thd->server;
	if (srv == NULL || !srv->tls_enabled)
		return false;
	if (listener == srv->socket_tls.socket)
		return true;
	for (cuint_t i = 0; i < srv->listen_more_num; i++) {
		if (listener == srv->listen_more[i].socket_tls.socket)
			return true;
	}
	return false;
}

/* A connection of the TLS port begins with the handshake, with the
 * default site's context. */
bool start_tls_session(vantorel_connection_t *conn)
{
	if (vantorel_virtual_server_start_tls(conn->vserver, &conn->socket) != ret_ok)
		return false;
	conn->phase = phase_tls_handshake;
	return true;
}

bool accept_one(vantorel_thread_t *thd, int listener)
{
	int                 fd = -1;
	vantorel_sockaddr_t sa;
	ret_t               ret;
	do {
		ret = vantorel_socket_accept_fd(listener, &fd, &sa);
	} while (ret == ret_deny);
	if (ret != ret_ok)
		return false;

	vantorel_connection_t *conn = NULL;
	if (vantorel_thread_get_new_connection(thd, &conn) != ret_ok) {
		VANTOREL_PRINT_AT("ERROR: Trying to get a new connection object\n");
		vantorel_fd_close(fd);
		return false;
	}

	bool ok = true;
	if (vantorel_socket_set_sockaddr(&conn->socket, fd, &sa) != ret_ok) {
		VANTOREL_PRINT_AT("ERROR: Trying to set sockaddr\n");
		ok = false;
	} else if (is_tls_listener(thd, listener) && !start_tls_session(conn)) {
		ok = false;
	} else if (vantorel_thread_add_connection(thd, conn) != ret_ok) {
		ok = false;
	} else if (!thd->engine->accepted_nodelay) {
		/* Writes are whole pieces already gathered (head with body, chunk
		 * with its framing): none of them should wait for an ACK. */
		vantorel_socket_flush(&conn->socket);
	}
	if (!ok) {
		vantorel_fd_close(fd);
		conn->socket.socket = -1;
		reuse_or_free(thd, conn);
		return false;
	}

	thd->conns_num++;
	vantorel_stats_count_connection();
	return true;
}

bool should_accept_more(vantorel_thread_t *thd, bool accepted)
{
	vantorel_server_t *srv = thd->server;
	if (thd->conns_num >= thd->conns_max || (srv != NULL && (srv->wanna_reinit || srv->wanna_exit)))
		return false;
	if (!accepted) {
		thd->accept.continuous  = 0;
		thd->accept.recalculate = 10;
		return false;
	}
	/* Processes sharing the socket each take one connection per step: the
	 * first awake would otherwise take a whole burst, and a share of the
	 * load that its core must carry alone. */
	if (srv != NULL && srv->listener_shared)
		return false;
	thd->accept.continuous++;
	if (thd->accept.recalculate == 0) {
		thd->accept.continuous_max = thd->accept.continuous;
		return true;
	}
	if (thd->accept.continuous > thd->accept.continuous_max) {
		thd->accept.continuous_max = thd->accept.continuous;
		thd->accept.recalculate--;
		return false;
	}
	return true;
}

void accept_connections(vantorel_thread_t *thd, int listener)
{
	for (;;) {
		bool accepted = accept_one(thd, listener);
		if (!should_accept_more(thd, accepted))
			return;
	}
}

void answer_full_server(vantorel_thread_t *thd, int listener)
{
	vantorel_socket_t temporary;
	vantorel_socket_init(&temporary);
	ret_t ret;
	do {
		ret = vantorel_socket_accept(&temporary, listener);
	} while (ret == ret_deny);
	if (ret == ret_ok) {
		vantorel_buffer_t *text = &thd->tmp_buf1;
		vantorel_buffer_clean(text);
		size_t written = 0;
		if (vantorel_buffer_add(text, full_server_answer, sizeof(full_server_answer) - 1) == ret_ok)
			vantorel_socket_bufwrite(&temporary, text, &written);
		vantorel_socket_close(&temporary);
	}
	vantorel_socket_mrproper(&temporary);
}

/* A full server makes room by closing the kept-alive connection that has
 * been idle longest (the earliest time-out) before it turns anyone away.
 * The scan runs only when the server is full. */
bool close_idle_keepalive(vantorel_thread_t *thd)
{
	engine_t              *engine = thd->engine;
	vantorel_connection_t *oldest = NULL;
	for (const heap_entry &entry : engine->heap) {
		vantorel_connection_t *conn = entry.conn;
		bool kept_alive = conn->keepalive > 0 || conn->keepalive_spent;
		if (!kept_alive || conn->phase != phase_reading_header || conn->incoming_header.len > 0 ||
		    conn == engine->in_turn)
			continue;
		if (oldest == NULL || entry.key < oldest->timeout)
			oldest = conn;
	}
	vantorel_idle::resting *resting = engine->resting.earliest();
	if (resting != NULL && (oldest == NULL || resting->timeout < oldest->timeout)) {
		vantorel_connection_t *woken = wake_resting(thd, resting);
		if (woken != NULL)
			close_active(thd, woken);
		return true;
	}
	if (oldest == NULL)
		return false;
	close_active(thd, oldest);
	return true;
}

bool is_listener(engine_t *engine, int fd)
{
	return engine->listeners_polled &&
	       std::find(engine->listeners.begin(), engine->listeners.end(), fd) != engine->listeners.end();
}

/* The peak of busy records moves on once a second; the free records
 * beyond what the last two seconds needed at once are freed. */
void note_busy_records(vantorel_thread_t *thd)
{
	engine_t *engine = thd->engine;
	int       busy   = thd->active_list_num + thd->polling_list_num;
	if (engine->busy_second != now_of(thd)) {
		engine->busy_second      = now_of(thd);
		engine->busy_peak_before = engine->busy_peak;
		engine->busy_peak        = busy;
		int cap = reuse_cap(thd);
		while (thd->reuse_list_num > cap) {
			vantorel_list_t *oldest = thd->reuse_list.prev;
			vantorel_list_del(oldest);
			thd->reuse_list_num--;
			vantorel_connection_free(conn_of(oldest));
		}
	} else if (busy > engine->busy_peak) {
		engine->busy_peak = busy;
	}
}

/* ---------------------------------------------------------------- step */

void collect_ready(vantorel_thread_t *thd)
{
	engine_t *engine = thd->engine;
	engine->ready.clear();
	int cursor = 0, fd = -1;
	while (vantorel_fdpoll_next_ready(thd->fdpoll, &cursor, &fd)) {
		try {
			engine->ready.push_back(fd);
		} catch (const std::bad_alloc &) {
			return;
		}
	}
}

/* A handler parked on a back end that asked for it gets one turn when its
 * time-out passes, to answer it (a gateway time-out, say); the time-out
 * after that closes the connection as any other. */
bool resume_expired(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	if (conn->handler == NULL || !(conn->options & connopt_hears_expiry) || (conn->options & connopt_expired) ||
	    reactivate(thd, conn) != ret_ok)
		return false;
	conn->options |= connopt_expired;
	conn->timeout = int32_t(now_of(thd) + 1);
	heap_sync(thd->engine->heap, conn);
	wake_next_step(thd, conn);
	return true;
}

void expire(vantorel_thread_t *thd)
{
	engine_t *engine = thd->engine;
	while (!engine->heap.empty() && engine->heap.front().key < now_of(thd)) {
		vantorel_connection_t *conn = engine->heap.front().conn;
		heap_remove(engine->heap, conn);
		if (conn->polling_fd >= 0 && resume_expired(thd, conn))
			continue;
		if (conn->polling_fd >= 0)
			close_polling(thd, conn);
		else
			close_active(thd, conn);
	}
	vantorel_idle::resting *r;
	while ((r = engine->resting.earliest()) != NULL && r->timeout < now_of(thd)) {
		vantorel_connection_t *conn = wake_resting(thd, r);
		if (conn != NULL)
			close_active(thd, conn);
	}
}

void scan_polling(vantorel_thread_t *thd)
{
	vantorel_list_t *i, *tmp;
	vantorel_list_for_each_safe(i, tmp, &thd->polling_list) {
		vantorel_connection_t *conn = conn_of(i);
		bool resume = conn->buffer.len > 0 ||
		              vantorel_fdpoll_check(thd->fdpoll, conn->polling_fd, int(conn->polling_mode)) > 0;
		if (resume && reactivate(thd, conn) == ret_ok)
			queue_turn(thd, conn);
	}
}

} // namespace

/* ------------------------------------------------------------ interface */

ret_t vantorel_thread_new(vantorel_thread_t **thd, vantorel_server_t *server, vantorel_thread_type_t type,
                          vantorel_poll_type_t fdpoll_type, int system_fd_num, int fd_num, cuint_t conns_max,
                          cuint_t keepalive_max)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL, ret_error);

	vantorel_thread_t *n = static_cast<vantorel_thread_t *>(calloc(1, sizeof(vantorel_thread_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_list_init(&n->base);
	vantorel_list_init(&n->active_list);
	vantorel_list_init(&n->polling_list);
	vantorel_list_init(&n->reuse_list);
	n->server              = server;
	n->thread_type         = type;
	n->conns_max           = conns_max;
	n->conns_keepalive_max = keepalive_max;

	ret_t ret = fdpoll_type == vantorel_poll_UNSET ? vantorel_fdpoll_best_new(&n->fdpoll, system_fd_num, fd_num)
	                                               : vantorel_fdpoll_new(&n->fdpoll, fdpoll_type, system_fd_num, fd_num);
	if (ret != ret_ok) {
		free(n);
		return ret;
	}
	if (conns_max > cuint_t(fd_num)) {
		vantorel_fdpoll_free(n->fdpoll);
		free(n);
		return ret_error;
	}

	vantorel_buffer_init(&n->bogo_now_strgmt);
	vantorel_buffer_init(&n->tmp_buf1);
	vantorel_buffer_init(&n->tmp_buf2);
	n->engine = new (std::nothrow) vantorel_thread_engine;
	if (n->engine == NULL || !pool_setup(&n->engine->big_pool, big_block_size, big_blocks_max) ||
	    !pool_setup(&n->engine->small_pool, small_block_size, small_blocks_max) ||
	    vantorel_buffer_ensure_size(&n->tmp_buf1, scratch_size) != ret_ok ||
	    vantorel_buffer_ensure_size(&n->tmp_buf2, scratch_size) != ret_ok) {
		delete n->engine;
		vantorel_buffer_mrproper(&n->tmp_buf1);
		vantorel_buffer_mrproper(&n->tmp_buf2);
		vantorel_fdpoll_free(n->fdpoll);
		free(n);
		return ret_nomem;
	}

	/* Room for every connection the thread may hold, so that steady
	 * traffic never grows these. */
	try {
		size_t room = std::min<size_t>(conns_max, 65536);
		n->engine->heap.reserve(room);
		n->engine->queue.reserve(room);
		n->engine->wake.reserve(room);
		n->engine->ready.reserve(room + 4);
	} catch (const std::bad_alloc &) {
		/* they grow on demand */
	}

	if (type == thread_async)
		VANTOREL_SHOULDNT_HAPPEN();

	*thd = n;
	return ret_ok;
}

ret_t vantorel_thread_free(vantorel_thread_t *thd)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL, ret_error);

	vantorel_buffer_mrproper(&thd->bogo_now_strgmt);
	vantorel_buffer_mrproper(&thd->tmp_buf1);
	vantorel_buffer_mrproper(&thd->tmp_buf2);
	vantorel_fdpoll_free(thd->fdpoll);
	thd->fdpoll = NULL;

	vantorel_list_t *lists[] = {&thd->active_list, &thd->polling_list, &thd->reuse_list};
	for (vantorel_list_t *list : lists) {
		vantorel_list_t *i, *tmp;
		vantorel_list_for_each_safe(i, tmp, list) {
			vantorel_list_del(i);
			vantorel_connection_free(conn_of(i));
		}
	}

	while (thd->engine->resting.earliest() != NULL)
		thd->engine->resting.close(thd->engine->resting.earliest());

	if (thd->fastcgi_servers != NULL && thd->fastcgi_free_func != NULL)
		thd->fastcgi_free_func(thd->fastcgi_servers);
	delete thd->engine;
	free(thd);
	return ret_ok;
}

ret_t vantorel_thread_add_listener(vantorel_thread_t *thd, int fd)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL && fd >= 0, ret_error);

	/* The accept loop ends at the first attempt that finds nothing: it
	 * must never wait for a client. */
	ret_t ret = vantorel_fd_set_nonblocking(fd, true);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_fdpoll_add(thd->fdpoll, fd, socket_reading);
	if (ret != ret_ok)
		return ret;
	bool inherits = vantorel_socket_listener_set_nodelay(fd) == 1;
	thd->engine->accepted_nodelay = inherits && (thd->engine->listeners.empty() || thd->engine->accepted_nodelay);
	try {
		thd->engine->listeners.push_back(fd);
	} catch (const std::bad_alloc &) {
		vantorel_fdpoll_del(thd->fdpoll, fd);
		return ret_nomem;
	}
	thd->engine->listeners_polled = true;
	return ret_ok;
}

ret_t vantorel_thread_remove_listeners(vantorel_thread_t *thd)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL, ret_error);

	engine_t *engine = thd->engine;
	if (engine->listeners_polled) {
		for (int fd : engine->listeners)
			vantorel_fdpoll_del(thd->fdpoll, fd);
	}
	engine->listeners.clear();
	engine->listeners_polled = false;
	engine->listeners_paused = false;
	return ret_ok;
}

ret_t vantorel_thread_pause_listeners(vantorel_thread_t *thd, int paused)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL, ret_error);

	engine_t          *engine = thd->engine;
	vantorel_server_t *srv    = thd->server;
	if (paused) {
		if (!engine->listeners_polled)
			return ret_ok;
		for (int fd : engine->listeners)
			vantorel_fdpoll_del(thd->fdpoll, fd);
		engine->listeners_polled = false;
		engine->listeners_paused = true;
		return ret_ok;
	}
	/* A server that reloads or stops has let its listeners go for good. */
	if (!engine->listeners_paused || (srv != NULL && (srv->wanna_reinit || srv->wanna_exit)))
		return ret_ok;
	for (size_t i = 0; i < engine->listeners.size(); i++) {
		ret_t ret = vantorel_fdpoll_add(thd->fdpoll, engine->listeners[i], socket_reading);
		if (ret != ret_ok) {
			while (i-- > 0)
				vantorel_fdpoll_del(thd->fdpoll, engine->listeners[i]);
			return ret;
		}
	}
	engine->listeners_paused = false;
	engine->listeners_polled = true;
	return ret_ok;
}

ret_t vantorel_thread_step_SINGLE_THREAD(vantorel_thread_t *thd)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL, ret_error);

	engine_t          *engine = thd->engine;
	vantorel_server_t *srv    = thd->server;
	int wait = srv != NULL ? srv->fdwatch_msecs : 1000;

	vantorel_bogotime_try_update();

	/* A reload stops accepting only: the listening sockets leave the
	 * poller before they are closed, the open connections go on. */
	bool reloading = srv != NULL && srv->wanna_reinit;
	if (reloading && engine->listeners_polled)
		vantorel_thread_remove_listeners(thd);

	if (thd->pending_conns_num > 0 || !engine->wake.empty()) {
		thd->pending_conns_num = 0;
		wait = 0;
	}
	if (thd->pending_read_num > 0) {
		thd->pending_read_num = 0;
		wait = 0;
	}

	engine->ready.clear();
	if (vantorel_fdpoll_watch(thd->fdpoll, wait) > 0)
		collect_ready(thd);
	update_bogo_now(thd);

	if (++engine->step_number == 0)
		engine->step_number = 1;
	engine->queue.clear();

	for (int fd : engine->ready) {
		if (!is_listener(engine, fd) || reloading)
			continue;
		if (thd->conns_num < thd->conns_max || close_idle_keepalive(thd))
			accept_connections(thd, fd);
		else
			answer_full_server(thd, fd);
	}

	for (int fd : engine->ready) {
		if (is_listener(engine, fd))
			continue;
		vantorel_connection_t *conn = table_get(engine, fd);
		if (conn == NULL && engine->resting.on(fd) != NULL)
			conn = wake_resting(thd, engine->resting.on(fd));
		if (conn != NULL)
			queue_turn(thd, conn);
	}

	for (vantorel_connection_t *conn : engine->wake) {
		if (conn->polling_fd < 0 && table_get(engine, conn->socket.socket) == conn)
			queue_turn(thd, conn);
	}
	engine->wake.clear();
	note_busy_records(thd);

	if (thd->polling_list_num > 0)
		scan_polling(thd);

	for (size_t i = 0; i < engine->queue.size(); i++)
		take_turn(thd, engine->queue[i]);

	/* Last, so that no queued record is closed under the queue's feet. */
	expire(thd);
	return ret_ok;
}

ret_t vantorel_thread_get_new_connection(vantorel_thread_t *thd, vantorel_connection_t **conn)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL && conn != NULL, ret_error);

	vantorel_connection_t *n = NULL;
	if (!vantorel_list_empty(&thd->reuse_list)) {
		/* The record freed last is the one still in the cache. */
		vantorel_list_t *newest = thd->reuse_list.next;
		vantorel_list_del(newest);
		thd->reuse_list_num--;
		n = conn_of(newest);
	} else {
		ret_t ret = vantorel_connection_new(&n);
		if (ret != ret_ok)
			return ret;
	}

	n->id      = next_connection_id++;
	n->thread  = thd;
	n->server  = thd->server;
	n->vserver = NULL;
	if (thd->server != NULL && !vantorel_list_empty(&thd->server->vservers))
		n->vserver = VANTOREL_LIST_ENTRY(thd->server->vservers.prev, vantorel_virtual_server_t, list_node);
	n->timeout       = int32_t(now_of(thd) + server_timeout(thd));
	n->timeout_index = -1;
	n->turn_mark     = 0;
	n->handler_ended   = false;
	n->keepalive_spent = false;
	*conn = n;
	return ret_ok;
}

ret_t vantorel_thread_add_connection(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL && conn != NULL, ret_error);

	ret_t ret = vantorel_fdpoll_add(thd->fdpoll, conn->socket.socket, socket_reading);
	if (ret < ret_ok)
		return ret;
	if (!table_set(thd->engine, conn->socket.socket, conn)) {
		vantorel_fdpoll_del(thd->fdpoll, conn->socket.socket);
		return ret_nomem;
	}
	vantorel_socket_set_status(&conn->socket, socket_reading);
	vantorel_list_add_tail(&conn->list_node, &thd->active_list);
	thd->active_list_num++;
	heap_sync(thd->engine->heap, conn);

	/* Its request may be there already: a turn in this step. */
	queue_turn(thd, conn);
	return ret_ok;
}

ret_t vantorel_thread_deactive_to_polling(vantorel_thread_t *thd, vantorel_connection_t *conn, int fd, int rw,
                                          vantorel_boolean_t multiple)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL && conn != NULL, ret_error);

	bool add = !(multiple && waiters_of(thd, fd) > 0);
	if (vantorel_fdpoll_del(thd->fdpoll, conn->socket.socket) != ret_ok)
		VANTOREL_SHOULDNT_HAPPEN();
	table_clear(thd->engine, conn->socket.socket, conn);
	if (add && vantorel_fdpoll_add(thd->fdpoll, fd, rw) != ret_ok)
		return ret_error;

	conn->polling_fd       = fd;
	conn->polling_mode     = vantorel_socket_status_t(rw);
	conn->polling_multiple = multiple;
	vantorel_list_del(&conn->list_node);
	thd->active_list_num--;
	vantorel_list_add_tail(&conn->list_node, &thd->polling_list);
	thd->polling_list_num++;
	heap_sync(thd->engine->heap, conn);
	return ret_ok;
}

ret_t vantorel_thread_watch_also(vantorel_thread_t *thd, vantorel_connection_t *conn, int fd, int rw)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL && conn != NULL && fd >= 0, ret_error);

	engine_t *engine  = thd->engine;
	bool      watched = table_get(engine, fd) == conn;
	/* The poller is gone once the thread is released: nothing to stop. */
	if (rw == socket_closed) {
		if (watched && thd->fdpoll != NULL)
			vantorel_fdpoll_del(thd->fdpoll, fd);
		table_clear(engine, fd, conn);
		return ret_ok;
	}
	if (watched)
		return vantorel_fdpoll_set_mode(thd->fdpoll, fd, rw);
	if (!table_set(engine, fd, conn))
		return ret_nomem;
	if (vantorel_fdpoll_add(thd->fdpoll, fd, rw) != ret_ok) {
		table_clear(engine, fd, conn);
		return ret_error;
	}
	return ret_ok;
}

ret_t vantorel_thread_inject_active_connection(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL && conn != NULL, ret_error);

	if (vantorel_fdpoll_add(thd->fdpoll, conn->socket.socket, socket_writing) != ret_ok)
		return ret_error;
	table_set(thd->engine, conn->socket.socket, conn);
	vantorel_list_add_tail(&conn->list_node, &thd->active_list);
	thd->active_list_num++;
	heap_sync(thd->engine->heap, conn);
	return ret_ok;
}

ret_t vantorel_thread_retire_active_connection(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL && conn != NULL, ret_error);

	if (vantorel_fdpoll_del(thd->fdpoll, conn->socket.socket) != ret_ok)
		VANTOREL_SHOULDNT_HAPPEN();
	table_clear(thd->engine, conn->socket.socket, conn);
	heap_remove(thd->engine->heap, conn);
	vantorel_list_del(&conn->list_node);
	thd->active_list_num--;
	return ret_ok;
}

ret_t vantorel_thread_close_polling_connections(vantorel_thread_t *thd, int fd, cuint_t *num)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL, ret_error);

	cuint_t closed = 0;
	vantorel_list_t *i, *tmp;
	vantorel_list_for_each_safe(i, tmp, &thd->polling_list) {
		vantorel_connection_t *conn = conn_of(i);
		if (conn->polling_fd != fd)
			continue;
		close_polling(thd, conn);
		closed++;
	}
	if (num != NULL)
		*num = closed;
	return ret_ok;
}

ret_t vantorel_thread_wake_connection(vantorel_thread_t *thd, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL && conn != NULL, ret_error);
	wake_next_step(thd, conn);
	return ret_ok;
}

ret_t vantorel_thread_get_storage_counts(vantorel_thread_t *thd, cuint_t *created, cuint_t *waiting)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL && created != NULL && waiting != NULL, ret_error);

	const engine_t *engine = thd->engine;
	*created = engine->big_pool.created + engine->small_pool.created;
	*waiting = cuint_t(engine->big_pool.blocks.size() + engine->small_pool.blocks.size());
	return ret_ok;
}

vantorel_idle::resting_set *vantorel_idle::resting_of(vantorel_thread_t *thd)
{
	return thd->engine != NULL ? &thd->engine->resting : NULL;
}

ret_t vantorel_thread_wake_resting(vantorel_thread_t *thd, uint32_t id)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL, ret_error);
	vantorel_idle::resting *r = thd->engine != NULL ? thd->engine->resting.with_id(id) : NULL;
	if (r == NULL)
		return ret_not_found;
	return wake_resting(thd, r) != NULL ? ret_ok : ret_error;
}

int vantorel_thread_connection_num(vantorel_thread_t *thd)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL, 0);
	return thd->active_list_num;
}

ret_t vantorel_thread_unlock(vantorel_thread_t *thd)
{
	(void)thd;
	return ret_ok;
}

ret_t vantorel_thread_wait_end(vantorel_thread_t *thd)
{
	(void)thd;
	return ret_ok;
}
