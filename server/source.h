/* Back-end sources: servers that handlers talk to for a client.
 *
 * A source is a host and port, or a local socket path.  An interpreter
 * source also carries the command that starts its server process, the
 * environment for it and how long to wait after a launch.  Sources are
 * read once from the "source!N" entries of the configuration and kept in
 * the server's `sources` table under the text N, where balancers find
 * them; they hold no per-connection state.
 *
 * Back-end keep-alive.  A source keeps up to `keepalive` connections that
 * finished an exchange cleanly, for at most `keepalive_timeout` seconds
 * each ("keepalive" and "keepalive_timeout" of "source!N"; 0 keeps none).
 * A connection taken from there is tried for life first, and the handler
 * that uses it retries a request without a body on a fresh connection
 * when the kept one fails before any byte of the answer.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_SOURCE_H
#define VANTOREL_SOURCE_H

#include <sys/types.h>
#include <time.h>

#include "base/common.h"
#include "base/buffer.h"
#include "base/config_node.h"
#include "base/socket.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	source_host        = 0,
	source_interpreter = 1
} vantorel_source_type_t;

typedef struct vantorel_source vantorel_source_t;
typedef ret_t (*vantorel_source_free_func_t) (vantorel_source_t *src);

struct vantorel_source {
	vantorel_source_type_t      type;
	vantorel_buffer_t           original;     /* the "host" value as configured */
	vantorel_buffer_t           unix_socket;  /* a value beginning with "/" */
	vantorel_buffer_t           host;
	int                         port;         /* -1: the value gave none */
	vantorel_source_free_func_t free;         /* the subtype's release, called first */

	/* Beyond the documented record: the back-end connections kept idle. */
	cuint_t                     keepalive;          /* most kept; 0: none */
	cuint_t                     keepalive_timeout;  /* seconds one is kept */
	struct vantorel_source_idle *idle;              /* owned (source_idle.cpp) */
};

typedef struct {
	vantorel_source_t   source;
	vantorel_buffer_t   interpreter;     /* the command that starts the back-end */
	char              **custom_env;      /* "NAME=value" texts ended by NULL (owned) */
	cuint_t             custom_env_len;
	cuint_t             timeout;         /* seconds to wait after a launch */
	vantorel_boolean_t  debug;
	pid_t               pid;             /* 0: no process started */
	int                 change_user;     /* user id; 0: not set */
	vantorel_boolean_t  launching;
} vantorel_source_interpreter_t;

#define VANTOREL_SOURCE(x)     ((vantorel_source_t *)(x))
#define VANTOREL_SOURCE_INT(x) ((vantorel_source_interpreter_t *)(x))

VANTOREL_EXPORT ret_t vantorel_source_new       (vantorel_source_t **src);
VANTOREL_EXPORT ret_t vantorel_source_init      (vantorel_source_t *src);
VANTOREL_EXPORT ret_t vantorel_source_mrproper  (vantorel_source_t *src);
VANTOREL_EXPORT ret_t vantorel_source_free      (vantorel_source_t *src);

/* Reads every "host" child: "name:port", "/local/socket/path" or a bare
 * name (port stays -1), and the keep-alive keys.  A source must be
 * reachable: one without "host", or whose host has no port, is refused
 * with a message naming the entry. */
VANTOREL_EXPORT ret_t vantorel_source_configure (vantorel_source_t *src, vantorel_config_node_t *conf);

/* Connects `sock` to the source without blocking: ret_ok connected,
 * ret_eagain in progress (call again once the socket is writable),
 * ret_deny refused, ret_error and others failed.  A record that already
 * has a descriptor only repeats the connect, which ends one in progress. */
VANTOREL_EXPORT ret_t vantorel_source_connect         (vantorel_source_t *src, vantorel_socket_t *sock);
/* The same, parking the client connection on the back-end socket while
 * the connect is in progress: ret_eagain once parked, ret_deny when it
 * could not be parked, ret_error for every failure of the connect. */
VANTOREL_EXPORT ret_t vantorel_source_connect_polling (vantorel_source_t *src, vantorel_socket_t *sock,
                                                       vantorel_connection_t *conn);

/* Idle back-end connections.  take moves a kept connection that is still
 * open into `sock` (ret_ok), or answers ret_not_found; keep takes the
 * connected `sock` over when there is room (ret_ok, the record is left
 * without descriptor), else closes it (ret_deny).  drop closes them all. */
VANTOREL_EXPORT ret_t vantorel_source_take_idle (vantorel_source_t *src, vantorel_socket_t *sock);
VANTOREL_EXPORT ret_t vantorel_source_keep_idle (vantorel_source_t *src, vantorel_socket_t *sock);
VANTOREL_EXPORT ret_t vantorel_source_drop_idle (vantorel_source_t *src);
VANTOREL_EXPORT ret_t vantorel_source_idle_count (vantorel_source_t *src, cuint_t *count);

VANTOREL_EXPORT ret_t vantorel_source_interpreter_new       (vantorel_source_interpreter_t **src);
/* The host keys, then "interpreter", "debug", "timeout", "change_user"
 * and "env!NAME"; the first failure is returned. */
VANTOREL_EXPORT ret_t vantorel_source_interpreter_configure (vantorel_source_interpreter_t *src, vantorel_config_node_t *conf);
VANTOREL_EXPORT ret_t vantorel_source_interpreter_add_env   (vantorel_source_interpreter_t *src,
                                                             const char *env, const char *val);

/* Starts the back-end process: its command split into words and run
 * without a shell, with `custom_env` added to the server's environment,
 * as `change_user` when set; its id goes to `pid`.  A process still
 * recorded is asked to stop first.  ret_not_found without a command,
 * ret_error when nothing could be started (always on Windows). */
VANTOREL_EXPORT ret_t vantorel_source_interpreter_spawn (vantorel_source_interpreter_t *src);

/* Connects, starting the interpreter when nobody answers.  `spawned`
 * (kept by the caller, 0 at first) records when this caller's launch
 * happened; connects are then retried (ret_eagain, without parking) until
 * `timeout` seconds have passed, and give ret_error after.  A process
 * that has ended is noticed and started again. */
VANTOREL_EXPORT ret_t vantorel_source_interpreter_connect_polling (vantorel_source_interpreter_t *src,
                                                                   vantorel_socket_t *sock,
                                                                   vantorel_connection_t *conn, time_t *spawned);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_SOURCE_H */
