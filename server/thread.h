/* The thread: the event loop that carries every client connection through
 * its HTTP exchanges without ever blocking.
 *
 * A thread owns a descriptor poller and every connection it accepted.
 * One step waits on the poller, accepts new connections (or answers 503
 * when the server is full), resumes connections that were parked on a
 * back-end descriptor, closes connections whose time-out has passed and
 * gives each connection that has something to do one turn of its phase
 * machine (server/connection.h).
 *
 * A step costs in proportion to the connections that have work, not to
 * the connections open: the poller's ready list names the sockets that
 * moved, a queue holds the connections that must run without the poller
 * (pipelined input, resumption), and a heap ordered by time-out yields
 * the expired ones.  An idle connection costs nothing per step.
 *
 * This system runs one thread, driven by the server's step; nothing here
 * locks.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_THREAD_H
#define VANTOREL_THREAD_H

#include <time.h>

#include "base/common.h"
#include "base/avl.h"
#include "base/buffer.h"
#include "base/fdpoll.h"
#include "base/list.h"
#include "base/socket.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	thread_sync  = 0,
	thread_async = 1
} vantorel_thread_type_t;

typedef enum {
	thread_tls_normal = 0,
	thread_normal_tls = 1
} vantorel_thread_pref_t;

typedef struct vantorel_thread vantorel_thread_t;

/* The engine's own bookkeeping (thread.cpp). */
struct vantorel_thread_engine;

struct vantorel_thread {
	vantorel_list_t          base;            /* in the server's list of additional threads */
	vantorel_fdpoll_t       *fdpoll;          /* owned */
	vantorel_thread_type_t   thread_type;
	vantorel_thread_pref_t   thread_pref;

	time_t                   bogo_now;        /* the thread's copy of the cached clock */
	struct tm                bogo_now_tmgmt;
	struct tm                bogo_now_tmloc;
	vantorel_buffer_t        bogo_now_strgmt;

	vantorel_buffer_t        tmp_buf1;        /* scratch: nonces, linger reads, the 503 text */
	vantorel_buffer_t        tmp_buf2;

	vantorel_server_t       *server;          /* not owned */
	vantorel_boolean_t       exit;

	cuint_t                  conns_num;
	cuint_t                  conns_max;
	cuint_t                  conns_keepalive_max;

	int                      active_list_num;
	vantorel_list_t          active_list;
	int                      polling_list_num;
	vantorel_list_t          polling_list;
	vantorel_list_t          reuse_list;
	int                      reuse_list_num;

	int                      pending_conns_num;
	int                      pending_read_num;

	struct {
		int continuous;
		int continuous_max;
		int recalculate;
	} accept;

	vantorel_avl_t          *fastcgi_servers;
	void                   (*fastcgi_free_func) (void *);

	/* Beyond the documented record: the ready list, the time-out order and
	 * the run queue. */
	struct vantorel_thread_engine *engine;
};

#define VANTOREL_THREAD(x) ((vantorel_thread_t *)(x))

VANTOREL_EXPORT ret_t vantorel_thread_new  (vantorel_thread_t **thd, vantorel_server_t *server, vantorel_thread_type_t type,
                                            vantorel_poll_type_t fdpoll_type, int system_fd_num, int fd_num,
                                            cuint_t conns_max, cuint_t keepalive_max);
VANTOREL_EXPORT ret_t vantorel_thread_free (vantorel_thread_t *thd);

/* One step: wait, accept, resume, expire, and a turn for each connection
 * with work.  Always ret_ok. */
VANTOREL_EXPORT ret_t vantorel_thread_step_SINGLE_THREAD (vantorel_thread_t *thd);

/* Registers a listening socket (made non-blocking): the thread accepts on it.  The server
 * adds its sockets once, after creating the thread. */
VANTOREL_EXPORT ret_t vantorel_thread_add_listener     (vantorel_thread_t *thd, int fd);

/* Takes every listening socket out of the poller.  Called before the
 * listening sockets are closed (on a reload), so that the poller never
 * holds a closed descriptor; the open connections go on being served. */
VANTOREL_EXPORT ret_t vantorel_thread_remove_listeners (vantorel_thread_t *thd);

/* Takes the listening sockets out of the poller (`paused`), or puts them
 * back: a process that holds more than its share of the connections of a
 * socket shared with others leaves the next ones to them. */
VANTOREL_EXPORT ret_t vantorel_thread_pause_listeners  (vantorel_thread_t *thd, int paused);

VANTOREL_EXPORT ret_t vantorel_thread_get_new_connection (vantorel_thread_t *thd, vantorel_connection_t **conn);
VANTOREL_EXPORT ret_t vantorel_thread_add_connection     (vantorel_thread_t *thd, vantorel_connection_t *conn);

/* Parks an active connection until `fd` is ready for `rw` (socket_reading
 * or socket_writing); `multiple`: other connections may wait for the same
 * descriptor. */
VANTOREL_EXPORT ret_t vantorel_thread_deactive_to_polling (vantorel_thread_t *thd, vantorel_connection_t *conn,
                                                           int fd, int rw, vantorel_boolean_t multiple);

/* While a connection is active, also watches `fd` (a back-end socket its
 * handler relays from, say) for `rw`: the connection gets a turn when
 * either is ready.  socket_closed stops watching it; the handler stops
 * before it closes `fd`, and before it parks the connection on it. */
VANTOREL_EXPORT ret_t vantorel_thread_watch_also (vantorel_thread_t *thd, vantorel_connection_t *conn, int fd, int rw);

VANTOREL_EXPORT ret_t vantorel_thread_inject_active_connection (vantorel_thread_t *thd, vantorel_connection_t *conn);
VANTOREL_EXPORT ret_t vantorel_thread_retire_active_connection (vantorel_thread_t *thd, vantorel_connection_t *conn);

/* Closes every parked connection that waits for `fd`; their number goes
 * to `num` when given. */
VANTOREL_EXPORT ret_t vantorel_thread_close_polling_connections (vantorel_thread_t *thd, int fd, cuint_t *num);

/* Queues a connection for a turn at the next step whatever its socket
 * says (a connection moved to phase_shutdown from outside, say). */
VANTOREL_EXPORT ret_t vantorel_thread_wake_connection (vantorel_thread_t *thd, vantorel_connection_t *conn);

/* The thread lends its connections storage for the buffers of a request
 * and takes it back while they wait idle: `created` counts the blocks it
 * has made so far, `waiting` those it holds now, not lent. */
VANTOREL_EXPORT ret_t vantorel_thread_get_storage_counts (vantorel_thread_t *thd, cuint_t *created, cuint_t *waiting);

VANTOREL_EXPORT int   vantorel_thread_connection_num (vantorel_thread_t *thd);
VANTOREL_EXPORT ret_t vantorel_thread_unlock         (vantorel_thread_t *thd);
VANTOREL_EXPORT ret_t vantorel_thread_wait_end       (vantorel_thread_t *thd);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_THREAD_H */
