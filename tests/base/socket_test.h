/* Helpers of the socket layer tests: patterned data, small socket
 * buffers, and writes until a socket is full. */
#ifndef VANTOREL_TESTS_BASE_SOCKET_TEST_H
#define VANTOREL_TESTS_BASE_SOCKET_TEST_H

#include "base/socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/net.h"

namespace vantorel_test {

inline std::string pattern(size_t len)
{
	std::string s(len, '\0');
	for (size_t i = 0; i < len; i++)
		s[i] = (char)('a' + (i * 7 + i / 251) % 26);
	return s;
}

inline int nodelay_option(int fd)
{
	/* Winsock fills one byte of it. */
	int       value = 0;
#ifdef _WIN32
	int       len   = sizeof(value);
#else
	socklen_t len   = sizeof(value);
#endif
	EXPECT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, (char *)&value, &len), 0);
	return value;
}

/* Small socket buffers fill after a few dozen kilobytes. */
inline void shrink_buffers(int fd)
{
	int size = 32768;
	setsockopt(fd, SOL_SOCKET, SO_SNDBUF, (const char *)&size, sizeof(size));
	setsockopt(fd, SOL_SOCKET, SO_RCVBUF, (const char *)&size, sizeof(size));
}

/* Writes with the module until the socket buffer is full; answers what
 * went out. */
inline std::string fill_until_full(vantorel_socket_t *sock, const std::string &data)
{
	size_t off = 0;
	for (;;) {
		size_t written = 0;
		int    len     = (int)std::min<size_t>(data.size() - off, 1 << 20);
		ret_t  ret     = vantorel_socket_write(sock, data.data() + off, len, &written);
		if (ret == ret_eagain) {
			EXPECT_EQ(written, 0u);
			break;
		}
		EXPECT_EQ(ret, ret_ok);
		if (ret != ret_ok)
			break;
		off += written;
		if (off == data.size())
			break;
	}
	return data.substr(0, off);
}

} // namespace vantorel_test

#endif
