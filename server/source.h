/* Back-end sources: servers that handlers talk to for a client.
 *
 * A source is a host and port, or a local socket path.  An interpreter
 * source also carries the command that starts its server process, the
 * environment for it and how long to wait after a launch.  Sources are
 * read once from the "source!N" entries of the configuration and kept in
 * the server's `sources` table under the text N, where balancers find
 * them; they hold no per-connection state.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_SOURCE_H
#define VANTOREL_SOURCE_H

#include <sys/types.h>

#include "base/common.h"
#include "base/buffer.h"
#include "base/config_node.h"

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
 * name (port stays -1). */
VANTOREL_EXPORT ret_t vantorel_source_configure (vantorel_source_t *src, vantorel_config_node_t *conf);

VANTOREL_EXPORT ret_t vantorel_source_interpreter_new       (vantorel_source_interpreter_t **src);
/* The host keys, then "interpreter", "debug", "timeout", "change_user"
 * and "env!NAME"; the first failure is returned. */
VANTOREL_EXPORT ret_t vantorel_source_interpreter_configure (vantorel_source_interpreter_t *src, vantorel_config_node_t *conf);
VANTOREL_EXPORT ret_t vantorel_source_interpreter_add_env   (vantorel_source_interpreter_t *src,
                                                             const char *env, const char *val);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_SOURCE_H */
