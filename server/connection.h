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
	connopt_resumed      = 1 << 4   /* back from the polling list: process now */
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
	time_t                        expiration_time;

	vantorel_boolean_t            chunked_encoding;
	vantorel_boolean_t            chunked_last_package;
	vantorel_buffer_t             chunked_len;
	uint32_t                      chunked_sent;
	struct iovec                  chunks[3];
	uint16_t                      chunksn;

	vantorel_buffer_t             redirect;
	uint32_t                      respins;
};

#define VANTOREL_CONN(c) ((vantorel_connection_t *)(c))

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CONNECTION_H */
