/* The TLS sessions of sockets, as the socket module drives them.
 *
 * base/socket.cpp hands a socket's transfers to these operations when the
 * socket carries a session; they answer with the results of the plain
 * transfers (ret_eagain, ret_eof with the status closed, quiet ret_error
 * when the peer has gone).  Not part of the interface. */
#ifndef VANTOREL_TLS_PRIVATE_H
#define VANTOREL_TLS_PRIVATE_H

#include "base/socket.h"
#include "base/tls.h"

namespace vantorel_tls_private {

ret_t attach_server (vantorel_socket_t *socket, vantorel_tls_context_t *ctx);
ret_t attach_client (vantorel_socket_t *socket, vantorel_tls_context_t *ctx);
ret_t handshake     (vantorel_socket_t *socket, vantorel_buffer_t *host);

ret_t read   (vantorel_socket_t *socket, char *buf, int size, size_t *done);
ret_t write  (vantorel_socket_t *socket, const char *buf, int len, size_t *done);
ret_t writev (vantorel_socket_t *socket, const struct iovec *pieces, int count, size_t *done);

int   pending (vantorel_socket_t *socket);

/* Sends the closing alert once, without waiting for it to leave. */
void  close_notify (vantorel_socket_t *socket);

/* Releases the session; the descriptor stays. */
void  release (vantorel_socket_t *socket);

ret_t failure  (vantorel_socket_t *socket, vantorel_buffer_t *text);
ret_t describe (vantorel_socket_t *socket, vantorel_buffer_t *text);

} // namespace vantorel_tls_private

#endif /* VANTOREL_TLS_PRIVATE_H */
