/* One TCP stream socket over IPv4 or IPv6, plain or with TLS.
 *
 * Every byte that the server, the back-end sources, the mirror handler and
 * the client library exchange with the network goes through the read and
 * write operations here.  Their mapping of system errors onto results is
 * what lets a caller tell apart a transfer to retry later (ret_eagain), a
 * peer that has gone (ret_eof, or ret_error with the status closed) and a
 * real failure.  Each transfer is exactly one system call: no buffering and
 * no retry loop happen in this layer.
 *
 * This module is the one place that calls the socket API; the Windows
 * socket code lives next to the POSIX code in socket.cpp.  Addresses are
 * IPv4 or IPv6.  A socket may carry a TLS session (base/tls.h makes what
 * it starts from): its transfers then go through the session, with the
 * same results as plain ones.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_SOCKET_H
#define VANTOREL_SOCKET_H

#ifdef _WIN32
# include <winsock2.h>
# include <ws2tcpip.h>
  /* The strict inet_pton and inet_ntop of the platform layer. */
# include "base/win32/inet.h"
  /* The `how` of vantorel_socket_shutdown that ends the sending side. */
# define VANTOREL_SHUT_WR SD_SEND
#else
# include <sys/types.h>
# include <sys/socket.h>
# include <sys/uio.h>
# include <netinet/in.h>
# include <netinet/tcp.h>
# include <arpa/inet.h>
# include <netdb.h>
# define VANTOREL_SHUT_WR SHUT_WR
#endif
#include <stddef.h>
#include <stdint.h>

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

struct vantorel_tls_context;

/* The (base, length) pieces of a gathered write; on Windows the utilities
 * header defines the record. */
struct iovec;

typedef enum {
	socket_reading =  0,
	socket_writing =  1,
	socket_closed  = -1
} vantorel_socket_status_t;

typedef enum {
	non_TLS = 0,
	TLS     = 1
} vantorel_socket_type_t;

typedef union {
	struct sockaddr     sa;
	struct sockaddr_in  sa_in;
	struct sockaddr_in6 sa_in6;
} vantorel_sockaddr_t;

typedef struct {
	int                       socket;           /* -1 when none */
	vantorel_sockaddr_t       client_addr;      /* peer, server to connect to, or address to bind */
	int                       client_addr_len;  /* 16 (IPv4) or 28 (IPv6) once an address is set, -1 when none */
	vantorel_socket_status_t  status;
	vantorel_socket_type_t    is_tls;
	void                     *tls;              /* the TLS session, or NULL */
} vantorel_socket_t;

#define VANTOREL_SOCKET(s)       ((vantorel_socket_t *)(s))
#define VANTOREL_SOCKET_FD(s)    (VANTOREL_SOCKET(s)->socket)
#define VANTOREL_SOCKET_STATUS(s) (VANTOREL_SOCKET(s)->status)

/* Life cycle */
VANTOREL_EXPORT ret_t vantorel_socket_init        (vantorel_socket_t *socket);
VANTOREL_EXPORT ret_t vantorel_socket_clean       (vantorel_socket_t *socket);
VANTOREL_EXPORT ret_t vantorel_socket_mrproper    (vantorel_socket_t *socket);
VANTOREL_EXPORT ret_t vantorel_socket_close       (vantorel_socket_t *socket);
VANTOREL_EXPORT ret_t vantorel_socket_shutdown    (vantorel_socket_t *socket, int how);
VANTOREL_EXPORT ret_t vantorel_socket_set_status  (vantorel_socket_t *socket, vantorel_socket_status_t status);

/* Server side */
VANTOREL_EXPORT ret_t vantorel_socket_set_client  (vantorel_socket_t *socket, unsigned short int family);
VANTOREL_EXPORT ret_t vantorel_socket_bind        (vantorel_socket_t *socket, cuint_t port, vantorel_buffer_t *listen_to);
VANTOREL_EXPORT ret_t vantorel_socket_listen      (vantorel_socket_t *socket, int backlog);
/* Before the bind of a listening socket: address reuse (on Windows the
 * port held exclusively) and no linger.  ret_error when the address
 * option cannot be set; the linger option's failure is ignored. */
VANTOREL_EXPORT ret_t vantorel_socket_set_listen_options (vantorel_socket_t *socket);
/* An IPv6 listening socket: `enable` true takes IPv4 clients too (they
 * appear with their IPv4 addresses), false IPv6 ones only. */
VANTOREL_EXPORT ret_t vantorel_socket_set_dual_stack (vantorel_socket_t *socket, vantorel_boolean_t enable);
/* The text of the first address of host name `name` (IPv4 first, then
 * IPv6), appended to `address`; ret_not_found when it has none. */
VANTOREL_EXPORT ret_t vantorel_socket_lookup      (vantorel_buffer_t *name, vantorel_buffer_t *address);
/* The first IPv4 and the first IPv6 address of host name `name` (brackets
 * allowed around an IPv6 address), from one look-up.  A family the name
 * lacks is left zero with its flag false; ret_not_found when it has
 * neither. */
VANTOREL_EXPORT ret_t vantorel_socket_lookup_families (const char *name, struct in_addr *ipv4, vantorel_boolean_t *has_ipv4,
                                                       struct in6_addr *ipv6, vantorel_boolean_t *has_ipv6);
VANTOREL_EXPORT ret_t vantorel_socket_accept_fd   (int server_socket, int *new_fd, vantorel_sockaddr_t *sa);
VANTOREL_EXPORT ret_t vantorel_socket_set_sockaddr (vantorel_socket_t *socket, int fd, vantorel_sockaddr_t *sa);
VANTOREL_EXPORT ret_t vantorel_socket_accept      (vantorel_socket_t *socket, int server_socket);

/* The system's number for the reason the last socket operation of this
 * thread failed (errno, or the socket library's code on Windows), for
 * vantorel_strerror_r. */
VANTOREL_EXPORT int   vantorel_socket_last_error  (void);

/* Client side */
VANTOREL_EXPORT ret_t vantorel_socket_gethostbyname (vantorel_socket_t *socket, vantorel_buffer_t *hostname);
VANTOREL_EXPORT ret_t vantorel_socket_pton        (vantorel_socket_t *socket, vantorel_buffer_t *host);
VANTOREL_EXPORT ret_t vantorel_socket_ntop        (vantorel_socket_t *socket, char *dst, size_t cnt);
VANTOREL_EXPORT ret_t vantorel_socket_connect     (vantorel_socket_t *socket);

/* Data transfer */
VANTOREL_EXPORT ret_t vantorel_socket_read        (vantorel_socket_t *socket, char *buf, int buf_size, size_t *pcnt_read);
VANTOREL_EXPORT ret_t vantorel_socket_bufread     (vantorel_socket_t *socket, vantorel_buffer_t *buf, size_t count, size_t *pcnt_read);
VANTOREL_EXPORT ret_t vantorel_socket_write       (vantorel_socket_t *socket, const char *buf, int buf_len, size_t *pcnt_written);
VANTOREL_EXPORT ret_t vantorel_socket_bufwrite    (vantorel_socket_t *socket, vantorel_buffer_t *buf, size_t *pcnt_written);
VANTOREL_EXPORT ret_t vantorel_socket_writev      (vantorel_socket_t *socket, const struct iovec *vector, uint16_t vector_len, size_t *pcnt_written);
VANTOREL_EXPORT ret_t vantorel_socket_sendfile    (vantorel_socket_t *socket, int fd, size_t size, cullong_t *offset, size_t *sent);
/* Like vantorel_socket_write, for bytes the caller follows at once with
 * more (a head with the file-sending call after it): where the system
 * can, they wait for those and leave in the same segments. */
VANTOREL_EXPORT ret_t vantorel_socket_write_more  (vantorel_socket_t *socket, const char *buf, size_t len, size_t *pcnt_written);

/* Socket options */
VANTOREL_EXPORT ret_t vantorel_socket_set_cork    (vantorel_socket_t *socket, vantorel_boolean_t enable);
VANTOREL_EXPORT ret_t vantorel_socket_flush       (vantorel_socket_t *socket);
/* Sets TCP_NODELAY on the listening socket `fd` for the connections
 * accepted on it.  1 where they inherit it (Linux): nothing more is
 * needed; 0 where each accepted socket still needs vantorel_socket_flush
 * (or the option could not be set). */
VANTOREL_EXPORT int   vantorel_socket_listener_set_nodelay (int fd);
VANTOREL_EXPORT ret_t vantorel_socket_set_block_timeout (vantorel_socket_t *socket, cuint_t timeout);
VANTOREL_EXPORT ret_t vantorel_socket_has_block_timeout (vantorel_socket_t *socket);

/* TLS.  A server socket gets its session from the context of the port it
 * was accepted on (vantorel_socket_set_tls_server); vantorel_socket_init_tls
 * then moves the handshake on, one step per call: ret_ok once it is done,
 * ret_eagain when it waits for the peer (the status says for what), and
 * ret_error when it failed or the peer spoke plain HTTP (which is answered
 * with a 400 page).  `vserver` is the site the connection starts with; the
 * name the client asks for chooses the context through the port's name
 * function (base/tls.h).  A client socket is given a context with
 * vantorel_socket_set_tls_client (the default one, which verifies against
 * the system's trust store, when it is not) and shakes hands with
 * vantorel_socket_init_client_tls, which sends `host` as the server name
 * and verifies the certificate for it; results as for the server.
 * vantorel_socket_pending_read tells how many bytes the session holds
 * decrypted: no poller event will come for those. */
VANTOREL_EXPORT ret_t vantorel_socket_set_tls_server  (vantorel_socket_t *socket, struct vantorel_tls_context *ctx);
VANTOREL_EXPORT ret_t vantorel_socket_set_tls_client  (vantorel_socket_t *socket, struct vantorel_tls_context *ctx);
VANTOREL_EXPORT ret_t vantorel_socket_init_tls        (vantorel_socket_t *socket, void *vserver);
VANTOREL_EXPORT ret_t vantorel_socket_init_client_tls (vantorel_socket_t *socket, vantorel_buffer_t *host);
VANTOREL_EXPORT int   vantorel_socket_pending_read    (vantorel_socket_t *socket);

/* Why the last handshake of the socket failed, appended to `text`:
 * ret_deny when the peer's certificate did not verify, ret_error for any
 * other failure, ret_not_found when nothing failed. */
VANTOREL_EXPORT ret_t vantorel_socket_tls_failure     (vantorel_socket_t *socket, vantorel_buffer_t *text);

/* The protocol version and cipher of an established session, appended to
 * `text` ("TLSv1.3 TLS_AES_128_GCM_SHA256"); ret_not_found without one. */
VANTOREL_EXPORT ret_t vantorel_socket_tls_describe    (vantorel_socket_t *socket, vantorel_buffer_t *text);

/* The one connect of every client: creates an IPv4 stream socket in the
 * record, aims it at `host` (a dotted address, else a name to resolve) and
 * `port`, and connects.  With `nonblocking` the descriptor is switched to
 * non-blocking mode before the connect, and ret_eagain means that the
 * connection is under way: wait until the socket is writable and call
 * vantorel_socket_connect(), which then tells how it ended.  Without it
 * the connect blocks.  Results: ret_ok, ret_eagain, ret_not_found (the host
 * has no IPv4 address), ret_deny (refused, or the address is unusable),
 * ret_error.  On every result but ret_ok and ret_eagain the record holds no
 * descriptor any more. */
VANTOREL_EXPORT ret_t vantorel_socket_connect_to (vantorel_socket_t *socket, vantorel_buffer_t *host, cuint_t port,
                                                  vantorel_boolean_t nonblocking);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_SOCKET_H */
