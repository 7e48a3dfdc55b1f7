/* The POSIX side of the socket module (base/socket_private.h): failures
 * are errno values. */
#include "base/socket_private.h"

#include <cerrno>
#include <cstring>

#include <sys/ioctl.h>
#include <sys/time.h>

namespace vantorel_socket_private {

// Translates errno values into conditions and wraps the socket calls whose form differs between
// POSIX systems. A failing wrapper leaves its cause in errno, so last_socket_error has to run
// before another call overwrites it; its result can then go to classify. Nothing here keeps state
// or retries, so an interrupted call comes back to the caller.
condition classify(int err)
{
	/* EAGAIN and EWOULDBLOCK may be one value: no switch. */
	if (err == EINTR)                               return condition::interrupted;
	if (err == EAGAIN || err == EWOULDBLOCK)        return condition::would_block;
	if (err == EINPROGRESS || err == EALREADY)      return condition::in_progress;
	if (err == EPIPE || err == ECONNRESET)          return condition::peer_gone;
	if (err == ETIMEDOUT)                           return condition::timed_out;
	if (err == EHOSTUNREACH)                        return condition::unreachable;
	if (err == ECONNREFUSED || err == EADDRNOTAVAIL ||
	    err == EINVAL || err == ENOENT)             return condition::unusable_address;
	if (err == EISCONN)                             return condition::already_connected;
	return condition::other;
}

int last_socket_error()
{
	return errno;
}

int connect_failure_reason(int, int err)
{
	return err;
}

int set_blocking(int fd)
{
	int nonblocking = 0;
	return ioctl(fd, FIONBIO, &nonblocking) < 0 ? -1 : 0;
}

long send_gathered(int fd, const struct iovec *pieces, int count, int flags)
{
	// Zeroing leaves the address and control fields empty, so the socket must already be
	// connected.
	struct msghdr message;
	memset(&message, 0, sizeof(message));
	message.msg_iov    = const_cast<struct iovec *>(pieces);
	message.msg_iovlen = (size_t)count;
	return (long)sendmsg(fd, &message, flags);
}

int set_receive_timeout(int fd, cuint_t timeout)
{
	struct timeval value;
	// The time-out comes in milliseconds: 2500 becomes 2 seconds and 500000 microseconds. Zero
	// gives a zero timeval, with which a receive waits without limit.
	value.tv_sec  = (time_t)(timeout / 1000);
	value.tv_usec = (suseconds_t)((timeout % 1000) * 1000);
	return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, (const char *)&value, sizeof(value)) != 0 ? -1 : 0;
}

// modes_set tells the caller whether an accepted socket is already non-blocking and close-on-exec;
// after a plain accept both are still to be set.
int accept_socket(int fd, struct sockaddr *sa, socklen_t *len, bool *modes_set)
{
#ifdef SOCK_NONBLOCK
	*modes_set = true;
	return accept4(fd, sa, len, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
	*modes_set = false;
	return accept(fd, sa, len);
#endif
}

bool accepted_sockets_inherit_nodelay()
{
#ifdef __linux__
	return true;
#else
	return false;
#endif
}

int set_listen_address_option(int fd)
{
	int on = 1;
	return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, (const char *)&on, sizeof(on)) != 0 ? -1 : 0;
}

} // namespace vantorel_socket_private
