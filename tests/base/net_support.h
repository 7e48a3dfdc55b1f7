/* Helpers of the network tests: the socket library start-up on Windows,
 * bounded waits on descriptors, raw peer sockets and a loopback listener.
 * Every wait has a time limit, so a fault shows up as a failed check and
 * never as a hung suite. */
#ifndef VANTOREL_TESTS_NET_SUPPORT_H
#define VANTOREL_TESTS_NET_SUPPORT_H

#include "base/socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#ifdef _WIN32
# include <windows.h>
#else
# include <sys/select.h>
# include <unistd.h>
#endif

namespace vantorel_net_test {

/* A generous bound: loopback events arrive in microseconds, but a loaded
 * machine running the sanitizer and Wine suites side by side is slow. */
constexpr int wait_limit_ms = 5000;

#ifdef _WIN32
constexpr int shut_read  = SD_RECEIVE;
constexpr int shut_write = SD_SEND;
inline int  last_error() { return WSAGetLastError(); }
inline void raw_close(int fd) { closesocket((SOCKET)fd); }
#else
constexpr int shut_read  = SHUT_RD;
constexpr int shut_write = SHUT_WR;
inline int  last_error() { return errno; }
inline void raw_close(int fd) { close(fd); }
#endif

/* Waits until `fd` is readable (or writable); false on time-out.  Winsock
 * reports a failed connect as an exception, not as writability. */
inline bool wait_fd(int fd, bool for_writing, int ms = wait_limit_ms)
{
	fd_set set, failed;
	FD_ZERO(&set);
	FD_ZERO(&failed);
	FD_SET(fd, &set);
	FD_SET(fd, &failed);
	struct timeval tv;
	tv.tv_sec  = ms / 1000;
	tv.tv_usec = (ms % 1000) * 1000;
	int n = for_writing ? select(fd + 1, NULL, &set, &failed, &tv) : select(fd + 1, &set, NULL, NULL, &tv);
	return n >= 1;
}

inline bool wait_readable(int fd, int ms = wait_limit_ms) { return wait_fd(fd, false, ms); }
inline bool wait_writable(int fd, int ms = wait_limit_ms) { return wait_fd(fd, true, ms); }

inline struct sockaddr_in sockaddr_of(const char *text, uint16_t port = 0)
{
	struct sockaddr_in sa;
	memset(&sa, 0, sizeof(sa));
	sa.sin_family = AF_INET;
	sa.sin_port   = htons(port);
	EXPECT_EQ(inet_pton(AF_INET, text, &sa.sin_addr), 1) << text;
	return sa;
}

inline struct sockaddr_in local_address(int fd)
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

inline std::string dotted(const struct in_addr &addr)
{
	char text[INET_ADDRSTRLEN] = "";
	inet_ntop(AF_INET, &addr, text, sizeof(text));
	return text;
}

/* A blocking peer connected to 127.0.0.1:port; -1 on failure. */
inline int raw_connect(uint16_t port)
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

/* Reads what arrives within the time limit until `want` bytes came or the
 * peer ended the stream. */
inline std::string raw_receive(int fd, size_t want)
{
	std::string got;
	char chunk[65536];
	while (got.size() < want && wait_readable(fd)) {
		int n = (int)recv(fd, chunk, sizeof(chunk), 0);
		if (n <= 0)
			break;
		got.append(chunk, (size_t)n);
	}
	return got;
}

/* True when the peer of `fd` has closed: the next read sees the end. */
inline bool sees_end_of_stream(int fd)
{
	char c;
	return wait_readable(fd) && recv(fd, &c, 1, 0) == 0;
}

/* A listening record on 127.0.0.1 with a port the system picked. */
struct Listener {
	vantorel_socket_t sock;
	uint16_t          port = 0;

	Listener()
	{
		vantorel_socket_init(&sock);
		vantorel_buffer_t loopback;
		vantorel_buffer_fake(&loopback, "127.0.0.1", 9);
		EXPECT_EQ(vantorel_socket_set_client(&sock, AF_INET), ret_ok);
		EXPECT_EQ(vantorel_socket_bind(&sock, 0, &loopback), ret_ok);
		EXPECT_EQ(vantorel_socket_listen(&sock, 16), ret_ok);
		port = ntohs(local_address(sock.socket).sin_port);
	}
	~Listener()
	{
		if (sock.socket >= 0)
			vantorel_socket_close(&sock);
	}
	Listener(const Listener &) = delete;
	Listener &operator=(const Listener &) = delete;
	int fd() const { return sock.socket; }
};

/* A loopback connection: `accepted` is the record the module accepted,
 * `peer` a raw blocking socket at the other end. */
struct Connection {
	Listener          listener;
	vantorel_socket_t accepted;
	int               peer = -1;

	Connection()
	{
		vantorel_socket_init(&accepted);
		peer = raw_connect(listener.port);
		EXPECT_GE(peer, 0);
		EXPECT_TRUE(wait_readable(listener.fd()));
		EXPECT_EQ(vantorel_socket_accept(&accepted, listener.fd()), ret_ok);
	}
	~Connection()
	{
		if (accepted.socket >= 0)
			vantorel_socket_close(&accepted);
		if (peer >= 0)
			raw_close(peer);
	}
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	void peer_send(const std::string &data)
	{
		ASSERT_EQ(send(peer, data.data(), (int)data.size(), 0), (int)data.size());
	}
};

} // namespace vantorel_net_test

#endif
