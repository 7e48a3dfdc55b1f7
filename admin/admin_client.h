/* The administration client: queries and steers a running server.
 *
 * Each command is one line of text sent as the body of an HTTP POST to the
 * server's administration URL; the server answers with one line of text
 * in the reply body.  The client is non-blocking: every command operation
 * advances the exchange by one step of the poller-driven downloader and
 * answers ret_eagain until the reply is complete, then parses it.
 *
 * Calling order: new, prepare, connect; then for each command: reuse, and
 * the command operation for as long as it answers ret_eagain; free.  The
 * first call of a command only sets the request up (nothing goes out).
 *
 * The protocol, as the client speaks it:
 *
 *     request body                     reply body
 *     get server.port\n                server.port is 80
 *     get server.port_tls\n            server.port_tls is 443
 *     get server.rx\n                  server.rx is TEXT
 *     get server.tx\n                  server.tx is TEXT
 *     get server.thread_num\n          server.thread_num is TEXT
 *     get server.trace\n               server.trace is TEXT
 *     set server.trace TEXT\n          ok
 *     set server.backup_mode on\n\n    server.backup_mode is on
 *     set server.backup_mode off\n\n   server.backup_mode is off
 *     del server.connection ID\n       server.connection ID has been deleted
 *     get server.connections\n         server.connections are [RECORD][RECORD]...
 *
 * Replies are trimmed of surrounding blanks, tabs, CR and LF and must
 * begin with the prefix shown, except the backup-mode and connection-list
 * replies, which are compared as they came.  The records of a connection
 * list and the encoding of their values are described in
 * connection_info.h.
 *
 * Only what the protocol allows goes out: a connection id is decimal
 * digits, and no argument may hold CR, LF or another control byte (bytes
 * below 0x20 and 0x7F), so no caller text can add a second command line.
 * Such an argument is refused with ret_error before anything is sent.  A
 * backup-mode reply must report the state that was asked for.  A reply
 * that ends before it is complete (the server closed early) is ret_error,
 * never a value read from half a reply.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_ADMIN_CLIENT_H
#define VANTOREL_ADMIN_CLIENT_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/fdpoll.h"
#include "base/http.h"
#include "base/list.h"
#include "base/post.h"
#include "client/downloader_async.h"
#include "admin/connection_info.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_downloader_async_t *downloader;  /* owned */
	vantorel_buffer_t           *url_ref;     /* the administration URL; not owned */
	vantorel_buffer_t            request;     /* the command text of the exchange */
	vantorel_buffer_t            reply;       /* emptied by reuse; replies are read from the downloader's body */
	vantorel_post_t              post;        /* the request body */
	vantorel_fdpoll_t           *poll_ref;    /* not owned */
} vantorel_admin_client_t;

#define VANTOREL_ADMIN_CLIENT(a) ((vantorel_admin_client_t *)(a))

/* Life cycle and transport */
VANTOREL_EXPORT ret_t vantorel_admin_client_new     (vantorel_admin_client_t **admin);
VANTOREL_EXPORT ret_t vantorel_admin_client_free    (vantorel_admin_client_t *admin);
/* Stores the poller and the URL (both kept by reference), switches
 * keep-alive on and sets the Basic credentials (none are sent when both
 * are empty). */
VANTOREL_EXPORT ret_t vantorel_admin_client_prepare (vantorel_admin_client_t *admin, vantorel_fdpoll_t *poll,
                                                     vantorel_buffer_t *url, vantorel_buffer_t *user, vantorel_buffer_t *pass);
VANTOREL_EXPORT ret_t vantorel_admin_client_connect (vantorel_admin_client_t *admin);
/* Must be called before every command, the first one included. */
VANTOREL_EXPORT ret_t vantorel_admin_client_reuse   (vantorel_admin_client_t *admin);
VANTOREL_EXPORT ret_t vantorel_admin_client_get_reply_code (vantorel_admin_client_t *admin, vantorel_http_t *code);

/* Commands: ret_eagain means call again; ret_ok once the reply is parsed. */
VANTOREL_EXPORT ret_t vantorel_admin_client_ask_port        (vantorel_admin_client_t *admin, int *port);
VANTOREL_EXPORT ret_t vantorel_admin_client_ask_port_tls    (vantorel_admin_client_t *admin, int *port);
VANTOREL_EXPORT ret_t vantorel_admin_client_ask_rx          (vantorel_admin_client_t *admin, vantorel_buffer_t *rx);
VANTOREL_EXPORT ret_t vantorel_admin_client_ask_tx          (vantorel_admin_client_t *admin, vantorel_buffer_t *tx);
VANTOREL_EXPORT ret_t vantorel_admin_client_ask_thread_num  (vantorel_admin_client_t *admin, vantorel_buffer_t *num);
VANTOREL_EXPORT ret_t vantorel_admin_client_ask_trace       (vantorel_admin_client_t *admin, vantorel_buffer_t *trace);
VANTOREL_EXPORT ret_t vantorel_admin_client_set_trace       (vantorel_admin_client_t *admin, vantorel_buffer_t *trace);
VANTOREL_EXPORT ret_t vantorel_admin_client_set_backup_mode (vantorel_admin_client_t *admin, vantorel_boolean_t active);
VANTOREL_EXPORT ret_t vantorel_admin_client_del_connection  (vantorel_admin_client_t *admin, vantorel_buffer_t *id);
/* Adds a vantorel_connection_info_t for every record of the reply at the
 * head of `conns_list` (so the list holds them in reverse order); the
 * caller frees them with vantorel_connection_info_free(). */
VANTOREL_EXPORT ret_t vantorel_admin_client_ask_connections (vantorel_admin_client_t *admin, vantorel_list_t *conns_list);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_ADMIN_CLIENT_H */
