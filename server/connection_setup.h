/* The set-up of a request, once its head is read and the rule list has
 * chosen its configuration entry: the directory on disk, the checks of
 * method, secure connection, client address and credentials, the
 * keep-alive decision, the handler, the content encoder, the byte range,
 * and the opening of the handler.  A refusal sets the connection's status
 * and answers ret_error; the thread then installs the error handler with
 * vantorel_connection_setup_error_handler.
 *
 * The thread (server/thread.h) calls these in the order they are declared.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_CONNECTION_SETUP_H
#define VANTOREL_CONNECTION_SETUP_H

#include "base/common.h"
#include "base/avl.h"
#include "server/config_entry.h"
#include "server/connection.h"

VANTOREL_BEGIN_C_DECLS

/* The local directory: the entry's document root (the request path then
 * loses the rule's web directory, when that is more than "/"), else the
 * virtual server's root.  For a user-directory request without a root of
 * the entry: the user's home and the virtual server's public directory;
 * an unknown user, or one without a home, is 404. */
VANTOREL_EXPORT ret_t vantorel_connection_build_local_directory         (vantorel_connection_t *conn, vantorel_virtual_server_t *vsrv,
                                                                         vantorel_config_entry_t *entry);
VANTOREL_EXPORT ret_t vantorel_connection_build_local_directory_userdir (vantorel_connection_t *conn, vantorel_virtual_server_t *vsrv,
                                                                         vantorel_config_entry_t *entry);

/* 405, 426 (with the TLS upgrade offered), 403. */
VANTOREL_EXPORT ret_t vantorel_connection_check_http_method  (vantorel_connection_t *conn, vantorel_config_entry_t *entry);
VANTOREL_EXPORT ret_t vantorel_connection_check_only_secure  (vantorel_connection_t *conn, vantorel_config_entry_t *entry);
VANTOREL_EXPORT ret_t vantorel_connection_check_ip_validation (vantorel_connection_t *conn, vantorel_config_entry_t *entry);

/* Basic and Digest.  Refusals are 401 (the connection then closes after
 * the answer); a validator that cannot be made or cannot check the scheme
 * used is 500.  A Digest answer must carry a nonce the server issued and
 * still holds, a count above the one of its previous use, and the request
 * target as its uri; a nonce that is no longer held gets a new challenge
 * marked stale.  Allowed user names compare exactly. */
VANTOREL_EXPORT ret_t vantorel_connection_check_authentication (vantorel_connection_t *conn, vantorel_config_entry_t *entry);

VANTOREL_EXPORT void  vantorel_connection_set_keepalive      (vantorel_connection_t *conn);

/* A request read whole was refused by the checks: with the server's
 * "keepalive_on_error" the connection may stay open after the error
 * answer, as it would after any other (vantorel_connection_set_keepalive
 * decides as for any request). */
VANTOREL_EXPORT void  vantorel_connection_keepalive_for_error (vantorel_connection_t *conn);

/* Whether the connection may end with a plain close, without the
 * half-close and the lingering read: the client asked for the end, and
 * none of its input is unread, so that the close cannot turn into a reset
 * that takes the answer with it.  1 or 0. */
VANTOREL_EXPORT int   vantorel_connection_may_close_at_once   (vantorel_connection_t *conn);

VANTOREL_EXPORT ret_t vantorel_connection_create_handler     (vantorel_connection_t *conn, vantorel_config_entry_t *entry);

/* The first name of Accept-Encoding found in `accepted` (name ->
 * constructor).  `encoders`, the server's table, is not consulted.  A
 * handler that writes its own head gets no encoder. */
VANTOREL_EXPORT ret_t vantorel_connection_create_encoder     (vantorel_connection_t *conn, vantorel_avl_t *encoders,
                                                              vantorel_avl_t *accepted);

/* The first range of a "bytes=" Range header, for handlers that serve
 * ranges: `range_start`/`range_end` and whether each was given.  A range
 * that cannot be read, runs backwards or has a bound beyond 2^31-1 is
 * 416. */
VANTOREL_EXPORT ret_t vantorel_connection_parse_range        (vantorel_connection_t *conn);

/* Room for an ordinary head and body piece, then the handler's init. */
VANTOREL_EXPORT ret_t vantorel_connection_open_request       (vantorel_connection_t *conn);

/* Replaces the handler by the virtual server's error handler or the
 * built-in one, for the status in force (a status below 300 becomes
 * 500).  Whatever the previous handler and encoder prepared (header
 * lines, encoder, memory block, chunking) is dropped. */
VANTOREL_EXPORT ret_t vantorel_connection_setup_error_handler (vantorel_connection_t *conn);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CONNECTION_SETUP_H */
