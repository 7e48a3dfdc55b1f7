/* The platform part of the socket module.
 *
 * base/socket.cpp calls the socket API, whose calls are the same on both
 * platforms; what differs is how a failure is reported and what it means,
 * and the form of two options.  Those are here, written once in
 * base/posix/socket.cpp and once in base/win32/socket.cpp.  Not part of
 * the interface: only the library includes this header. */
#ifndef VANTOREL_SOCKET_PRIVATE_H
#define VANTOREL_SOCKET_PRIVATE_H

#include "base/socket.h"
#include "base/util.h"

namespace vantorel_socket_private {

/* What a failed socket call means, whatever the platform's code for it. */
enum class condition {
	interrupted,       /* EINTR */
	would_block,       /* EAGAIN, EWOULDBLOCK */
	in_progress,       /* EINPROGRESS, EALREADY */
	peer_gone,         /* EPIPE, ECONNRESET */
	timed_out,         /* ETIMEDOUT */
	unreachable,       /* EHOSTUNREACH */
	unusable_address,  /* ECONNREFUSED, EADDRNOTAVAIL, EINVAL, ENOENT */
	already_connected, /* EISCONN */
	other
};

/* Sorts the error code of a failed socket call. */
condition classify(int err);

/* The error code of the socket call that failed last in this thread. */
int last_socket_error();

/* The code that says why connect on `fd` failed with `err`. */
int connect_failure_reason(int fd, int err);

/* Puts `fd` into blocking mode: 0, or -1. */
int set_blocking(int fd);

/* Sets the receive time-out of `fd` to `timeout` milliseconds: 0, or -1
 * with the reason in last_socket_error(). */
int set_receive_timeout(int fd, cuint_t timeout);

/* The address option of a listening socket: a restarted server binds at
 * once on POSIX; on Windows the port is held exclusively instead, since
 * address reuse there lets another program take over a bound port. */
int set_listen_address_option(int fd);

/* Accepts one connection on the listening socket `fd` into `sa` (room
 * for `*len` bytes): the new descriptor, or -1 with the reason in
 * last_socket_error().  Where the platform sets a new socket
 * non-blocking and closed on exec in the accepting call itself, it does
 * so and `*modes_set` is true; otherwise the caller sets them. */
int accept_socket(int fd, struct sockaddr *sa, socklen_t *len, bool *modes_set);

/* Whether accepted sockets take TCP_NODELAY from their listening socket. */
bool accepted_sockets_inherit_nodelay();

/* One gathered send of the `count` pieces of `pieces` (count at most
 * VANTOREL_SOCKET_GATHER_MAX): the bytes sent, which may be fewer than
 * asked, or -1 with the reason in last_socket_error().  `flags` are those
 * of send(). */
#define VANTOREL_SOCKET_GATHER_MAX 16
long send_gathered(int fd, const struct iovec *pieces, int count, int flags);

} // namespace vantorel_socket_private

#endif /* VANTOREL_SOCKET_PRIVATE_H */
