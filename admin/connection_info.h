/* Connection-information records: a text snapshot of one connection of a
 * running server (its id, phase, request, traffic, peer, handler and, for
 * file downloads, size and progress).  The administration protocol carries
 * them as lists of key=value records; the admin client parses replies into
 * these records, and the server side builds them from live connections.
 *
 * On the wire a connection list is the reply
 *
 *     server.connections are [id=1,phase=Sending body,ip=10.0.0.1][id=2,...]
 *
 * Each record lies between '[' and ']'; its pieces are separated by ',';
 * in each piece the text before the first '=' is the key (one of the
 * field names below) and the rest is the value.  Values are
 * percent-encoded: each of the bytes ',' '[' ']' '=' '%' CR and LF is
 * written as '%' and two upper-case hexadecimal digits (%2C %5B %5D %3D
 * %25 %0D %0A), every other byte as it is.  So no value -- a request path
 * chosen by a remote client, say -- can end a piece or a record or start a
 * forged one.  The reader decodes every '%' followed by two hexadecimal
 * digits (either case) and keeps any other '%' as it stands.  The server
 * side writes records with vantorel_connection_info_build_record(), which
 * follows exactly these rules (see also conf/admin-protocol.md).
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_CONNECTION_INFO_H
#define VANTOREL_CONNECTION_INFO_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/list.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_list_t   list_node;   /* link in a caller's list of records */
	vantorel_buffer_t id;          /* connection id, decimal */
	vantorel_buffer_t phase;       /* name of the connection's phase */
	vantorel_buffer_t request;     /* the path as the client sent it */
	vantorel_buffer_t rx;          /* bytes received, decimal */
	vantorel_buffer_t tx;          /* bytes sent, decimal */
	vantorel_buffer_t total_size;  /* size of the file being sent (file handler) */
	vantorel_buffer_t ip;          /* peer address, dotted */
	vantorel_buffer_t percent;     /* download progress, one decimal (file handler) */
	vantorel_buffer_t handler;     /* name of the handler module */
	vantorel_buffer_t icon;        /* icon for the requested file name */
} vantorel_connection_info_t;

#define VANTOREL_CONNECTION_INFO(i) ((vantorel_connection_info_t *)(i))

VANTOREL_EXPORT ret_t vantorel_connection_info_new  (vantorel_connection_info_t **info);
VANTOREL_EXPORT ret_t vantorel_connection_info_free (vantorel_connection_info_t *info);

/* Appends one record, "[key=value,...]", to `buf`: the non-empty fields
 * in the order of the record, values percent-encoded as described above. */
VANTOREL_EXPORT ret_t vantorel_connection_info_build_record (vantorel_connection_info_t *info, vantorel_buffer_t *buf);

/* Appends `len` bytes at `value` to `buf`, percent-encoded for a record. */
VANTOREL_EXPORT ret_t vantorel_connection_info_add_escaped   (vantorel_buffer_t *buf, const char *value, cuint_t len);
/* Appends `len` bytes of record text at `text` to `buf`, decoded. */
VANTOREL_EXPORT ret_t vantorel_connection_info_add_unescaped (vantorel_buffer_t *buf, const char *text, cuint_t len);

/* Fills `info`'s field named `key` (`key_len` bytes, without the '=')
 * with the decoded value; ret_not_found for a key outside the record. */
VANTOREL_EXPORT ret_t vantorel_connection_info_set_field (vantorel_connection_info_t *info,
                                                          const char *key, cuint_t key_len,
                                                          const char *value, cuint_t value_len);

/* Records of live connections, for the server side of the protocol.
 * They run in the thread that owns the connections and copy everything:
 * a record keeps no reference to its connection.
 *
 * fill_up appends the data of `conn` to an empty record: id, phase name,
 * peer address, the request as the client sent it, traffic, handler name
 * and, for the "file" handler, the file's size and the share of it sent
 * (no share for a file of size 0 or unknown); the icon comes from the
 * server's icon table for the last segment of the path. */
struct vantorel_connection;
struct vantorel_thread;
struct vantorel_server;
struct vantorel_handler;

VANTOREL_EXPORT ret_t vantorel_connection_info_fill_up     (vantorel_connection_info_t *info,
                                                            struct vantorel_connection *conn);
/* A record for every connection of `thread` (its active list, then its
 * polling list) at the head of `list`; ret_not_found when the thread has
 * no active connection.  `self_handler` is accepted and not consulted. */
VANTOREL_EXPORT ret_t vantorel_connection_info_list_thread (vantorel_list_t *list, struct vantorel_thread *thread,
                                                            struct vantorel_handler *self_handler);
/* The same for the main thread and every other thread of `server`:
 * ret_ok when `list` holds a record afterwards, ret_not_found otherwise. */
VANTOREL_EXPORT ret_t vantorel_connection_info_list_server (vantorel_list_t *list, struct vantorel_server *server,
                                                            struct vantorel_handler *self_handler);

/* The name of a connection phase ("Sending body", ...), or NULL for a
 * phase that has none (the closing step and values beyond the last). */
VANTOREL_EXPORT const char *vantorel_connection_info_phase_name (int phase);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CONNECTION_INFO_H */
