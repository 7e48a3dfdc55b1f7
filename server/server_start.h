/* Running a configured server: start-up, the main step, the controls
 * that the executable calls between steps (stop, reload, panic, log
 * reopening, backup mode, the process-id file) and the statistics.
 *
 * The executable calls vantorel_server_initialize once, then
 * vantorel_server_step for as long as it answers ret_eagain, then frees
 * the server.  Everything runs in the caller's thread; the control
 * operations are called between steps.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_SERVER_START_H
#define VANTOREL_SERVER_START_H

#include <stddef.h>

#include "base/common.h"
#include "server/server.h"

VANTOREL_BEGIN_C_DECLS

/* Builds the identification texts, settles the descriptor and connection
 * limits, opens the listening socket (one already open, handed over by
 * vantorel_server_take_listener, is kept), gives up the configured
 * privileges, initialises the loggers, creates the main thread and prints
 * the banner.  After a failure the server is only fit to be freed. */
VANTOREL_EXPORT ret_t vantorel_server_initialize (vantorel_server_t *srv);

/* One pass of the main loop: ret_eagain to go on, ret_eof when the
 * caller must leave its loop (a stop, or a reload with no connection
 * left). */
VANTOREL_EXPORT ret_t vantorel_server_step (vantorel_server_t *srv);

/* Stop with the logs flushed; an absent server is ignored. */
VANTOREL_EXPORT ret_t vantorel_server_stop         (vantorel_server_t *srv);
VANTOREL_EXPORT ret_t vantorel_server_handle_TERM  (vantorel_server_t *srv);
/* Reload: keep-alive off so that open connections finish, the listening
 * sockets closed (or already handed over), steps go on until the last
 * connection is gone. */
VANTOREL_EXPORT ret_t vantorel_server_handle_HUP   (vantorel_server_t *srv);
/* Runs the configured panic action once and aborts; never returns. */
VANTOREL_EXPORT void  vantorel_server_handle_panic (vantorel_server_t *srv);

VANTOREL_EXPORT ret_t vantorel_server_log_reopen      (vantorel_server_t *srv);
VANTOREL_EXPORT ret_t vantorel_server_set_backup_mode (vantorel_server_t *srv, vantorel_boolean_t active);
VANTOREL_EXPORT ret_t vantorel_server_get_backup_mode (vantorel_server_t *srv, vantorel_boolean_t *active);

/* Writes the process id to the configured "pid_file" path followed by
 * ".worker", replacing the file in one step without following a link
 * planted there.  No path configured: ret_not_found. */
VANTOREL_EXPORT ret_t vantorel_server_write_pidfile (vantorel_server_t *srv);

VANTOREL_EXPORT ret_t vantorel_server_get_conns_num     (vantorel_server_t *srv, cuint_t *num);
VANTOREL_EXPORT ret_t vantorel_server_get_active_conns  (vantorel_server_t *srv, cuint_t *num);
VANTOREL_EXPORT ret_t vantorel_server_get_reusable_conns(vantorel_server_t *srv, cuint_t *num);
/* Adds the traffic of every virtual server to *rx and *tx. */
VANTOREL_EXPORT ret_t vantorel_server_get_total_traffic (vantorel_server_t *srv, size_t *rx, size_t *tx);

/* Asks the connection whose decimal id is `id_str` to close: ret_ok, or
 * ret_not_found when no open connection has that id. */
VANTOREL_EXPORT ret_t vantorel_server_del_connection (vantorel_server_t *srv, const char *id_str);
VANTOREL_EXPORT ret_t vantorel_server_unlock_threads (vantorel_server_t *srv);
VANTOREL_EXPORT void  vantorel_server_set_min_latency(vantorel_server_t *srv, int msecs);
VANTOREL_EXPORT ret_t vantorel_server_daemonize      (vantorel_server_t *srv);

/* Moves the open listening socket of `from` (a running server about to
 * reload) to `to` (a configured server not yet initialised), so that no
 * connection is refused between the two: `to` keeps the socket at its
 * start-up (or, running already, accepts on it at once), `from` stops
 * accepting and serves only what it has.  Only
 * when both listen on the same address and port: otherwise ret_not_found
 * and nothing moves.  ret_ok once moved. */
VANTOREL_EXPORT ret_t vantorel_server_take_listener (vantorel_server_t *to, vantorel_server_t *from);

/* Opens the listening socket of a configured server (already open: no
 * change) without starting it, so that processes started later can take
 * it over (vantorel_server_take_listener) and accept on it together.
 * ret_ok, or ret_error with the bind message printed. */
VANTOREL_EXPORT ret_t vantorel_server_open_listener (vantorel_server_t *srv);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_SERVER_START_H */
