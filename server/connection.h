/* The connection record: one client TCP connection, carried through any
 * number of HTTP requests.
 *
 * A connection owns its socket, every buffer a request needs (the raw
 * head, the parsed head, the decoded path, host and query string, the
 * response head under construction, the body on its way out), its
 * handler, encoder and validator, its argument tree and its request-body
 * store, and the per-request state that the thread's phase machine moves
 * forward.  The rule-list match fills the web directory, the realm, the
 * authentication schemes and the expiry of the request (server/rule_list.h).
 *
 * Request bodies.  A body is announced by Content-Length (decimal digits
 * only, at most 2^31-1) or by "Transfer-Encoding: chunked", on any
 * method.  The connection takes into the body store exactly the bytes
 * of the body and never reads past it: whatever follows it on the wire
 * stays in `incoming_header` as the start of the next request.  Chunked
 * bodies are decoded into the store, and the request then goes on as
 * one with the decoded length.  Any other transfer coding is 501, both
 * framings at once 400 (and the connection closes after the answer).
 * A body larger than the server's `post_max_len` is 413 before any of it
 * is read.  A request refused while its body is still on the wire never
 * keeps the connection alive: that body is not taken for a request.
 *
 * "Expect: 100-continue" makes vantorel_connection_read_post send the
 * interim "HTTP/1.1 100 Continue" before it reads the body; a request
 * refused before its body is needed is answered at once without it.
 * Any other expectation is 417.
 *
 * The thread drives these operations (server/thread.h); every one of
 * them also works on a connection that only has a socket, so a request
 * can be read and interpreted without the thread.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_CONNECTION_H
#define VANTOREL_CONNECTION_H

#include <stdint.h>
#include <time.h>

#include "base/common.h"
#include "base/avl.h"
#include "base/buffer.h"
#include "base/header.h"
#include "base/http.h"
#include "base/list.h"
#include "base/post.h"
#include "base/socket.h"
#include "base/util.h"
#include "server/config_entry.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

typedef struct vantorel_thread         vantorel_thread_t;
typedef struct vantorel_iocache_entry  vantorel_iocache_entry_t;

/* The protocol the response asks the client to switch to. */
typedef enum {
	http_upgrade_nothing = 0,
	http_upgrade_http11  = 1,
	http_upgrade_tls10   = 2
} vantorel_http_upgrade_t;

/* Bit set. */
typedef enum {
	connopt_log_pending  = 1,       /* the access line is still to be written */
	connopt_corked       = 1 << 2,  /* the socket's output is corked */
	connopt_rule_docroot = 1 << 3,  /* the rule's own root shortened the path */
	connopt_resumed      = 1 << 4,  /* back from the polling list: process now */
	connopt_may_encode   = 1 << 5,  /* the rule accepts a content coding: answers vary by Accept-Encoding */
	connopt_expired      = 1 << 6,  /* its time-out passed while parked: the handler's turn to answer it */
	connopt_hears_expiry = 1 << 7   /* the handler answers a time-out that passes while it is parked */
} vantorel_connection_options_t;

typedef enum {
	phase_nothing           = 0,
	phase_switching_headers = 1,
	phase_tls_handshake     = 2,
	phase_reading_header    = 3,
	phase_processing_header = 4,
	phase_read_post         = 5,
	phase_setup_connection  = 6,
	phase_init              = 7,
	phase_add_headers       = 8,
	phase_send_headers      = 9,
	phase_steping           = 10,
	phase_shutdown          = 11,
	phase_lingering         = 12
} vantorel_connection_phase_t;

/* Framing of a request body. */
typedef enum {
	conn_body_none    = 0,   /* none announced, or all of it received */
	conn_body_length  = 1,   /* Content-Length bytes still to come */
	conn_body_chunked = 2    /* a chunked body being decoded */
} vantorel_connection_body_framing_t;

typedef struct {
	vantorel_connection_body_framing_t framing;
	vantorel_boolean_t  expect_continue;  /* "100 Continue" owed before reading */
	cuint_t             continue_sent;    /* bytes of it already written */
	cint_t              chunk_state;      /* decoder state (connection.cpp) */
	cullong_t           chunk_left;       /* bytes of the current chunk to come */
	cuint_t             line_len;         /* bytes of the current size or trailer line */
	cuint_t             trailer_len;      /* bytes of trailer lines so far */
	cullong_t           decoded;          /* body bytes decoded so far */
	vantorel_buffer_t   staging;          /* a chunked body while it fits in memory */
	cint_t              started;          /* when reading the body began; 0 before */
	cuint_t             rx_at_start;      /* the connection's `rx` then */
} vantorel_connection_body_t;

struct vantorel_connection {
	vantorel_list_t               list_node;       /* in one of the thread's lists */
	vantorel_server_t            *server;          /* not owned */
	vantorel_virtual_server_t    *vserver;         /* not owned */
	vantorel_thread_t            *thread;          /* not owned */
	uint32_t                      id;
	vantorel_buffer_t             self_trace;

	vantorel_socket_t             socket;
	vantorel_http_upgrade_t       upgrade;
	cuint_t                       options;         /* vantorel_connection_options_t bits */

	vantorel_logger_t            *logger_ref;      /* not owned */
	vantorel_handler_t           *handler;

	vantorel_buffer_t             incoming_header;
	vantorel_buffer_t             header_buffer;
	vantorel_buffer_t             buffer;

	vantorel_connection_phase_t   phase;
	vantorel_http_t               error_code;
	vantorel_header_t             header;

	vantorel_encoder_t           *encoder;
	vantorel_buffer_t             encoder_buffer;

	vantorel_buffer_t             local_directory;
	vantorel_buffer_t             web_directory;
	vantorel_buffer_t             request;
	vantorel_buffer_t             pathinfo;
	vantorel_buffer_t             userdir;
	vantorel_buffer_t             query_string;
	vantorel_avl_t               *arguments;
	vantorel_buffer_t             host;
	vantorel_buffer_t             effective_directory;
	vantorel_buffer_t             request_original;

	vantorel_validator_t         *validator;
	vantorel_buffer_t            *realm_ref;       /* not owned */
	vantorel_http_auth_t          auth_type;
	vantorel_http_auth_t          req_auth_type;

	uint32_t                      rx;
	uint32_t                      rx_partial;
	uint32_t                      tx;
	uint32_t                      tx_partial;
	int32_t                       traffic_next;

	vantorel_post_t               post;
	uint32_t                      keepalive;
	int32_t                       timeout;         /* -1 when not set */

	int                           polling_fd;      /* -1 when none */
	vantorel_socket_status_t      polling_mode;
	vantorel_boolean_t            polling_multiple;

	int32_t                       range_start;
	int32_t                       range_end;

	void                         *mmaped;          /* not owned */
	int32_t                       mmaped_len;
	vantorel_iocache_entry_t     *io_entry_ref;

	int                           regex_ovector[10];
	int                           regex_ovecsize;

	vantorel_expiration_t         expiration;
	cllong_t                      expiration_time;  /* seconds; 64-bit in every build */

	vantorel_boolean_t            chunked_encoding;
	vantorel_boolean_t            chunked_last_package;
	vantorel_buffer_t             chunked_len;
	uint32_t                      chunked_sent;
	struct iovec                  chunks[3];
	uint16_t                      chunksn;

	vantorel_buffer_t             redirect;
	uint32_t                      respins;

	/* The fields below follow the documented ones: they are the engine's
	 * own, and their place keeps the documented layout intact. */

	/* The thread keeps its connections' time-outs ordered by time; this
	 * is the connection's place in that order, -1 while it has none. */
	cint_t                        timeout_index;

	/* How the body of the current request arrives, and how far it came. */
	vantorel_connection_body_t    body;

	/* The thread's step number in which the connection was last queued for
	 * a turn (0: never); a connection takes at most one turn per step. */
	cuint_t                       turn_mark;

	/* The handler has reported the end of the body: what is left in
	 * `buffer` is sent, and the handler is not stepped again. */
	vantorel_boolean_t            handler_ended;

	/* The client's Digest nonce looked like one of ours but is no longer
	 * held: the 401 challenge says stale=true. */
	vantorel_boolean_t            auth_stale;

	/* Which bounds of `range_start`/`range_end` the client gave:
	 * "bytes=0-499" and "bytes=-499" differ only here. */
	vantorel_boolean_t            range_start_given;
	vantorel_boolean_t            range_end_given;

	/* The connection has used up its keep-alive requests: the next
	 * request is its last. */
	vantorel_boolean_t            keepalive_spent;

	/* The matched rule's own response lines (server/response_headers.h);
	 * not owned, NULL until a rule matched. */
	const vantorel_buffer_t      *response_headers;

	/* The methods the target takes (vantorel_http_method_t bits), named
	 * by the Allow header of a 405 or of the answer to OPTIONS; 0 when
	 * not known. */
	cuint_t                       allowed_methods;

	/* The engine answers OPTIONS itself (status 200, Allow, no body): the
	 * target's handler does not take it, or the target is "*". */
	vantorel_boolean_t            answer_options;
};

#define VANTOREL_CONN(c) ((vantorel_connection_t *)(c))

/* Bytes read from the client in one call. */
#define VANTOREL_CONNECTION_READ_SIZE 2048

/* A head longer than this is answered with 431 (414 when its request
 * line alone is longer). */
#define VANTOREL_CONNECTION_HEADER_MAX 4096

/* Internal restarts of one request; the next one fails with 500. */
#define VANTOREL_CONNECTION_RESPINS_MAX 16

/* Life cycle.  `clean` prepares the record for the next request on the
 * same socket and keeps the bytes of a pipelined request at the front of
 * `incoming_header` (the thread then processes it without waiting for
 * the socket); storage that grew for a large request is given back, so an
 * idle connection stays small.  `clean_close` also closes the socket. */
VANTOREL_EXPORT ret_t vantorel_connection_new              (vantorel_connection_t **conn);
VANTOREL_EXPORT ret_t vantorel_connection_free             (vantorel_connection_t *conn);
VANTOREL_EXPORT ret_t vantorel_connection_clean            (vantorel_connection_t *conn);
VANTOREL_EXPORT ret_t vantorel_connection_clean_close      (vantorel_connection_t *conn);

/* Prepares an internal restart of the request after a handler pointed
 * `request` at a new target: nothing of the previous match survives (web
 * and local directories, realm and schemes, validator).  The 17th restart
 * of one request fails with 500. */
VANTOREL_EXPORT ret_t vantorel_connection_clean_for_respin (vantorel_connection_t *conn);

/* The buffers whose storage serves one request only and may be lent
 * between requests: `big` receives the 3 that carry the input, the
 * response head and the body (VANTOREL_CONNECTION_BIG_BUFFERS), `small`
 * the names and paths of the request (VANTOREL_CONNECTION_SMALL_BUFFERS). */
#define VANTOREL_CONNECTION_BIG_BUFFERS   3
#define VANTOREL_CONNECTION_SMALL_BUFFERS 12
VANTOREL_EXPORT ret_t vantorel_connection_lent_buffers (vantorel_connection_t *conn, vantorel_buffer_t **big,
                                                         vantorel_buffer_t **small);

/* Gives back the storage of what else the connection keeps for one request
 * only (a chunked body's staging): an idle connection holds none of it. */
VANTOREL_EXPORT ret_t vantorel_connection_release_idle (vantorel_connection_t *conn);

/* Reading.  recv reads at most VANTOREL_CONNECTION_READ_SIZE bytes into
 * `buffer` and stores the count in `len`. */
VANTOREL_EXPORT ret_t vantorel_connection_recv          (vantorel_connection_t *conn, vantorel_buffer_t *buffer, size_t *len);
VANTOREL_EXPORT ret_t vantorel_connection_reading_check (vantorel_connection_t *conn);

/* Interprets the complete head in `incoming_header`: ret_ok, ret_eagain
 * (a TLS upgrade was asked for) or ret_error with `error_code` set (the
 * virtual-server look-up failing leaves it). */
VANTOREL_EXPORT ret_t vantorel_connection_get_request   (vantorel_connection_t *conn);

/* Whether bytes of the request's body are still to be received. */
VANTOREL_EXPORT int   vantorel_connection_has_pending_body (vantorel_connection_t *conn);

/* Receives the body: sends the interim 100 answer first when the client
 * waits for it, then reads at most what the body still owes.  ret_ok once
 * the whole body is in the store, ret_eagain while more is to come,
 * ret_eof when the client closed before the end, ret_error on a read
 * failure, and ret_error with `error_code` set (400 for a malformed chunk,
 * 413 beyond `post_max_len`; `keepalive` cleared) for a bad body.  It may
 * be called as soon as the head was interpreted, before the socket is
 * readable. */
VANTOREL_EXPORT ret_t vantorel_connection_read_post     (vantorel_connection_t *conn);

/* The query string as a tree of arguments (created once per request). */
VANTOREL_EXPORT ret_t vantorel_connection_parse_args    (vantorel_connection_t *conn);

/* Sets `redirect` to the absolute address of `address` on this site:
 * percent-encoded, so that the Location line carries no byte a client
 * could use to end it. */
VANTOREL_EXPORT ret_t vantorel_connection_set_redirect  (vantorel_connection_t *conn, vantorel_buffer_t *address);

VANTOREL_EXPORT int   vantorel_connection_use_webdir    (vantorel_connection_t *conn);
VANTOREL_EXPORT int   vantorel_connection_is_userdir    (vantorel_connection_t *conn);

VANTOREL_EXPORT ret_t vantorel_connection_set_cork      (vantorel_connection_t *conn, vantorel_boolean_t enable);

/* Traffic: the counters and their fold into the virtual server's totals,
 * due again 10 seconds (of the cached clock) after each fold. */
VANTOREL_EXPORT void  vantorel_connection_rx_add        (vantorel_connection_t *conn, size_t n);
VANTOREL_EXPORT void  vantorel_connection_tx_add        (vantorel_connection_t *conn, size_t n);
VANTOREL_EXPORT ret_t vantorel_connection_update_vhost_traffic (vantorel_connection_t *conn);

/* Access logging: written when the head has gone (for handlers that
 * state the length) or delayed until the request ends. */
VANTOREL_EXPORT ret_t vantorel_connection_log_or_delay  (vantorel_connection_t *conn);
VANTOREL_EXPORT ret_t vantorel_connection_log_delayed   (vantorel_connection_t *conn);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CONNECTION_H */
