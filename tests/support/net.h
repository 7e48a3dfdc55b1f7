/* Network helpers of the tests: the socket library start-up on Windows,
 * bounded waits on descriptors, addresses, raw peer sockets and a loopback
 * listener.  Every wait has a time limit, so a fault shows up as a failed
 * check and never as a hung suite. */
#ifndef VANTOREL_TESTS_SUPPORT_NET_H
#define VANTOREL_TESTS_SUPPORT_NET_H

#include "base/socket.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
# include <winsock2.h>
# include <ws2tcpip.h>
# include <windows.h>
#else
# include <arpa/inet.h>
# include <netinet/in.h>
# include <sys/select.h>
# include <sys/socket.h>
# include <unistd.h>
#endif

namespace vantorel_test {
namespace net {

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

/* A test whose cases open sockets without the library start-up: on
 * Windows each case starts the socket library and ends it again. */
class WinsockTest : public testing::Test {
protected:
	void SetUp() override;
	void TearDown() override;
};

/* Waits until `fd` is readable (or writable); false on time-out.  Winsock
 * reports a failed connect as an exception, not as writability. */
bool wait_fd(int fd, bool for_writing, int ms = wait_limit_ms);

inline bool wait_readable(int fd, int ms = wait_limit_ms) { return wait_fd(fd, false, ms); }
inline bool wait_writable(int fd, int ms = wait_limit_ms) { return wait_fd(fd, true, ms); }

/* The IPv4 address `text` (checked) with `port`. */
struct sockaddr_in sockaddr_of(const char *text, uint16_t port = 0);

/* 127.0.0.1 with `port`. */
struct sockaddr_in loopback(uint16_t port);

/* The address `fd` is bound to (checked). */
struct sockaddr_in local_address(int fd);

std::string dotted(const struct in_addr &addr);

/* A blocking peer connected to 127.0.0.1:port; -1 on failure. */
int raw_connect(uint16_t port);

/* A blocking peer connected to `address` (IPv4 or IPv6 text) and `port`;
 * -1 on failure. */
int raw_connect_to(const char *address, uint16_t port);

/* True when this machine has an IPv6 loopback to bind. */
bool ipv6_loopback_available();

/* Reads what arrives within the time limit until `want` bytes came or the
 * peer ended the stream. */
std::string raw_receive(int fd, size_t want);

/* True when the peer of `fd` has closed: the next read sees the end. */
bool sees_end_of_stream(int fd);

/* A listening record on 127.0.0.1 with a port the system picked. */
struct Listener {
	vantorel_socket_t sock;
	uint16_t          port = 0;

	Listener();
	~Listener();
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

	Connection();
	~Connection();
	Connection(const Connection &) = delete;
	Connection &operator=(const Connection &) = delete;

	void peer_send(const std::string &data);
};

} // namespace net
} // namespace vantorel_test

#endif
