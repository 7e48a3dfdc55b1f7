/*
 * Gives tests raw TCP peers and a loopback connection whose accepted end goes through the socket
 * module. A Listener binds and learns its port, then a Connection connects a raw peer to that
 * port, waits until the listener is readable and accepts. The raw reads wait through wait_fd
 * first, so a silent peer ends in a time-out. On Windows the socket library has to be started
 * before any of this, which WinsockTest does.
 */
#include "tests/support/net.h"

#include <cstring>

namespace vantorel_test {
namespace net {

void WinsockTest::SetUp()
{
#ifdef _WIN32
	WSADATA data;
	ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
#endif
}

void WinsockTest::TearDown()
{
#ifdef _WIN32
	WSACleanup();
#endif
}

bool wait_fd(int fd, bool for_writing, int ms)
{
	fd_set set, failed;
	FD_ZERO(&set);
	FD_ZERO(&failed);
	FD_SET(fd, &set);
	FD_SET(fd, &failed);
	struct timeval tv;
	// select takes seconds and microseconds apart: 1500 ms becomes 1 s and 500000 us.
	tv.tv_sec  = ms / 1000;
	tv.tv_usec = (ms % 1000) * 1000;
	// The exception set is passed only when waiting to write, so true may also mean a failed
	// connect: the caller still has to check the outcome.
	int n = for_writing ? select(fd + 1, NULL, &set, &failed, &tv) : select(fd + 1, &set, NULL, NULL, &tv);
	return n >= 1;
}

struct sockaddr_in sockaddr_of(const char *text, uint16_t port)
{
	struct sockaddr_in sa;
	memset(&sa, 0, sizeof(sa));
	sa.sin_family = AF_INET;
	sa.sin_port   = htons(port);
	EXPECT_EQ(inet_pton(AF_INET, text, &sa.sin_addr), 1) << text;
	return sa;
}

struct sockaddr_in loopback(uint16_t port)
{
	struct sockaddr_in sa;
	memset(&sa, 0, sizeof(sa));
	sa.sin_family      = AF_INET;
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	sa.sin_port        = htons(port);
	return sa;
}

struct sockaddr_in local_address(int fd)
{
	struct sockaddr_in sa;
	memset(&sa, 0, sizeof(sa));
#ifdef _WIN32
	int len = sizeof(sa);
#else
	socklen_t len = sizeof(sa);
#endif
	EXPECT_EQ(getsockname(fd, (struct sockaddr *)&sa, &len), 0);
	return sa;
}

std::string dotted(const struct in_addr &addr)
{
	char text[INET_ADDRSTRLEN] = "";
	inet_ntop(AF_INET, &addr, text, sizeof(text));
	return text;
}

int raw_connect(uint16_t port)
{
	int fd = (int)socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	struct sockaddr_in sa = sockaddr_of("127.0.0.1", port);
	if (connect(fd, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
		raw_close(fd);
		return -1;
	}
	return fd;
}

int raw_connect_to(const char *address, uint16_t port)
{
	struct sockaddr_in6 sa6;
	memset(&sa6, 0, sizeof(sa6));
	struct sockaddr_in sa4;
	memset(&sa4, 0, sizeof(sa4));
	bool v6 = inet_pton(AF_INET6, address, &sa6.sin6_addr) == 1;
	if (!v6 && inet_pton(AF_INET, address, &sa4.sin_addr) != 1)
		return -1;
	sa6.sin6_family = AF_INET6;
	sa6.sin6_port   = htons(port);
	sa4.sin_family  = AF_INET;
	sa4.sin_port    = htons(port);
	int fd = (int)socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return -1;
	int rc = v6 ? connect(fd, (struct sockaddr *)&sa6, sizeof(sa6)) : connect(fd, (struct sockaddr *)&sa4, sizeof(sa4));
	if (rc != 0) {
		raw_close(fd);
		return -1;
	}
	return fd;
}

bool ipv6_loopback_available()
{
	int fd = (int)socket(AF_INET6, SOCK_STREAM, 0);
	if (fd < 0)
		return false;
	struct sockaddr_in6 sa;
	memset(&sa, 0, sizeof(sa));
	sa.sin6_family = AF_INET6;
	sa.sin6_addr   = in6addr_loopback;
	// The port is still 0 from the memset, so a port in use cannot spoil the probe.
	bool ok = bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
	raw_close(fd);
	return ok;
}

std::string raw_receive(int fd, size_t want)
{
	std::string got;
	char chunk[65536];
	// `want` is a threshold, not a cap: with 10 wanted, one read that yields 64 bytes returns all
	// 64.
	while (got.size() < want && wait_readable(fd)) {
		int n = (int)recv(fd, chunk, sizeof(chunk), 0);
		if (n <= 0)
			break;
		got.append(chunk, (size_t)n);
	}
	return got;
}

bool sees_end_of_stream(int fd)
{
	char c;
	// If data is pending instead, one byte of it is consumed and the answer is false.
	return wait_readable(fd) && recv(fd, &c, 1, 0) == 0;
}

Listener::Listener()
{
	vantorel_socket_init(&sock);
	vantorel_buffer_t loopback_text;
	vantorel_buffer_fake(&loopback_text, "127.0.0.1", 9);
	EXPECT_EQ(vantorel_socket_set_client(&sock, AF_INET), ret_ok);
	// Port 0 lets the system choose; the real number exists only after the bind and is read back
	// below.
	EXPECT_EQ(vantorel_socket_bind(&sock, 0, &loopback_text), ret_ok);
	EXPECT_EQ(vantorel_socket_listen(&sock, 16), ret_ok);
	port = ntohs(local_address(sock.socket).sin_port);
}

Listener::~Listener()
{
	if (sock.socket >= 0)
		vantorel_socket_close(&sock);
}

Connection::Connection()
{
	vantorel_socket_init(&accepted);
	// The backlog completes this blocking connect before anything is accepted, so one thread can
	// drive both ends.
	peer = raw_connect(listener.port);
	EXPECT_GE(peer, 0);
	EXPECT_TRUE(wait_readable(listener.fd()));
	EXPECT_EQ(vantorel_socket_accept(&accepted, listener.fd()), ret_ok);
}

Connection::~Connection()
{
	if (accepted.socket >= 0)
		vantorel_socket_close(&accepted);
	if (peer >= 0)
		raw_close(peer);
}

void Connection::peer_send(const std::string &data)
{
	ASSERT_EQ(send(peer, data.data(), (int)data.size(), 0), (int)data.size());
}

} // namespace net
} // namespace vantorel_test
