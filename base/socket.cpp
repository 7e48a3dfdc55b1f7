/* TCP stream sockets over IPv4 and IPv6, plain or with a TLS session, and
 * the mapping of system errors onto results that every caller of the
 * network relies on.
 *
 * The failure of a socket call is first sorted into one of a few
 * conditions (interrupted, would block, connection gone, ...); each
 * operation then decides what a condition means for it, from the table in
 * its own function.  Keeping the sorting in one place is what lets the
 * Windows error codes, which are not the errno values, stand for the same
 * conditions.
 *
 * The sorting and the few calls whose form differs between the platforms
 * are in base/posix/socket.cpp and base/win32/socket.cpp, behind
 * base/socket_private.h.  A socket's TLS session is driven by base/tls.cpp
 * behind base/tls_private.h; the transfers here hand over to it. */
#include "base/socket.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "base/socket_private.h"
#include "base/tls_private.h"
#include "base/util.h"

namespace {

using namespace vantorel_socket_private;

/* ------------------------------------------------------------- platform */

/* SOCKET values fit the int descriptor of the record on the 32-bit
 * Windows target; an invalid one is all ones, -1, on both platforms. */
using native_socket_t = decltype(::socket(AF_INET, SOCK_STREAM, 0));
using native_length_t = socklen_t;

native_socket_t native(int fd) { return (native_socket_t)fd; }
int             from_native(native_socket_t s) { return s == (native_socket_t)-1 ? -1 : (int)s; }

/* Writing to a peer that has reset the connection must come back as an
 * error instead of killing the process with SIGPIPE.  Winsock has no
 * SIGPIPE to suppress, and no flag for it. */
#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

/* Bytes that the caller follows at once with more (a head before the
 * file-sending call) wait for them instead of leaving alone. */
#ifdef MSG_MORE
constexpr int more_flag = MSG_MORE;
#else
constexpr int more_flag = 0;
#endif

constexpr int ipv4_address_len = (int)sizeof(struct sockaddr_in);
constexpr int ipv6_address_len = (int)sizeof(struct sockaddr_in6);
static_assert(sizeof(struct sockaddr_in) == 16, "an IPv4 socket address is 16 bytes");
static_assert(sizeof(struct sockaddr_in6) == 28, "an IPv6 socket address is 28 bytes");

int address_len(int family)
{
	return family == AF_INET6 ? ipv6_address_len : ipv4_address_len;
}

bool uses_tls(const vantorel_socket_t *socket)
{
	return socket->tls != NULL && socket->is_tls == TLS;
}

/* A peer that reached a dual-stack listener over IPv4 is an IPv4 peer:
 * access lists, logs and forwarded addresses see its IPv4 address. */
void unmap_ipv4(vantorel_sockaddr_t *sa)
{
	if (sa->sa.sa_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&sa->sa_in6.sin6_addr))
		return;
	struct sockaddr_in v4;
	memset(&v4, 0, sizeof(v4));
	v4.sin_family = AF_INET;
	v4.sin_port   = sa->sa_in6.sin6_port;
	memcpy(&v4.sin_addr, &sa->sa_in6.sin6_addr.s6_addr[12], 4);
	memset(sa, 0, sizeof(*sa));
	sa->sa_in = v4;
}

/* The text of an address without brackets ("[::1]" is "::1"), in `out`. */
bool address_text(vantorel_buffer_t *host, char *out, size_t size)
{
	const char *text = host->buf;
	size_t      len  = host->len;
	if (len >= 2 && text[0] == '[' && text[len - 1] == ']') {
		text++;
		len -= 2;
	}
	if (len == 0 || len >= size)
		return false;
	memcpy(out, text, len);
	out[len] = '\0';
	return true;
}

/* The stream addresses of a host name or address text ("[::1]" taken
 * without its brackets), of either family: the caller frees `found` with
 * freeaddrinfo.  false when the name has none. */
bool stream_addresses(vantorel_buffer_t *host, struct addrinfo **found)
{
	char text[256];
	if (host->buf == NULL || !address_text(host, text, sizeof(text)))
		return false;
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family   = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	*found = NULL;
	return getaddrinfo(text, NULL, &hints, found) == 0 && *found != NULL;
}

/* What a failed read, write or writev means.  `format` is the message of
 * an unexpected error, naming the call. */
ret_t transfer_failure(vantorel_socket_t *socket, int err, const char *format, int line)
{
	switch (classify(err)) {
	case condition::interrupted:
	case condition::would_block:
		return ret_eagain;
	case condition::peer_gone:
		/* Quiet: the caller ends the connection without a log line. */
		socket->status = socket_closed;
		return ret_error;
	case condition::timed_out:
	case condition::unreachable:
		return ret_error;
	default:
		vantorel_print_errno_at(err, VANTOREL_SOURCE_NAME, line, format, socket->socket);
		return ret_error;
	}
}

#define READ_FAILED   "read(%d, ..): '${errno}'\n"
#define WRITE_FAILED  "write(%d, ..): '${errno}'\n"
#define WRITEV_FAILED "writev(%d, ..): '${errno}'\n"

/* One send of at most INT_MAX bytes; a longer piece is sent in part, which
 * every caller already handles. */
long send_once(int fd, const void *data, size_t len)
{
	int chunk = len > (size_t)INT_MAX ? INT_MAX : (int)len;
	return (long)send(native(fd), (const char *)data, chunk, send_flags);
}

ret_t set_nodelay_option(int fd, int value, int *error)
{
	for (;;) {
		if (setsockopt(native(fd), IPPROTO_TCP, TCP_NODELAY, (const char *)&value, sizeof(value)) == 0)
			return ret_ok;
		*error = last_socket_error();
		if (classify(*error) != condition::interrupted)
			return ret_error;
	}
}

/* Closes a descriptor that is not handed out. */
void discard(int fd)
{
	vantorel_fd_close(fd);
}

} // namespace

/* ------------------------------------------------------------ life cycle */

ret_t vantorel_socket_init(vantorel_socket_t *socket)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	socket->tls = NULL;
	return vantorel_socket_clean(socket);
}

ret_t vantorel_socket_clean(vantorel_socket_t *socket)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	socket->socket          = -1;
	socket->status          = socket_closed;
	socket->is_tls          = non_TLS;
	socket->client_addr_len = -1;
	memset(&socket->client_addr, 0, sizeof(socket->client_addr));
	if (socket->tls != NULL)
		vantorel_tls_private::release(socket);
	return ret_ok;
}

ret_t vantorel_socket_mrproper(vantorel_socket_t *socket)
{
	(void)socket;
	return ret_ok;
}

ret_t vantorel_socket_close(vantorel_socket_t *socket)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	if (socket->socket < 0)
		return ret_error;

	if (socket->tls != NULL) {
		vantorel_tls_private::close_notify(socket);
		vantorel_tls_private::release(socket);
	}
	ret_t ret = vantorel_fd_close(socket->socket);

	socket->socket = -1;
	socket->status = socket_closed;
	socket->is_tls = non_TLS;
	return ret;
}

ret_t vantorel_socket_shutdown(vantorel_socket_t *socket, int how)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	if (socket->status == socket_closed)
		return ret_eof;
	if (socket->socket < 0)
		return ret_error;
	/* The closing alert goes before the end of the stream, so that the
	 * peer can tell a finished answer from a cut one. */
	if (socket->tls != NULL && how != 0)
		vantorel_tls_private::close_notify(socket);
	return shutdown(native(socket->socket), how) == 0 ? ret_ok : ret_error;
}

ret_t vantorel_socket_set_status(vantorel_socket_t *socket, vantorel_socket_status_t status)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	socket->status = status;
	return ret_ok;
}

/* ----------------------------------------------------------- server side */

ret_t vantorel_socket_set_client(vantorel_socket_t *socket, unsigned short int family)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);

	/* Stored before anything else, so that the caller's close releases
	 * it whatever happens below. */
	socket->socket = from_native(::socket(family, SOCK_STREAM, 0));
	if (socket->socket < 0)
		return ret_error;

	if (family != AF_INET && family != AF_INET6) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}

	memset(&socket->client_addr, 0, sizeof(socket->client_addr));
	socket->client_addr.sa.sa_family = family;
	socket->client_addr_len          = address_len(family);
	return ret_ok;
}

ret_t vantorel_socket_bind(vantorel_socket_t *socket, cuint_t port, vantorel_buffer_t *listen_to)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);

	int family = socket->client_addr.sa.sa_family;
	if (family != AF_INET && family != AF_INET6) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}
	/* A larger number would silently bind another port. */
	if (port > 65535)
		return ret_error;

	if (listen_to != NULL && listen_to->len > 0) {
		ret_t ret = vantorel_socket_pton(socket, listen_to);
		if (ret != ret_ok)
			return ret;
	} else if (family == AF_INET) {
		socket->client_addr.sa_in.sin_addr.s_addr = htonl(INADDR_ANY);
	} else {
		socket->client_addr.sa_in6.sin6_addr = in6addr_any;
	}
	if (family == AF_INET)
		socket->client_addr.sa_in.sin_port = htons((uint16_t)port);
	else
		socket->client_addr.sa_in6.sin6_port = htons((uint16_t)port);

	if (bind(native(socket->socket), &socket->client_addr.sa, socket->client_addr_len) != 0)
		return ret_error;
	return ret_ok;
}

int vantorel_socket_last_error(void)
{
	return last_socket_error();
}

ret_t vantorel_socket_set_listen_options(vantorel_socket_t *socket)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	if (set_listen_address_option(socket->socket) != 0)
		return ret_error;
	struct linger off = {0, 0};
	(void) setsockopt(native(socket->socket), SOL_SOCKET, SO_LINGER, (const char *)&off, sizeof(off));
	return ret_ok;
}

ret_t vantorel_socket_set_dual_stack(vantorel_socket_t *socket, vantorel_boolean_t enable)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	int only_v6 = enable ? 0 : 1;
	return setsockopt(native(socket->socket), IPPROTO_IPV6, IPV6_V6ONLY, (const char *)&only_v6, sizeof(only_v6)) == 0
	       ? ret_ok : ret_error;
}

ret_t vantorel_socket_lookup(vantorel_buffer_t *name, vantorel_buffer_t *address)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && address != NULL, ret_error);
	struct addrinfo *found = NULL;
	if (!stream_addresses(name, &found))
		return ret_not_found;

	ret_t ret = ret_not_found;
	for (int family : {AF_INET, AF_INET6}) {
		for (struct addrinfo *i = found; i != NULL && ret == ret_not_found; i = i->ai_next) {
			if (i->ai_family != family || i->ai_addr == NULL)
				continue;
			char        out[INET6_ADDRSTRLEN];
			const void *bytes = family == AF_INET ? (const void *)&((struct sockaddr_in *)i->ai_addr)->sin_addr
			                                      : (const void *)&((struct sockaddr_in6 *)i->ai_addr)->sin6_addr;
			if (inet_ntop(family, bytes, out, sizeof(out)) != NULL)
				ret = vantorel_buffer_add(address, out, (cuint_t)strlen(out));
		}
	}
	freeaddrinfo(found);
	return ret;
}

ret_t vantorel_socket_lookup_families(const char *name, struct in_addr *ipv4, vantorel_boolean_t *has_ipv4,
                                      struct in6_addr *ipv6, vantorel_boolean_t *has_ipv6)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && ipv4 != NULL && has_ipv4 != NULL && ipv6 != NULL && has_ipv6 != NULL,
	                        ret_error);
	memset(ipv4, 0, sizeof(*ipv4));
	memset(ipv6, 0, sizeof(*ipv6));
	*has_ipv4 = false;
	*has_ipv6 = false;

	vantorel_buffer_t given = VANTOREL_BUF_INIT;
	vantorel_buffer_fake(&given, name, (cuint_t)strlen(name));
	struct addrinfo *found = NULL;
	if (!stream_addresses(&given, &found))
		return ret_not_found;
	for (struct addrinfo *i = found; i != NULL; i = i->ai_next) {
		if (i->ai_addr == NULL)
			continue;
		if (i->ai_family == AF_INET && !*has_ipv4) {
			*ipv4     = ((struct sockaddr_in *)i->ai_addr)->sin_addr;
			*has_ipv4 = true;
		} else if (i->ai_family == AF_INET6 && !*has_ipv6) {
			*ipv6     = ((struct sockaddr_in6 *)i->ai_addr)->sin6_addr;
			*has_ipv6 = true;
		}
	}
	freeaddrinfo(found);
	return *has_ipv4 || *has_ipv6 ? ret_ok : ret_not_found;
}

ret_t vantorel_socket_listen(vantorel_socket_t *socket, int backlog)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	return listen(native(socket->socket), backlog) == 0 ? ret_ok : ret_error;
}

ret_t vantorel_socket_accept_fd(int server_socket, int *new_fd, vantorel_sockaddr_t *sa)
{
	VANTOREL_RETURN_IF_FAIL(new_fd != NULL && sa != NULL, ret_error);

	native_length_t len = (native_length_t)sizeof(*sa);
	bool modes_set = false;
	int  fd = accept_socket(server_socket, &sa->sa, &len, &modes_set);
	if (fd < 0) {
		switch (classify(last_socket_error())) {
		case condition::interrupted:
		case condition::would_block:
			return ret_eagain;
		default:
			return ret_error;
		}
	}

	/* From here on the descriptor is ours until it is handed out: every
	 * failure closes it. */
	if (!modes_set && vantorel_fd_set_closexec(fd) != ret_ok) {
		discard(fd);
		return ret_error;
	}
	/* The "no delay" descriptor flag is the non-blocking one where the
	 * accept set that already. */
	if (!modes_set && vantorel_fd_set_nodelay(fd, true) != ret_ok) {
		VANTOREL_PRINT_AT("Could not disable Nagle's algorithm.\n");
		discard(fd);
		return ret_error;
	}
	if (!modes_set && vantorel_fd_set_nonblocking(fd, true) != ret_ok) {
		VANTOREL_PRINT_AT("Could not set non-blocking.\n");
		discard(fd);
		return ret_error;
	}

	*new_fd = fd;
	return ret_ok;
}

ret_t vantorel_socket_set_sockaddr(vantorel_socket_t *socket, int fd, vantorel_sockaddr_t *sa)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && sa != NULL, ret_error);

	unmap_ipv4(sa);
	int family = sa->sa.sa_family;
	if (family != AF_INET && family != AF_INET6) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}

	socket->client_addr_len = address_len(family);
	memset(&socket->client_addr, 0, sizeof(socket->client_addr));
	memcpy(&socket->client_addr, sa, (size_t)socket->client_addr_len);
	socket->status = socket_reading;
	socket->socket = fd;
	return ret_ok;
}

ret_t vantorel_socket_accept(vantorel_socket_t *socket, int server_socket)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);

	int                 fd = -1;
	vantorel_sockaddr_t sa;
	memset(&sa, 0, sizeof(sa));

	ret_t ret = vantorel_socket_accept_fd(server_socket, &fd, &sa);
	if (ret != ret_ok)
		return ret;

	ret = vantorel_socket_set_sockaddr(socket, fd, &sa);
	if (ret != ret_ok) {
		discard(fd);
		socket->socket = -1;
		return ret;
	}
	return ret_ok;
}

/* ----------------------------------------------------------- client side */

ret_t vantorel_socket_gethostbyname(vantorel_socket_t *socket, vantorel_buffer_t *hostname)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && hostname != NULL, ret_error);

	if (socket->client_addr.sa.sa_family == AF_UNIX) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_no_sys;
	}
	return vantorel_gethostbyname(hostname->buf != NULL ? hostname->buf : "",
	                              &socket->client_addr.sa_in.sin_addr);
}

ret_t vantorel_socket_pton(vantorel_socket_t *socket, vantorel_buffer_t *host)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && host != NULL, ret_error);

	int family = socket->client_addr.sa.sa_family;
	if (family != AF_INET && family != AF_INET6) {
		VANTOREL_PRINT_AT("ERROR: Unknown socket family: %d\n", family);
		return ret_error;
	}
	if (host->buf == NULL || host->len == 0)
		return ret_error;
	if (family == AF_INET)
		return inet_pton(AF_INET, host->buf, &socket->client_addr.sa_in.sin_addr) == 1 ? ret_ok : ret_error;

	char text[INET6_ADDRSTRLEN + 2];
	if (!address_text(host, text, sizeof(text)))
		return ret_error;
	return inet_pton(AF_INET6, text, &socket->client_addr.sa_in6.sin6_addr) == 1 ? ret_ok : ret_error;
}

ret_t vantorel_socket_ntop(vantorel_socket_t *socket, char *dst, size_t cnt)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && dst != NULL, ret_error);

	int family = socket->client_addr.sa.sa_family;
	if (socket->socket < 0 || (family != AF_INET && family != AF_INET6)) {
		errno = EAFNOSUPPORT;
		return ret_error;
	}
	/* The conversion works on a copy, so that a failure (text too long
	 * for `cnt`) leaves the caller's area untouched. */
	char        text[INET6_ADDRSTRLEN];
	const void *address = family == AF_INET ? (const void *)&socket->client_addr.sa_in.sin_addr
	                                        : (const void *)&socket->client_addr.sa_in6.sin6_addr;
	if (inet_ntop(family, address, text, sizeof(text)) == NULL)
		return ret_error;
	size_t len = strlen(text);
	if (len + 1 > cnt) {
		errno = ENOSPC;
		return ret_error;
	}
	memcpy(dst, text, len + 1);
	return ret_ok;
}

ret_t vantorel_socket_connect(vantorel_socket_t *socket)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);

	int family = socket->client_addr.sa.sa_family;
	if (family != AF_INET && family != AF_INET6) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_no_sys;
	}

	if (connect(native(socket->socket), &socket->client_addr.sa, address_len(family)) == 0) {
		socket->status = socket_reading;
		return ret_ok;
	}

	int err = connect_failure_reason(socket->socket, last_socket_error());
	switch (classify(err)) {
	case condition::already_connected:
		socket->status = socket_reading;
		return ret_ok;
	case condition::would_block:
	case condition::in_progress:
		return ret_eagain;
	case condition::timed_out:
		return ret_error;
	case condition::unusable_address:
		return ret_deny;
	default:
		VANTOREL_PRINT_ERRNO_AT(err, "Cannot connect: '${errno}'\n");
		return ret_error;
	}
}

/* --------------------------------------------------------- data transfer */

ret_t vantorel_socket_read(vantorel_socket_t *socket, char *buf, int buf_size, size_t *pcnt_read)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && pcnt_read != NULL, ret_error);
	*pcnt_read = 0;
	VANTOREL_RETURN_IF_FAIL(buf != NULL && buf_size > 0, ret_error);

	if (socket->status == socket_closed)
		return ret_eof;
	if (uses_tls(socket))
		return vantorel_tls_private::read(socket, buf, buf_size, pcnt_read);

	long len = (long)recv(native(socket->socket), buf, buf_size, 0);
	if (len > 0) {
		*pcnt_read = (size_t)len;
		return ret_ok;
	}
	if (len == 0) {
		socket->status = socket_closed;
		return ret_eof;
	}
	return transfer_failure(socket, last_socket_error(), READ_FAILED, __LINE__);
}

ret_t vantorel_socket_bufread(vantorel_socket_t *socket, vantorel_buffer_t *buf, size_t count, size_t *pcnt_read)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && buf != NULL && pcnt_read != NULL, ret_error);
	*pcnt_read = 0;

	/* One receive takes at most INT_MAX bytes; asking for more only
	 * reserves memory that cannot be filled. */
	if (count > (size_t)INT_MAX)
		count = INT_MAX;

	ret_t ret = vantorel_buffer_ensure_size(buf, (size_t)buf->len + count + 2);
	if (ret != ret_ok)
		return ret;

	ret = vantorel_socket_read(socket, buf->buf + buf->len, (int)count, pcnt_read);
	if (*pcnt_read > 0) {
		buf->len += (cuint_t)*pcnt_read;
		buf->buf[buf->len] = '\0';
	}
	return ret;
}

ret_t vantorel_socket_write(vantorel_socket_t *socket, const char *buf, int buf_len, size_t *pcnt_written)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && pcnt_written != NULL, ret_error);
	*pcnt_written = 0;
	VANTOREL_RETURN_IF_FAIL(buf != NULL && buf_len > 0, ret_error);
	if (uses_tls(socket))
		return vantorel_tls_private::write(socket, buf, buf_len, pcnt_written);

	long len = send_once(socket->socket, buf, (size_t)buf_len);
	if (len > 0) {
		*pcnt_written = (size_t)len;
		return ret_ok;
	}
	if (len == 0)
		return ret_eagain;
	return transfer_failure(socket, last_socket_error(), WRITE_FAILED, __LINE__);
}

ret_t vantorel_socket_bufwrite(vantorel_socket_t *socket, vantorel_buffer_t *buf, size_t *pcnt_written)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	/* A buffer beyond INT_MAX bytes goes out in part, like any write. */
	int len = buf->len > (cuint_t)INT_MAX ? INT_MAX : (int)buf->len;
	return vantorel_socket_write(socket, buf->buf, len, pcnt_written);
}

ret_t vantorel_socket_writev(vantorel_socket_t *socket, const struct iovec *vector, uint16_t vector_len,
                             size_t *pcnt_written)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && pcnt_written != NULL, ret_error);
	*pcnt_written = 0;
	VANTOREL_RETURN_IF_FAIL(vector != NULL && vector_len > 0, ret_error);

	/* One gathered send: the pieces leave together, in one segment when
	 * they fit.  Empty pieces are left out; what does not fit in one call
	 * goes out at the next, like any partial write. */
	struct iovec pieces[VANTOREL_SOCKET_GATHER_MAX];
	int          count = 0;
	for (uint16_t i = 0; i < vector_len && count < VANTOREL_SOCKET_GATHER_MAX; i++) {
		if (vector[i].iov_len > 0)
			pieces[count++] = vector[i];
	}
	if (count == 0)
		return ret_ok;
	if (uses_tls(socket))
		return vantorel_tls_private::writev(socket, pieces, count, pcnt_written);

	long sent = send_gathered(socket->socket, pieces, count, send_flags);
	if (sent < 0)
		return transfer_failure(socket, last_socket_error(), WRITEV_FAILED, __LINE__);
	*pcnt_written = (size_t)sent;
	return sent > 0 ? ret_ok : ret_eagain;
}

ret_t vantorel_socket_write_more(vantorel_socket_t *socket, const char *buf, size_t len, size_t *pcnt_written)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && pcnt_written != NULL, ret_error);
	*pcnt_written = 0;
	if (len == 0)
		return ret_ok;
	struct iovec piece = {const_cast<char *>(buf), len};
	if (uses_tls(socket))
		return vantorel_tls_private::writev(socket, &piece, 1, pcnt_written);

	long sent = send_gathered(socket->socket, &piece, 1, send_flags | more_flag);
	if (sent < 0)
		return transfer_failure(socket, last_socket_error(), WRITEV_FAILED, __LINE__);
	*pcnt_written = (size_t)sent;
	return sent > 0 ? ret_ok : ret_eagain;
}

ret_t vantorel_socket_sendfile(vantorel_socket_t *socket, int fd, size_t size, cullong_t *offset, size_t *sent)
{
	(void)socket;
	(void)fd;
	(void)offset;
	(void)sent;

	/* Not offered in this build: file data goes out through reads and
	 * writes or from memory mappings. */
	if (size == 0)
		return ret_ok;
	VANTOREL_SHOULDNT_HAPPEN();
	return ret_error;
}

/* -------------------------------------------------------- socket options */

ret_t vantorel_socket_set_cork(vantorel_socket_t *socket, vantorel_boolean_t enable)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);

	int error = 0;
	if (set_nodelay_option(socket->socket, enable ? 0 : 1, &error) == ret_ok)
		return ret_ok;

	if (enable)
		VANTOREL_PRINT_ERRNO_AT(error, "ERROR: Removing TCP_NODELAY to fd %d: ${errno}\n", socket->socket);
	else
		VANTOREL_PRINT_ERRNO_AT(error, "ERROR: Setting TCP_NODELAY to fd %d: ${errno}\n", socket->socket);
	return ret_error;
}

ret_t vantorel_socket_flush(vantorel_socket_t *socket)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	int error = 0;
	return set_nodelay_option(socket->socket, 1, &error);
}

int vantorel_socket_listener_set_nodelay(int fd)
{
	int error = 0;
	if (fd < 0 || set_nodelay_option(fd, 1, &error) != ret_ok)
		return 0;
	return accepted_sockets_inherit_nodelay() ? 1 : 0;
}

ret_t vantorel_socket_set_block_timeout(vantorel_socket_t *socket, cuint_t timeout)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);

	int fd = socket->socket;
	if (fd < 0)
		return ret_error;

	/* Blocking mode first: the time-out only matters to blocking calls. */
	if (set_blocking(fd) < 0) {
		VANTOREL_PRINT_AT("ioctl (%d, FIONBIO, &%d) = %d\n", fd, 0, -1);
		return ret_error;
	}

	if (set_receive_timeout(fd, timeout) != 0) {
		VANTOREL_PRINT_ERRNO_AT(last_socket_error(),
		                        "Couldn't set SO_RCVTIMEO, fd=%d, timeout=%d: '${errno}'\n", fd, (int)timeout);
		return ret_error;
	}
	return ret_ok;
}

ret_t vantorel_socket_has_block_timeout(vantorel_socket_t *socket)
{
	(void)socket;
	return ret_ok;
}

/* ------------------------------------------------------------------- TLS */

ret_t vantorel_socket_set_tls_server(vantorel_socket_t *socket, struct vantorel_tls_context *ctx)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && ctx != NULL, ret_error);
	return vantorel_tls_private::attach_server(socket, ctx);
}

ret_t vantorel_socket_set_tls_client(vantorel_socket_t *socket, struct vantorel_tls_context *ctx)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	return vantorel_tls_private::attach_client(socket, ctx);
}

ret_t vantorel_socket_init_tls(vantorel_socket_t *socket, void *vserver)
{
	(void)vserver;
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	/* A plain connection upgraded in place has no session: nothing to
	 * shake hands over. */
	if (socket->tls == NULL)
		return ret_ok;
	return vantorel_tls_private::handshake(socket, NULL);
}

ret_t vantorel_socket_init_client_tls(vantorel_socket_t *socket, vantorel_buffer_t *host)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL, ret_error);
	if (socket->tls == NULL) {
		ret_t ret = vantorel_tls_private::attach_client(socket, NULL);
		if (ret != ret_ok)
			return ret;
	}
	return vantorel_tls_private::handshake(socket, host);
}

int vantorel_socket_pending_read(vantorel_socket_t *socket)
{
	if (socket == NULL || !uses_tls(socket))
		return 0;
	return vantorel_tls_private::pending(socket);
}

ret_t vantorel_socket_tls_failure(vantorel_socket_t *socket, vantorel_buffer_t *text)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && text != NULL, ret_error);
	if (socket->tls == NULL)
		return ret_not_found;
	return vantorel_tls_private::failure(socket, text);
}

ret_t vantorel_socket_tls_describe(vantorel_socket_t *socket, vantorel_buffer_t *text)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && text != NULL, ret_error);
	if (socket->tls == NULL)
		return ret_not_found;
	return vantorel_tls_private::describe(socket, text);
}

/* ---------------------------------------------------- connecting a client */

namespace {

/* Aims the record at one address and connects; see vantorel_socket_connect_to. */
ret_t connect_one(vantorel_socket_t *socket, const struct sockaddr *address, int family, cuint_t port,
                  vantorel_boolean_t nonblocking)
{
	if (vantorel_socket_set_client(socket, (unsigned short)family) != ret_ok) {
		if (socket->socket >= 0)
			vantorel_socket_close(socket);
		return ret_error;
	}
	memcpy(&socket->client_addr, address, (size_t)address_len(family));
	if (family == AF_INET)
		socket->client_addr.sa_in.sin_port = htons((uint16_t)port);
	else
		socket->client_addr.sa_in6.sin6_port = htons((uint16_t)port);

	if (nonblocking && vantorel_fd_set_nonblocking(socket->socket, true) != ret_ok) {
		vantorel_socket_close(socket);
		return ret_error;
	}
	ret_t ret = vantorel_socket_connect(socket);
	if (ret != ret_ok && ret != ret_eagain) {
		/* A later attempt starts over instead of writing to a dead socket. */
		vantorel_socket_close(socket);
	}
	return ret;
}

} // namespace

ret_t vantorel_socket_connect_to(vantorel_socket_t *socket, vantorel_buffer_t *host, cuint_t port,
                                 vantorel_boolean_t nonblocking)
{
	VANTOREL_RETURN_IF_FAIL(socket != NULL && host != NULL, ret_error);

	/* A larger number would silently reach another port. */
	if (port == 0 || port > 65535)
		return ret_error;

	struct addrinfo *found = NULL;
	if (!stream_addresses(host, &found))
		return ret_not_found;

	/* IPv4 addresses first, then IPv6: a name that has both reaches the
	 * servers that listen on IPv4 only.  A blocking connect that is
	 * refused tries the next address; a non-blocking one takes the first. */
	ret_t ret = ret_not_found;
	for (int family : {AF_INET, AF_INET6}) {
		for (struct addrinfo *i = found; i != NULL; i = i->ai_next) {
			if (i->ai_family != family || i->ai_addr == NULL)
				continue;
			ret = connect_one(socket, i->ai_addr, family, port, nonblocking);
			if (ret == ret_ok || ret == ret_eagain || nonblocking)
				goto done;
		}
	}
done:
	freeaddrinfo(found);
	return ret;
}

/* Name resolution for the utilities' host look-up (base/util.h); it
 * lives here because the resolver comes with the socket headers. */
ret_t vantorel_gethostbyname(const char *hostname, void *addr)
{
	VANTOREL_RETURN_IF_FAIL(hostname != NULL && addr != NULL, ret_error);

	/* Only IPv4 is asked for: the caller's record holds an IPv4 address,
	 * so a longer address could never be copied over it. */
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family   = AF_INET;
	hints.ai_socktype = SOCK_STREAM;

	struct addrinfo *found  = NULL;
	int              status = getaddrinfo(hostname, NULL, &hints, &found);
	if (status != 0 || found == NULL || found->ai_addr == NULL || found->ai_family != AF_INET) {
		if (found != NULL)
			freeaddrinfo(found);
		return ret_error;
	}

	memcpy(addr, &((struct sockaddr_in *)found->ai_addr)->sin_addr, sizeof(struct in_addr));
	freeaddrinfo(found);
	return ret_ok;
}
