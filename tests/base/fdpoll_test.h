/* Helpers of the poller tests: sockets of the loopback kept and closed by
 * the test, pollers of each built method, and the platform's error
 * numbers. */
#ifndef VANTOREL_TESTS_BASE_FDPOLL_TEST_H
#define VANTOREL_TESTS_BASE_FDPOLL_TEST_H

#include "base/fdpoll_private.h"   /* first: it sizes Winsock's fd_set */

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
# include <ws2tcpip.h>
#else
# include <arpa/inet.h>
# include <cerrno>
# include <fcntl.h>
# include <netinet/in.h>
# include <sys/resource.h>
# include <sys/socket.h>
# include <unistd.h>
#endif

#include "tests/support/net.h"
#include "tests/support/support.h"

namespace vantorel_test {

using net::last_error;
using net::loopback;

using clock_type = std::chrono::steady_clock;

/* ------------------------------------------------------ loopback sockets */

#ifdef _WIN32
constexpr int err_would_block = WSAEWOULDBLOCK;
constexpr int err_in_progress = WSAEWOULDBLOCK;
constexpr int err_refused     = WSAECONNREFUSED;
constexpr int err_reset       = WSAECONNRESET;
inline void close_fd(int fd) { vantorel_test::net::raw_close(fd); }
inline void set_nonblocking(int fd)
{
	u_long on = 1;
	ASSERT_EQ(ioctlsocket(static_cast<SOCKET>(fd), FIONBIO, &on), 0);
}
using socklen_type = int;
#else
constexpr int err_would_block = EAGAIN;
constexpr int err_in_progress = EINPROGRESS;
constexpr int err_refused     = ECONNREFUSED;
constexpr int err_reset       = ECONNRESET;
inline void close_fd(int fd) { vantorel_test::net::raw_close(fd); }
inline void set_nonblocking(int fd)
{
	ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
}
using socklen_type = socklen_t;
#endif

inline int new_tcp_socket()
{
	return static_cast<int>(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
}

inline uint16_t port_of(int fd)
{
	sockaddr_in addr;
	socklen_type len = sizeof(addr);
	getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
	return ntohs(addr.sin_port);
}

inline int socket_error(int fd)
{
	int error = -1;
	socklen_type len = sizeof(error);
	getsockopt(fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error), &len);
	return error;
}

inline int send_bytes(int fd, const char *data, int len)
{
	return static_cast<int>(send(fd, data, len, 0));
}

inline int recv_bytes(int fd, char *data, int len)
{
	return static_cast<int>(recv(fd, data, len, 0));
}

struct Pair {
	int client;
	int server;
};

/* Owns the sockets of one test; they are closed when it ends. */
class Sockets {
public:
	/* Accepted ends close first, so that the lingering TIME_WAIT state
	 * holds the listener's port rather than ephemeral ones. */
	~Sockets()
	{
		for (auto it = fds_.rbegin(); it != fds_.rend(); ++it)
			close_fd(*it);
	}

	int keep(int fd)
	{
		fds_.push_back(fd);
		return fd;
	}

	void close_now(int fd)
	{
		auto it = std::find(fds_.begin(), fds_.end(), fd);
		if (it != fds_.end())
			fds_.erase(it);
		close_fd(fd);
	}

	/* A listening socket on 127.0.0.1, on a port the system picks. */
	int listener(int backlog = 128)
	{
		int fd = keep(new_tcp_socket());
		sockaddr_in addr = loopback(0);
		EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
		EXPECT_EQ(listen(fd, backlog), 0);
		return fd;
	}

	/* A socket bound to a port nobody listens on: connecting there is
	 * refused, and no other program can take the port meanwhile. */
	uint16_t refusing_port()
	{
		int fd = keep(new_tcp_socket());
		sockaddr_in addr = loopback(0);
		EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
		return port_of(fd);
	}

	/* A non-blocking connect; `pending` tells whether it is in progress. */
	int connect_nonblocking(uint16_t port, bool *pending)
	{
		int fd = keep(new_tcp_socket());
		set_nonblocking(fd);
		sockaddr_in addr = loopback(port);
		int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
		*pending = rc != 0;
		if (rc != 0) {
			EXPECT_EQ(last_error(), err_in_progress);
		}
		return fd;
	}

	/* A connected pair over 127.0.0.1: both ends non-blocking. */
	Pair connected(int listen_fd)
	{
		Pair p;
		p.client = keep(new_tcp_socket());
		sockaddr_in addr = loopback(port_of(listen_fd));
		EXPECT_EQ(connect(p.client, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
		p.server = keep(static_cast<int>(accept(listen_fd, NULL, NULL)));
		EXPECT_GE(p.server, 0);
		set_nonblocking(p.client);
		set_nonblocking(p.server);
		return p;
	}

	size_t count() const { return fds_.size(); }

private:
	std::vector<int> fds_;
};

/* --------------------------------------------------------------- pollers */

inline std::vector<vantorel_poll_type_t> built_methods()
{
	std::vector<vantorel_poll_type_t> v;
#ifdef __linux__
	v.push_back(vantorel_poll_epoll);
#endif
#ifndef _WIN32
	v.push_back(vantorel_poll_poll);
	v.push_back(vantorel_poll_select);
#endif
	v.push_back(vantorel_poll_win32);
	return v;
}

inline std::vector<vantorel_poll_type_t> select_based_methods()
{
	std::vector<vantorel_poll_type_t> v;
#ifndef _WIN32
	v.push_back(vantorel_poll_select);
#endif
	v.push_back(vantorel_poll_win32);
	return v;
}

inline std::string method_name(const testing::TestParamInfo<vantorel_poll_type_t> &info)
{
	vantorel_fdpoll_t probe = {};
	probe.type = info.param;
	const char *name = "";
	vantorel_fdpoll_get_method_str(&probe, &name);
	return name;
}

/* A poller released at scope end. */
struct Poller {
	vantorel_fdpoll_t *fdp = nullptr;

	Poller(vantorel_poll_type_t type, int capacity)
	{
		EXPECT_EQ(vantorel_fdpoll_new(&fdp, type, 20000, capacity), ret_ok);
	}
	~Poller()
	{
		if (fdp != nullptr)
			vantorel_fdpoll_free(fdp);
	}
	operator vantorel_fdpoll_t *() const { return fdp; }
};

/* Waits until `fd` is reported ready in mode `rw`, at most `msecs`. */
inline bool wait_ready(vantorel_fdpoll_t *fdp, int fd, int rw, int msecs = 5000)
{
	auto deadline = clock_type::now() + std::chrono::milliseconds(msecs);
	for (;;) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
		if (left < 0)
			return false;
		if (vantorel_fdpoll_watch(fdp, static_cast<int>(left)) > 0 && vantorel_fdpoll_check(fdp, fd, rw))
			return true;
	}
}

inline double seconds_since(clock_type::time_point start)
{
	return std::chrono::duration<double>(clock_type::now() - start).count();
}

/* Winsock must be started in each test that opens sockets. */
class PollerTest : public vantorel_test::net::WinsockTest {};

class PollerMethod : public PollerTest, public testing::WithParamInterface<vantorel_poll_type_t> {};
class SelectBased : public PollerTest, public testing::WithParamInterface<vantorel_poll_type_t> {};

/* Sends from `block` until the non-blocking socket would block: its send
 * buffer and the peer's receive buffer are full. */
inline void fill_send_buffer(int fd, std::vector<char> &block)
{
	long long queued = 0;
	for (;;) {
		int n = send_bytes(fd, block.data(), static_cast<int>(block.size()));
		if (n < 0) {
			ASSERT_EQ(last_error(), err_would_block);
			return;
		}
		queued += n;
		ASSERT_LT(queued, 256LL * 1024 * 1024) << "the send buffer never filled";
	}
}

} // namespace vantorel_test

#endif
