/* The Windows side of the socket module (base/socket_private.h).
 *
 * Winsock reports failures through WSAGetLastError(), never errno, and
 * with its own codes; the socket library was started by the platform
 * layer when the base library was loaded. */
#include "base/socket_private.h"

#include <windows.h>

namespace vantorel_socket_private {

condition classify(int err)
{
	switch (err) {
	case WSAEINTR:        return condition::interrupted;
	case WSAEWOULDBLOCK:  return condition::would_block;
	case WSAEINPROGRESS:
	case WSAEALREADY:     return condition::in_progress;
	/* Winsock says "aborted" where POSIX says "broken pipe", and
	 * "shut down" for a send after our own shutdown. */
	case WSAECONNRESET:
	case WSAECONNABORTED:
	case WSAESHUTDOWN:    return condition::peer_gone;
	case WSAETIMEDOUT:    return condition::timed_out;
	case WSAEHOSTUNREACH: return condition::unreachable;
	case WSAECONNREFUSED:
	case WSAEADDRNOTAVAIL:
	case WSAEINVAL:       return condition::unusable_address;
	case WSAEISCONN:      return condition::already_connected;
	default:              return condition::other;
	}
}

int last_socket_error()
{
	return WSAGetLastError();
}

int connect_failure_reason(int fd, int err)
{
	/* Calling connect again after a non-blocking attempt failed does not
	 * say why it failed (Winsock answers "aborted" or starts over); the
	 * reason is kept as the socket's pending error. */
	condition first = classify(err);
	if (first != condition::would_block && first != condition::in_progress &&
	    first != condition::already_connected) {
		int pending = 0;
		int len     = sizeof(pending);
		if (getsockopt((SOCKET)fd, SOL_SOCKET, SO_ERROR, (char *)&pending, &len) == 0 && pending != 0)
			err = pending;
	}
	return err;
}

int set_blocking(int fd)
{
	u_long nonblocking = 0;
	return ioctlsocket((SOCKET)fd, FIONBIO, &nonblocking) < 0 ? -1 : 0;
}

int set_receive_timeout(int fd, cuint_t timeout)
{
	/* Winsock takes the time-out as a DWORD of milliseconds; a timeval
	 * would be read as its seconds alone. */
	DWORD value = (DWORD)timeout;
	return setsockopt((SOCKET)fd, SOL_SOCKET, SO_RCVTIMEO, (const char *)&value, sizeof(value)) != 0 ? -1 : 0;
}

int accept_socket(int fd, struct sockaddr *sa, socklen_t *len, bool *modes_set)
{
	*modes_set = false;
	SOCKET s = accept((SOCKET)fd, sa, len);
	return s == INVALID_SOCKET ? -1 : (int)s;
}

bool accepted_sockets_inherit_nodelay()
{
	return false;
}

int set_listen_address_option(int fd)
{
	BOOL on = TRUE;
	return setsockopt((SOCKET)fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, (const char *)&on, sizeof(on)) != 0 ? -1 : 0;
}

long send_gathered(int fd, const struct iovec *pieces, int count, int flags)
{
	WSABUF buffers[VANTOREL_SOCKET_GATHER_MAX];
	if (count > VANTOREL_SOCKET_GATHER_MAX)
		count = VANTOREL_SOCKET_GATHER_MAX;
	for (int i = 0; i < count; i++) {
		buffers[i].buf = static_cast<char *>(pieces[i].iov_base);
		buffers[i].len = (ULONG)pieces[i].iov_len;
	}
	DWORD sent = 0;
	if (WSASend((SOCKET)fd, buffers, (DWORD)count, &sent, (DWORD)flags, NULL, NULL) != 0)
		return -1;
	return (long)sent;
}

} // namespace vantorel_socket_private
