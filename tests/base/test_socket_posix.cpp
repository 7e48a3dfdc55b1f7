/* The socket layer with peers of the host at the other end: a python3
 * peer of a bulk transfer, and curl as a client. */
#include "base/socket.h"
#include "base/util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/uio.h>
#include <zlib.h>

#include "tests/base/socket_test.h"
#include "tests/support/net.h"

using namespace vantorel_test;
using namespace vantorel_test::net;

/* python3's socket module at the other end: it reads until our half
 * close, answers with the length and CRC-32 of what it got, then sends a
 * megabyte and closes.  Both directions go through partial transfers on
 * non-blocking descriptors. */
TEST(SocketPeer, BulkExchangeWithPython)
{
	// The peer binds port 0, so the kernel picks a free one, and then prints it. Without the flush
	// the number would stay in Python's buffer, since its output is a pipe. The 20-second timeouts
	// end a peer that got stuck.
	const char *script =
		"import socket, sys, zlib\n"
		"s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)\n"
		"print(s.getsockname()[1], flush=True)\n"
		"s.settimeout(20); c, _ = s.accept(); c.settimeout(20)\n"
		"data = bytearray()\n"
		"while True:\n"
		"    chunk = c.recv(65536)\n"
		"    if not chunk: break\n"
		"    data += chunk\n"
		"c.sendall(b'%d %d\\n' % (len(data), zlib.crc32(data)))\n"
		"c.sendall(bytes(i % 251 for i in range(1 << 20)))\n"
		"c.close()\n";
	// The script travels in the environment because popen's shell doesn't parse quotes or newlines
	// again when it expands a quoted variable.
	std::string command = "python3 -c \"$VANTOREL_PEER\"";
	setenv("VANTOREL_PEER", script, 1);
	FILE *child = popen(command.c_str(), "r");
	ASSERT_NE(child, nullptr);
	char line[32] = "";
	// This blocks until the peer has printed its port, which it does after listen(), so the
	// connection below can't arrive too early.
	ASSERT_NE(fgets(line, sizeof(line), child), nullptr);
	uint16_t port = (uint16_t)atoi(line);
	ASSERT_NE(port, 0);

	vantorel_socket_t sock;
	vantorel_socket_init(&sock);
	ASSERT_EQ(vantorel_socket_set_client(&sock, AF_INET), ret_ok);
	sock.client_addr.sa_in = sockaddr_of("127.0.0.1", port);
	// Non-blocking is set before the connect, so that the connect too may answer eagain; each
	// retry waits until the descriptor is writable, then asks again for the outcome.
	ASSERT_EQ(vantorel_fd_set_nonblocking(sock.socket, true), ret_ok);
	ret_t ret = vantorel_socket_connect(&sock);
	while (ret == ret_eagain && wait_writable(sock.socket))
		ret = vantorel_socket_connect(&sock);
	ASSERT_EQ(ret, ret_ok);

	const std::string out = pattern(3 << 20);
	size_t off = 0;
	while (off < out.size()) {
		size_t written = 0;
		// Two adjacent slices, so a gathered write may stop inside either one. With 120000 bytes
		// left they are 100000 and 20000 long; with 80000 left, 80000 and 0.
		struct iovec v[2] = {{(void *)(out.data() + off), std::min<size_t>(out.size() - off, 100000)},
		                     {(void *)(out.data() + off + 100000), off + 100000 < out.size() ? std::min<size_t>(out.size() - off - 100000, 50000) : 0}};
		ret = vantorel_socket_writev(&sock, v, 2, &written);
		if (ret == ret_eagain) {
			ASSERT_TRUE(wait_writable(sock.socket));
			continue;
		}
		ASSERT_EQ(ret, ret_ok);
		off += written;
	}
	// The half close gives the peer the empty recv() that ends its loop. Without it the peer would
	// wait for more data while this side waits for the answer.
	ASSERT_EQ(vantorel_socket_shutdown(&sock, shut_write), ret_ok);

	vantorel_buffer_t in = VANTOREL_BUF_INIT;
	size_t count = 0;
	for (;;) {
		ret = vantorel_socket_bufread(&sock, &in, 65536, &count);
		if (ret == ret_eagain) {
			ASSERT_TRUE(wait_readable(sock.socket));
			continue;
		}
		if (ret == ret_eof)
			break;
		ASSERT_EQ(ret, ret_ok);
	}
	EXPECT_EQ(sock.status, socket_closed);
	vantorel_socket_close(&sock);
	// pclose() waits for the peer; zero means that no Python exception, such as a timeout, ended
	// it.
	EXPECT_EQ(pclose(child), 0);

	std::string got(in.buf, in.len);
	vantorel_buffer_mrproper(&in);
	// Only the first newline ends the answer's header: the body holds the value 10 as well.
	size_t eol = got.find('\n');
	ASSERT_NE(eol, std::string::npos);
	uLong crc = crc32(0L, (const Bytef *)out.data(), (uInt)out.size());
	EXPECT_EQ(got.substr(0, eol), std::to_string(out.size()) + " " + std::to_string(crc));
	std::string body = got.substr(eol + 1);
	ASSERT_EQ(body.size(), 1u << 20);
	// Where char is signed, values from 128 to 250 would turn negative without the cast and fail
	// to match.
	for (size_t i = 0; i < body.size(); i++)
		if ((unsigned char)body[i] != i % 251)
			FAIL() << "byte " << i << " differs";
}

/* curl as the client of an accepted connection: the request head arrives
 * through buffered reads, the answer leaves as a gathered write. */
TEST(SocketPeer, AnswersCurl)
{
	Listener listener;
	std::string command = "curl -s --max-time 10 -H 'X-Probe: 1' http://127.0.0.1:" +
	                      std::to_string(listener.port) + "/hello";
	FILE *child = popen(command.c_str(), "r");
	ASSERT_NE(child, nullptr);

	ASSERT_TRUE(wait_readable(listener.fd(), 10000));
	vantorel_socket_t conn;
	vantorel_socket_init(&conn);
	ASSERT_EQ(vantorel_socket_accept(&conn, listener.fd()), ret_ok);

	vantorel_buffer_t head = VANTOREL_BUF_INIT;
	size_t count = 0;
	// Sixteen bytes at a time split the head, and perhaps its closing blank line, across reads, so
	// the whole buffer is searched each time. It has no storage before the first read.
	while (head.buf == NULL || strstr(head.buf, "\r\n\r\n") == NULL) {
		ASSERT_TRUE(wait_readable(conn.socket));
		ASSERT_EQ(vantorel_socket_bufread(&conn, &head, 16, &count), ret_ok);
	}
	EXPECT_EQ(strncmp(head.buf, "GET /hello HTTP/1.1\r\n", 21), 0) << head.buf;
	EXPECT_NE(strstr(head.buf, "\r\nX-Probe: 1\r\n"), nullptr) << head.buf;
	vantorel_buffer_mrproper(&head);

	const char  *status = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n";
	struct iovec answer[2] = {{(void *)status, strlen(status)}, {(void *)"hello curl\n", 11}};
	size_t written = 0;
	ASSERT_TRUE(wait_writable(conn.socket));
	ASSERT_EQ(vantorel_socket_writev(&conn, answer, 2, &written), ret_ok);
	EXPECT_EQ(written, strlen(status) + 11);
	EXPECT_EQ(vantorel_socket_close(&conn), ret_ok);

	char body[64] = "";
	size_t got = fread(body, 1, sizeof(body) - 1, child);
	EXPECT_EQ(pclose(child), 0);
	EXPECT_EQ(std::string(body, got), "hello curl\n");
}
