/* Tests of the socket layer over real loopback connections on 127.0.0.1:
 * accepting, connecting in progress and refused, reading to the end of the
 * stream, partial and gathered writes, peer resets, half closes, the socket
 * options. */
#include "base/socket.h"
#include "base/util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
# include <fcntl.h>
# include <sys/un.h>
#endif

#include "tests/base/socket_test.h"
#include "tests/support/net.h"

using namespace vantorel_test;
using namespace vantorel_test::net;

/* ---------------------------------------------------------- life cycle */

TEST(SocketRecord, EmptyRecordRefusesWithoutSystemCalls)
{
	vantorel_socket_t sock;
	// Filled with a non-zero pattern first, so a field that init forgets shows up in the checks
	// below instead of passing as a lucky zero.
	memset(&sock, 0x5a, sizeof(sock));
	ASSERT_EQ(vantorel_socket_init(&sock), ret_ok);

	vantorel_sockaddr_t zero;
	memset(&zero, 0, sizeof(zero));
	EXPECT_EQ(sock.socket, -1);
	EXPECT_EQ(sock.status, socket_closed);
	EXPECT_EQ(sock.is_tls, non_TLS);
	EXPECT_EQ(sock.client_addr_len, -1);
	EXPECT_EQ(memcmp(&sock.client_addr, &zero, sizeof(zero)), 0);

	char   buf[8];
	// Counts start at 99 in these tests so that a zero afterwards proves that the call wrote it.
	size_t count = 99;
	// Without a descriptor, close is an error, while shutdown and read treat the closed status as
	// the end of the stream.
	EXPECT_EQ(vantorel_socket_close(&sock), ret_error);
	EXPECT_EQ(vantorel_socket_shutdown(&sock, shut_write), ret_eof);
	EXPECT_EQ(vantorel_socket_read(&sock, buf, sizeof(buf), &count), ret_eof);
	EXPECT_EQ(count, 0u);
}

TEST(SocketRecord, CleanForgetsTheDescriptorWithoutClosingIt)
{
	vantorel_socket_t sock;
	vantorel_socket_init(&sock);
	ASSERT_EQ(vantorel_socket_set_client(&sock, AF_INET), ret_ok);
	int fd = sock.socket;
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sock.client_addr.sa.sa_family, AF_INET);
	// 16 is the size of an IPv4 socket address; init and clean put -1 here for "no address".
	EXPECT_EQ(sock.client_addr_len, 16);

	ASSERT_EQ(vantorel_socket_clean(&sock), ret_ok);
	EXPECT_EQ(sock.socket, -1);
	EXPECT_EQ(sock.client_addr_len, -1);
	EXPECT_EQ(sock.client_addr.sa.sa_family, 0);

	/* Still open: the record owns it no more, the test does. */
	struct sockaddr_in bound = sockaddr_of("127.0.0.1");
	// A closed descriptor would make bind fail, so success proves that clean left it open. It was
	// not bound before, which bind also requires.
	EXPECT_EQ(bind(fd, (struct sockaddr *)&bound, sizeof(bound)), 0);
	raw_close(fd);
}

TEST(SocketRecord, OtherFamiliesAreRefusedButTheDescriptorIsKept)
{
	vantorel_socket_t sock;
	vantorel_socket_init(&sock);
	testing::internal::CaptureStderr();
	ret_t ret = vantorel_socket_set_client(&sock, AF_UNIX);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(ret, ret_error);
	// Where the system cannot create such a socket at all, the descriptor stays -1 and there is
	// nothing to release.
	if (sock.socket >= 0) {
		/* Created, then refused: the caller's close releases it. */
		EXPECT_NE(err.find("this should not happen"), std::string::npos) << err;
		EXPECT_EQ(vantorel_socket_close(&sock), ret_ok);
		EXPECT_EQ(sock.socket, -1);
		EXPECT_EQ(sock.status, socket_closed);
	}
}

/* ----------------------------------------------------------- binding */

TEST(SocketBind, AddressTable)
{
	struct Case {
		const char *listen_to;
		cuint_t     port;
		ret_t       expected;
		const char *bound;
	};
	const Case cases[] = {
		{"",            0,     ret_ok,    "0.0.0.0"},
		{"127.0.0.1",   0,     ret_ok,    "127.0.0.1"},
		{"localhost",   0,     ret_error, NULL},   /* no name look-up here */
		{"127.0.0.256", 0,     ret_error, NULL},
		{"127.0.0",     0,     ret_error, NULL},
		{"127.0.0.1",   70000, ret_error, NULL},   /* would be port 4464 */
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.listen_to) + " port " + std::to_string(c.port));
		vantorel_socket_t sock;
		vantorel_socket_init(&sock);
		// The family and the descriptor must be there before bind, which gets no more than a port
		// and a text.
		ASSERT_EQ(vantorel_socket_set_client(&sock, AF_INET), ret_ok);

		vantorel_buffer_t text;
		vantorel_buffer_fake(&text, c.listen_to, (cuint_t)strlen(c.listen_to));
		EXPECT_EQ(vantorel_socket_bind(&sock, c.port, &text), c.expected);
		// Rows that must fail carry NULL. For the others port 0 lets the system choose, so the
		// bound port has to be read back and cannot be zero.
		if (c.bound != NULL) {
			struct sockaddr_in sa = local_address(sock.socket);
			EXPECT_EQ(dotted(sa.sin_addr), c.bound);
			EXPECT_NE(sa.sin_port, 0);
		}
		// A refused bind leaves the descriptor with the record, so close must still succeed after
		// the failing rows.
		EXPECT_EQ(vantorel_socket_close(&sock), ret_ok);
	}
}

/* -------------------------------------------------------- connecting */

TEST(SocketConnect, NonBlockingConnectCompletesWithIsConnected)
{
	Listener listener;

	vantorel_socket_t client;
	vantorel_socket_init(&client);
	ASSERT_EQ(vantorel_socket_set_client(&client, AF_INET), ret_ok);
	// Connect takes its destination from client_addr, so this must be filled in after set_client,
	// which sets the family, and before the first connect.
	client.client_addr.sa_in = sockaddr_of("127.0.0.1", listener.port);
	// Set before connecting; a blocking connect would wait for the handshake and the ret_eagain
	// path would not be tested.
	ASSERT_EQ(vantorel_fd_set_nonblocking(client.socket, true), ret_ok);

	// In progress is reported as ret_eagain and the status stays closed. The same call is repeated
	// once the socket is writable, and that second call turns the record to reading.
	EXPECT_EQ(vantorel_socket_connect(&client), ret_eagain);
	EXPECT_EQ(client.status, socket_closed);
	ASSERT_TRUE(wait_writable(client.socket));
	EXPECT_EQ(vantorel_socket_connect(&client), ret_ok);
	EXPECT_EQ(client.status, socket_reading);

	/* The listener sees the client's own address as the peer. */
	ASSERT_TRUE(wait_readable(listener.fd()));
	vantorel_socket_t accepted;
	vantorel_socket_init(&accepted);
	ASSERT_EQ(vantorel_socket_accept(&accepted, listener.fd()), ret_ok);
	EXPECT_EQ(accepted.status, socket_reading);
	EXPECT_EQ(accepted.client_addr_len, 16);
	// Both ports are compared in network byte order, so no conversion is needed.
	EXPECT_EQ(accepted.client_addr.sa_in.sin_port, local_address(client.socket).sin_port);
	char text[16];
	ASSERT_EQ(vantorel_socket_ntop(&accepted, text, sizeof(text)), ret_ok);
	EXPECT_STREQ(text, "127.0.0.1");

	/* Accepted descriptors never block: a read without data says so. */
	size_t count = 0;
	char   buf[4];
	EXPECT_EQ(vantorel_socket_read(&accepted, buf, sizeof(buf), &count), ret_eagain);

	vantorel_socket_close(&accepted);
	vantorel_socket_close(&client);
}

TEST(SocketConnect, RefusedPeerIsDeniedQuietly)
{
	/* A bound port that does not listen answers a reset; keeping it bound
	 * keeps anybody else from taking it during the test. */
	int holder = (int)socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(holder, 0);
	struct sockaddr_in sa = sockaddr_of("127.0.0.1");
	ASSERT_EQ(bind(holder, (struct sockaddr *)&sa, sizeof(sa)), 0);
	// The system picked the port at bind, so it is read back here for the clients to aim at.
	uint16_t port = ntohs(local_address(holder).sin_port);

	for (bool nonblocking : {false, true}) {
		SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
		vantorel_socket_t client;
		vantorel_socket_init(&client);
		ASSERT_EQ(vantorel_socket_set_client(&client, AF_INET), ret_ok);
		client.client_addr.sa_in = sockaddr_of("127.0.0.1", port);
		if (nonblocking) {
			ASSERT_EQ(vantorel_fd_set_nonblocking(client.socket, true), ret_ok);
		}

		testing::internal::CaptureStderr();
		ret_t ret = vantorel_socket_connect(&client);
		// The blocking socket has its answer from the first call. The non-blocking one may report
		// ret_eagain first and is asked again when writable, at most ten times, so a connect that
		// never ends fails the test instead of hanging it.
		for (int i = 0; ret == ret_eagain && i < 10; i++) {
			wait_writable(client.socket);
			ret = vantorel_socket_connect(&client);
		}
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(ret, ret_deny);
		// A refused connection is an ordinary event for the caller to handle through ret_deny, so
		// nothing may be written to the error output.
		EXPECT_EQ(err, "");
		EXPECT_EQ(client.status, socket_closed);
		vantorel_socket_close(&client);
	}
	raw_close(holder);
}

TEST(SocketConnect, OnlyIpv4IsConnected)
{
	vantorel_socket_t client;
	vantorel_socket_init(&client);
	testing::internal::CaptureStderr();
	// After init the family is 0 and no descriptor exists. Connect must turn such a family down
	// with ret_no_sys and a message.
	EXPECT_EQ(vantorel_socket_connect(&client), ret_no_sys);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("this should not happen"), std::string::npos);
}

/* -------------------------------------------------------------- reading */

TEST(SocketRead, DataThenEndOfStream)
{
	Connection c;
	char   buf[64];
	size_t count = 99;

	// No data yet is ret_eagain with a count of 0, which callers must keep apart from ret_eof,
	// also with a count of 0.
	EXPECT_EQ(vantorel_socket_read(&c.accepted, buf, sizeof(buf), &count), ret_eagain);
	EXPECT_EQ(count, 0u);

	c.peer_send("hello");
	ASSERT_TRUE(wait_readable(c.accepted.socket));
	ASSERT_EQ(vantorel_socket_read(&c.accepted, buf, sizeof(buf), &count), ret_ok);
	EXPECT_EQ(std::string(buf, count), "hello");

	/* The buffer variant appends behind what is there and terminates. */
	vantorel_buffer_t in = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&in, "got:", 4);
	c.peer_send("world!");
	ASSERT_TRUE(wait_readable(c.accepted.socket));
	// The limit of 3 takes "wor" from the six bytes sent and leaves "ld!" in the socket; the
	// length grows from 4 to 7.
	ASSERT_EQ(vantorel_socket_bufread(&c.accepted, &in, 3, &count), ret_ok);
	EXPECT_EQ(count, 3u);
	EXPECT_STREQ(in.buf, "got:wor");
	EXPECT_EQ(in.len, 7u);
	// The size is an upper bound, not an amount to wait for: the three bytes left over are
	// returned at once.
	ASSERT_EQ(vantorel_socket_bufread(&c.accepted, &in, 100, &count), ret_ok);
	EXPECT_STREQ(in.buf, "got:world!");

	/* The peer ends its half: end of stream, and the record is closed. */
	ASSERT_EQ(shutdown(c.peer, shut_write), 0);
	ASSERT_TRUE(wait_readable(c.accepted.socket));
	// The end of the stream adds nothing to the buffer, so what was read earlier stays usable.
	EXPECT_EQ(vantorel_socket_bufread(&c.accepted, &in, 100, &count), ret_eof);
	EXPECT_EQ(count, 0u);
	EXPECT_STREQ(in.buf, "got:world!");
	EXPECT_EQ(c.accepted.status, socket_closed);
	// From here on the closed status alone answers reads and shutdowns with ret_eof.
	EXPECT_EQ(vantorel_socket_read(&c.accepted, buf, sizeof(buf), &count), ret_eof);
	EXPECT_EQ(vantorel_socket_shutdown(&c.accepted, shut_write), ret_eof);

	/* Writes are still attempted, and the peer can still read. */
	size_t written = 0;
	EXPECT_EQ(vantorel_socket_write(&c.accepted, "late", 4, &written), ret_ok);
	EXPECT_EQ(written, 4u);
	EXPECT_EQ(raw_receive(c.peer, 4), "late");
	vantorel_buffer_mrproper(&in);
}

TEST(SocketRead, ClosedRecordLeavesPendingDataUnread)
{
	Connection c;
	c.peer_send("data");
	ASSERT_TRUE(wait_readable(c.accepted.socket));

	// Changes the status and nothing else; the descriptor stays open with four bytes waiting, so
	// the ret_eof below can come from the status alone.
	vantorel_socket_set_status(&c.accepted, socket_closed);
	char   buf[16];
	size_t count = 99;
	EXPECT_EQ(vantorel_socket_read(&c.accepted, buf, sizeof(buf), &count), ret_eof);
	EXPECT_EQ(count, 0u);

	/* No receive was made: the bytes are still in the socket. */
	EXPECT_EQ(raw_receive(c.accepted.socket, 4), "data");
}

TEST(SocketTransfer, MissingDataIsAPreconditionFailure)
{
	Connection c;
	char   buf[4];
	size_t count = 99;

	// The condition is the exact text the failed check prints, so rewording a check in the socket
	// layer means changing its row here. Lambdas without captures convert to the plain function
	// pointer.
	struct Case {
		const char *condition;
		ret_t     (*call)(vantorel_socket_t *, char *, size_t *);
	};
	const Case cases[] = {
		{"buf != NULL && buf_size > 0",
		 [](vantorel_socket_t *s, char *, size_t *n) { return vantorel_socket_read(s, NULL, 4, n); }},
		{"buf != NULL && buf_size > 0",
		 [](vantorel_socket_t *s, char *b, size_t *n) { return vantorel_socket_read(s, b, 0, n); }},
		{"buf != NULL && buf_len > 0",
		 [](vantorel_socket_t *s, char *, size_t *n) {
			 // An empty buffer passes no data and a length of 0. The expected text is the same as
			 // for vantorel_socket_write in the next row.
			 vantorel_buffer_t empty = VANTOREL_BUF_INIT;
			 return vantorel_socket_bufwrite(s, &empty, n);
		 }},
		{"buf != NULL && buf_len > 0",
		 [](vantorel_socket_t *s, char *b, size_t *n) { return vantorel_socket_write(s, b, -1, n); }},
		{"vector != NULL && vector_len > 0",
		 [](vantorel_socket_t *s, char *, size_t *n) { return vantorel_socket_writev(s, NULL, 1, n); }},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.condition);
		count = 99;
		testing::internal::CaptureStderr();
		EXPECT_EQ(k.call(&c.accepted, buf, &count), ret_error);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find(std::string("assertion `") + k.condition + "' failed"), std::string::npos) << err;
		// The count must be cleared even when the arguments are refused, so a caller that adds it
		// up regardless adds zero.
		EXPECT_EQ(count, 0u);
	}

	/* Nothing was sent: the first byte the peer gets is the marker. */
	size_t written = 0;
	ASSERT_EQ(vantorel_socket_write(&c.accepted, "!", 1, &written), ret_ok);
	EXPECT_EQ(raw_receive(c.peer, 1), "!");
}

/* -------------------------------------------------------------- writing */

TEST(SocketWrite, PartialWritesDeliverExactlyWhatWasCounted)
{
	Connection c;
	// Both ends are shrunk because the bytes in flight fill the sender's and the receiver's
	// buffers; large ones could take in all the data and no write would be partial.
	shrink_buffers(c.accepted.socket);
	shrink_buffers(c.peer);

	// 2 << 20 is 2097152 bytes, meant to be far more than the shrunk buffers can take.
	const std::string data = pattern(2 << 20);
	std::string sent = fill_until_full(&c.accepted, data);
	ASSERT_GT(sent.size(), 0u);
	// Without this the socket might not be full and the ret_eagain below would prove nothing.
	ASSERT_LT(sent.size(), data.size());

	/* Full: a gathered write sends nothing and says so. */
	struct iovec full[2] = {{(void *)"abc", 3}, {(void *)"def", 3}};
	size_t written = 99;
	EXPECT_EQ(vantorel_socket_writev(&c.accepted, full, 2, &written), ret_eagain);
	EXPECT_EQ(written, 0u);

	// Reading everything back checks the counted bytes and also makes the room that the next write
	// needs.
	EXPECT_EQ(raw_receive(c.peer, sent.size()), sent);

	/* A piece that does not fit ends the gathered write there: the
	 * following piece must not be sent behind the gap. */
	std::string big = pattern(2 << 20);
	// The oversized piece is followed by an empty one and then by TAIL. Going on to TAIL after a
	// short write would put its four bytes where the rest of the big piece belongs.
	struct iovec pieces[3] = {{(void *)big.data(), big.size()}, {NULL, 0}, {(void *)"TAIL", 4}};
	ASSERT_TRUE(wait_writable(c.accepted.socket));
	// A partial write is ret_ok, so callers must look at the count and send the remainder
	// themselves.
	ASSERT_EQ(vantorel_socket_writev(&c.accepted, pieces, 3, &written), ret_ok);
	ASSERT_GT(written, 0u);
	ASSERT_LT(written, big.size());
	// Ends the stream so that the receive below, which asks for more bytes than were sent, stops
	// instead of waiting.
	ASSERT_EQ(shutdown(c.accepted.socket, shut_write), 0);
	std::string got = raw_receive(c.peer, big.size() + 4);
	EXPECT_EQ(got.size(), written);
	// Comparing inside EXPECT_TRUE keeps a failure from printing up to two megabytes of text.
	EXPECT_TRUE(got == big.substr(0, written)) << "the peer got other bytes than were counted";
}

TEST(SocketWrite, GatheredWriteSkipsEmptyPieces)
{
	Connection c;
	struct Case {
		std::vector<std::string> pieces;
		ret_t                    expected;
		std::string              on_wire;
	};
	const Case cases[] = {
		{{"", "hello", ""},    ret_ok, "hello"},
		{{"", "", ""},         ret_ok, ""},
		{{"ab", "", "cd", "e"}, ret_ok, "abcde"},
	};
	std::string expected_wire;
	for (const Case &k : cases) {
		// The entries point into the strings of the case, which outlive the call; nothing is
		// copied here.
		std::vector<struct iovec> vector;
		for (const std::string &p : k.pieces)
			vector.push_back({(void *)p.data(), p.size()});
		size_t written = 99;
		// A vector whose pieces are all empty is a success with nothing written, neither
		// ret_eagain nor an error. A vector of length 0, by contrast, would fail the precondition.
		EXPECT_EQ(vantorel_socket_writev(&c.accepted, vector.data(), (uint16_t)vector.size(), &written), k.expected);
		EXPECT_EQ(written, k.on_wire.size());
		expected_wire += k.on_wire;
	}
	// The three cases share one connection, so the wire must carry "helloabcde". The shutdown ends
	// the receive, which asks for 1000 bytes.
	ASSERT_EQ(shutdown(c.accepted.socket, shut_write), 0);
	EXPECT_EQ(raw_receive(c.peer, 1000), expected_wire);
}

/* ------------------------------------------------- resets, half closes */

TEST(SocketTransfer, PeerResetClosesTheRecordQuietly)
{
	for (bool read_first : {true, false}) {
		SCOPED_TRACE(read_first ? "read after reset" : "write after reset");
		Connection c;
		// Lingering switched on with a time of zero makes the close send a reset instead of an
		// orderly end of stream.
		struct linger abort_on_close = {1, 0};
		ASSERT_EQ(setsockopt(c.peer, SOL_SOCKET, SO_LINGER, (const char *)&abort_on_close, sizeof(abort_on_close)), 0);
		raw_close(c.peer);
		// The number is free for the system to hand out again, so the connection must not go on
		// holding it.
		c.peer = -1;
		// A reset also makes a socket readable. Waiting for it ensures that the first call below
		// meets the reset, not a connection that still looks healthy.
		ASSERT_TRUE(wait_readable(c.accepted.socket));

		char   buf[16];
		size_t count = 99;
		testing::internal::CaptureStderr();
		// Whichever call meets the reset first, a read or a write, has to mark the record closed.
		ret_t first = read_first ? vantorel_socket_read(&c.accepted, buf, sizeof(buf), &count)
		                         : vantorel_socket_write(&c.accepted, "x", 1, &count);
		EXPECT_EQ(c.accepted.status, socket_closed);
		/* The connection is gone; writing again finds a broken pipe,
		 * which is just as quiet and does not stop the process. */
		size_t written = 99;
		ret_t second = vantorel_socket_write(&c.accepted, "again", 5, &written);
		std::string err = testing::internal::GetCapturedStderr();

#ifdef _WIN32
		/* Wine reports a reset to a receive as the end of the stream. */
		if (read_first && first == ret_eof)
			first = ret_error;
#endif
		EXPECT_EQ(first, ret_error);
		EXPECT_EQ(count, 0u);
		EXPECT_EQ(second, ret_error);
		EXPECT_EQ(written, 0u);
		EXPECT_EQ(err, "");
	}
}

TEST(SocketTransfer, HalfCloseEndsOneDirectionOnly)
{
	Connection c;
	ASSERT_EQ(vantorel_socket_shutdown(&c.accepted, shut_write), ret_ok);
	// The peer sees the end of the stream although the descriptor is still open on this side.
	EXPECT_TRUE(sees_end_of_stream(c.peer));

	c.peer_send("still here");
	ASSERT_TRUE(wait_readable(c.accepted.socket));
	char   buf[32];
	size_t count = 0;
	// Shutting the sending side must leave the record readable; had it been marked closed, this
	// read would return ret_eof and the peer's last data would be lost.
	ASSERT_EQ(vantorel_socket_read(&c.accepted, buf, sizeof(buf), &count), ret_ok);
	EXPECT_EQ(std::string(buf, count), "still here");
}

/* ------------------------------------------------------------ accepting */

TEST(SocketAccept, NothingPendingOrNoListener)
{
	Listener listener;
	// On a blocking listener the accept below would wait for a client that never comes.
	ASSERT_EQ(vantorel_fd_set_nonblocking(listener.fd(), true), ret_ok);

	// -7 is neither a descriptor nor the usual -1, so finding it unchanged shows that a failed
	// accept leaves the caller's variable alone.
	int                 fd = -7;
	vantorel_sockaddr_t sa;
	EXPECT_EQ(vantorel_socket_accept_fd(listener.fd(), &fd, &sa), ret_eagain);
	EXPECT_EQ(fd, -7);

	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_socket_accept_fd(-1, &fd, &sa), ret_error);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_EQ(fd, -7);
}

#if defined(__linux__)
/* The accept itself makes the socket non-blocking and closed on exec:
 * no step after it is left to fail. */
TEST(SocketAccept, AcceptedSocketIsNonBlockingAndClosedOnExec)
{
	Listener listener;
	int peer = raw_connect(listener.port);
	ASSERT_GE(peer, 0);
	// A readable listener means a connection is waiting, so the accept cannot come too early.
	ASSERT_TRUE(wait_readable(listener.fd()));
	int                 fd = -1;
	vantorel_sockaddr_t sa;
	ASSERT_EQ(vantorel_socket_accept_fd(listener.fd(), &fd, &sa), ret_ok);
	// The two properties live in different flag sets: non-blocking in the file status flags,
	// closed on exec in the descriptor flags.
	EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
	EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
	close(fd);
	raw_close(peer);
}

TEST(SocketAccept, DescriptorOfAnotherFamilyIsClosed)
{
	/* A local-socket listener hands out descriptors whose peer address
	 * the record cannot hold. */
	int listener = socket(AF_UNIX, SOCK_STREAM, 0);
	ASSERT_GE(listener, 0);
	struct sockaddr_un un;
	// Zeroing matters for more than tidiness: the first byte of sun_path stays zero, which is what
	// makes the name abstract. The text is therefore written from the second byte on.
	memset(&un, 0, sizeof(un));
	un.sun_family = AF_UNIX;
	/* Abstract name: nothing in the file system to clean up. */
	snprintf(un.sun_path + 1, sizeof(un.sun_path) - 1, "vantorel-test-%d", (int)getpid());
	// In an abstract name all bytes up to the given length count, zeros included. The length
	// covers the family, the leading zero and the text, and bind and connect must use the same
	// one.
	socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + strlen(un.sun_path + 1));
	ASSERT_EQ(bind(listener, (struct sockaddr *)&un, len), 0);
	ASSERT_EQ(listen(listener, 1), 0);
	int peer = socket(AF_UNIX, SOCK_STREAM, 0);
	// A local connect completes as soon as the listener queues it, so one thread can connect first
	// and accept afterwards.
	ASSERT_EQ(connect(peer, (struct sockaddr *)&un, len), 0);

	vantorel_socket_t sock;
	vantorel_socket_init(&sock);
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_socket_accept(&sock, listener), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("this should not happen"), std::string::npos);
	EXPECT_EQ(sock.socket, -1);
	// The record holds -1, so the end of stream at the peer is the proof that the accepted
	// descriptor was closed and not leaked.
	EXPECT_TRUE(sees_end_of_stream(peer));
	close(peer);
	close(listener);
}
#endif

/* ------------------------------------------------------------- options */

TEST(SocketOptions, CorkAndFlushDriveNoDelay)
{
	Connection c;
	// Corking clears TCP_NODELAY so that small writes may be gathered; uncorking sets it so that
	// they leave without delay.
	ASSERT_EQ(vantorel_socket_set_cork(&c.accepted, true), ret_ok);
	EXPECT_EQ(nodelay_option(c.accepted.socket), 0);
	ASSERT_EQ(vantorel_socket_set_cork(&c.accepted, false), ret_ok);
	EXPECT_NE(nodelay_option(c.accepted.socket), 0);
	// Corked again so that the option is off before the flush; otherwise the check after it would
	// pass even if flush did nothing.
	ASSERT_EQ(vantorel_socket_set_cork(&c.accepted, true), ret_ok);
	ASSERT_EQ(vantorel_socket_flush(&c.accepted), ret_ok);
	EXPECT_NE(nodelay_option(c.accepted.socket), 0);

	vantorel_socket_t none;
	vantorel_socket_init(&none);
	for (bool enable : {true, false}) {
		testing::internal::CaptureStderr();
		EXPECT_EQ(vantorel_socket_set_cork(&none, enable), ret_error);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find(enable ? "ERROR: Removing TCP_NODELAY to fd -1: "
		                          : "ERROR: Setting TCP_NODELAY to fd -1: "), std::string::npos) << err;
		// The message template holds a placeholder for the system's error, which must have been
		// replaced before printing.
		EXPECT_EQ(err.find("${errno}"), std::string::npos) << err;
	}
	EXPECT_EQ(vantorel_socket_flush(&none), ret_error);
}

TEST(SocketOptions, BlockTimeoutIsStoredInTheSystemsUnit)
{
	Connection c;
	// The argument is in milliseconds on all platforms; the branches below read back how the
	// system keeps it.
	ASSERT_EQ(vantorel_socket_set_block_timeout(&c.accepted, 2500), ret_ok);
#ifdef _WIN32
	// Winsock keeps this option as a DWORD in milliseconds, so 2500 comes back as it went in.
	DWORD value = 0;
	int   len   = sizeof(value);
	ASSERT_EQ(getsockopt(c.accepted.socket, SOL_SOCKET, SO_RCVTIMEO, (char *)&value, &len), 0);
	EXPECT_EQ(value, 2500u);
#else
	struct timeval value = {0, 0};
	socklen_t      len   = sizeof(value);
	ASSERT_EQ(getsockopt(c.accepted.socket, SOL_SOCKET, SO_RCVTIMEO, &value, &len), 0);
	// 2500 ms split into 2 whole seconds and the remaining 500 ms, which are 500000 microseconds.
	EXPECT_EQ(value.tv_sec, 2);
	EXPECT_EQ(value.tv_usec, 500000);
	// Accepted sockets start non-blocking, and a receive time-out has no effect on those, so
	// setting it must also switch the socket back to blocking.
	EXPECT_EQ(fcntl(c.accepted.socket, F_GETFL) & O_NONBLOCK, 0);
#endif

	vantorel_socket_t none;
	vantorel_socket_init(&none);
	EXPECT_EQ(vantorel_socket_set_block_timeout(&none, 100), ret_error);
}

TEST(SocketOptions, BlockingReadEndsAfterTheTimeout)
{
	Connection c;
	ASSERT_EQ(vantorel_socket_set_block_timeout(&c.accepted, 300), ret_ok);

	/* Should the time-out not work, the read would wait for ever: a
	 * watchdog then sends a byte, which the read reports as data. */
	std::mutex              m;
	std::condition_variable cv;
	bool                    done = false;
	int                     peer = c.peer;
	std::thread watchdog([&] {
		std::unique_lock<std::mutex> lock(m);
		// The predicate covers wake-ups without cause and the case where the read ends before the
		// watchdog starts waiting: done is then already true and no byte is sent.
		if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; }))
			send(peer, "!", 1, 0);
	});

	char   buf[8];
	size_t count = 0;
	auto   start = std::chrono::steady_clock::now();
	testing::internal::CaptureStderr();
	ret_t ret = vantorel_socket_read(&c.accepted, buf, sizeof(buf), &count);
	std::string err = testing::internal::GetCapturedStderr();
	auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
	{
		// The flag is changed under the lock, so the watchdog cannot test it and then miss the
		// notification that follows.
		std::lock_guard<std::mutex> lock(m);
		done = true;
	}
	cv.notify_all();
	// Joined before the end of the test, because the thread uses the mutex, the flag and the peer
	// by reference, and destroying a joinable thread ends the process.
	watchdog.join();

	/* Linux reports EAGAIN, Winsock a time-out: both without a message. */
	EXPECT_TRUE(ret == ret_eagain || ret == ret_error) << ret;
	EXPECT_EQ(count, 0u);
	EXPECT_EQ(err, "");
	// 250 leaves room for coarse timers below the 300 ms asked for. 5000 lies well under the
	// watchdog's 10 seconds, so a read that the watchdog ended cannot pass.
	EXPECT_GE(elapsed.count(), 250);
	EXPECT_LT(elapsed.count(), 5000);
}

/* ----------------------------------------------------------- addresses */

TEST(SocketAddress, TextForms)
{
	Connection c;
	/* An adopted peer 10.0.0.1 on a real descriptor. */
	vantorel_socket_t  sock;
	vantorel_sockaddr_t sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_in = sockaddr_of("10.0.0.1", 8080);
	vantorel_socket_init(&sock);
	// Two records now hold the same descriptor. The test does not close this one, so that the
	// connection remains the one to release it.
	ASSERT_EQ(vantorel_socket_set_sockaddr(&sock, c.accepted.socket, &sa), ret_ok);
	EXPECT_EQ(sock.status, socket_reading);

	char text[16];
	memset(text, 'x', sizeof(text));
	ASSERT_EQ(vantorel_socket_ntop(&sock, text, 9), ret_ok);
	EXPECT_EQ(std::string(text, 9), std::string("10.0.0.1\0", 9));
	memset(text, 'x', sizeof(text));
	EXPECT_EQ(vantorel_socket_ntop(&sock, text, 8), ret_error);
	// The refused call must not leave a shortened address behind: the buffer keeps its first
	// filler byte.
	EXPECT_EQ(text[0], 'x');

	sock.socket = -1;
	// Cleared first, so the value checked below must come from this call. The address is still in
	// the record; the missing descriptor alone makes the conversion fail.
	errno = 0;
	EXPECT_EQ(vantorel_socket_ntop(&sock, text, sizeof(text)), ret_error);
	EXPECT_EQ(errno, EAFNOSUPPORT);
	EXPECT_EQ(text[0], 'x');

	struct Case { const char *text; ret_t expected; };
	const Case cases[] = {
		{"192.168.10.20", ret_ok}, {"10.0.0", ret_error}, {"10.0.0.256", ret_error},
		{"10..0.1", ret_error}, {"10.0.0.1.2", ret_error}, {"localhost", ret_error},
	};
	for (const Case &k : cases) {
		vantorel_buffer_t b;
		vantorel_buffer_fake(&b, k.text, (cuint_t)strlen(k.text));
		// Parsing works although the descriptor is -1 by now: it relies on the family that the
		// record still has.
		EXPECT_EQ(vantorel_socket_pton(&sock, &b), k.expected) << k.text;
	}
	// The first row stored this address and five failing rows followed, so a refused text must
	// leave the stored address as it was.
	EXPECT_EQ(dotted(sock.client_addr.sa_in.sin_addr), "192.168.10.20");

	vantorel_socket_t unset;
	vantorel_socket_init(&unset);
	vantorel_buffer_t b;
	vantorel_buffer_fake(&b, "10.0.0.1", 8);
	testing::internal::CaptureStderr();
	// A fresh record has family 0, and the parser cannot tell which form of address to expect,
	// even for a valid text.
	EXPECT_EQ(vantorel_socket_pton(&unset, &b), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Unknown socket family: 0\n"), std::string::npos);
}

TEST(SocketAddress, HostNameLookUp)
{
	vantorel_socket_t sock;
	vantorel_socket_init(&sock);
	// The look-up goes by the family, which init leaves at 0, so it must be set first. No
	// descriptor is needed.
	sock.client_addr.sa_in.sin_family = AF_INET;

	vantorel_buffer_t name;
	vantorel_buffer_fake(&name, "localhost", 9);
	ASSERT_EQ(vantorel_socket_gethostbyname(&sock, &name), ret_ok);
	EXPECT_EQ(dotted(sock.client_addr.sa_in.sin_addr), "127.0.0.1");

	/* An empty label is refused before any query leaves the machine. */
	vantorel_buffer_fake(&name, "no..such.host", 13);
	EXPECT_EQ(vantorel_socket_gethostbyname(&sock, &name), ret_error);

	sock.client_addr.sa.sa_family = AF_UNIX;
	testing::internal::CaptureStderr();
	// The name is still the failing one, yet the result is ret_no_sys and not ret_error: an
	// unsupported family takes precedence over a bad name.
	EXPECT_EQ(vantorel_socket_gethostbyname(&sock, &name), ret_no_sys);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("this should not happen"), std::string::npos);
}

TEST(SocketSendfile, NotOfferedInThisBuild)
{
	vantorel_socket_t sock;
	vantorel_socket_init(&sock);
	size_t    sent   = 0;
	cullong_t offset = 0;
	// A request for zero bytes succeeds at once, even on a record without a descriptor; the one
	// for ten bytes below is turned down.
	EXPECT_EQ(vantorel_socket_sendfile(&sock, 0, 0, &offset, &sent), ret_ok);
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_socket_sendfile(&sock, 0, 10, &offset, &sent), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("this should not happen"), std::string::npos);
}

/* ------------------------------------------------------- a real peer */

/* ------------------------------------------------------ connecting a client */

namespace {

TEST(SocketConnectTo, ReachesAListenerByNameBlockingOrNot)
{
	Listener listener;
	for (bool nonblocking : {false, true}) {
		SCOPED_TRACE(nonblocking ? "non-blocking" : "blocking");
		vantorel_socket_t client;
		vantorel_socket_init(&client);
		vantorel_buffer_t host;
		vantorel_buffer_fake(&host, "localhost", 9);

		// One call on an empty record does it all: it resolves the name, creates the socket and
		// starts to connect. The port is passed in host byte order and stored in network order, as
		// the check below shows.
		ret_t ret = vantorel_socket_connect_to(&client, &host, listener.port, nonblocking);
		if (nonblocking) {
			for (int i = 0; ret == ret_eagain && i < 10; i++) {
				ASSERT_TRUE(wait_writable(client.socket));
				// The retries use vantorel_socket_connect and not connect_to again, since the
				// record already has its descriptor and address.
				ret = vantorel_socket_connect(&client);
			}
		}
		ASSERT_EQ(ret, ret_ok);
		EXPECT_EQ(client.status, socket_reading);
		EXPECT_EQ(ntohs(client.client_addr.sa_in.sin_port), listener.port);
		EXPECT_EQ(dotted(client.client_addr.sa_in.sin_addr), "127.0.0.1");

		/* Only the non-blocking socket answers a read without data at once. */
		if (nonblocking) {
			char   buf[4];
			size_t count = 0;
			// On the blocking client the same read would wait for ever, because the listener's
			// side sends nothing.
			EXPECT_EQ(vantorel_socket_read(&client, buf, sizeof(buf), &count), ret_eagain);
		}

		// Each pass takes its own connection off the listener, so the port compared below belongs
		// to the client of the same pass.
		ASSERT_TRUE(wait_readable(listener.fd()));
		vantorel_socket_t accepted;
		vantorel_socket_init(&accepted);
		ASSERT_EQ(vantorel_socket_accept(&accepted, listener.fd()), ret_ok);
		EXPECT_EQ(accepted.client_addr.sa_in.sin_port, local_address(client.socket).sin_port);
		vantorel_socket_close(&accepted);
		vantorel_socket_close(&client);
	}
}

TEST(SocketConnectTo, EachFailureHasItsResultAndLeavesNoDescriptor)
{
	/* Bound without listening: connects to it are refused. */
	int holder = (int)socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(holder, 0);
	struct sockaddr_in sa = sockaddr_of("127.0.0.1");
	ASSERT_EQ(bind(holder, (struct sockaddr *)&sa, sizeof(sa)), 0);
	cuint_t refusing = ntohs(local_address(holder).sin_port);

	// The port is wider than 16 bits on purpose: 65536 would wrap to 0 when narrowed, so the range
	// has to be checked before the conversion. Zero itself is no port to connect to and is refused
	// as well.
	struct Case {
		const char *host;
		cuint_t     port;
		ret_t       expected;
	} cases[] = {
		{"127.0.0.1",     refusing, ret_deny},
		{"no..such.host", 80,       ret_not_found},   /* refused before any query */
		{"127.0.0.1",     0,        ret_error},
		{"127.0.0.1",     65536,    ret_error},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.host) + ":" + std::to_string(c.port));
		for (bool nonblocking : {false, true}) {
			vantorel_socket_t client;
			vantorel_socket_init(&client);
			vantorel_buffer_t host;
			vantorel_buffer_fake(&host, c.host, strlen(c.host));
			ret_t ret = vantorel_socket_connect_to(&client, &host, c.port, nonblocking);
			for (int i = 0; ret == ret_eagain && i < 10; i++) {
				wait_writable(client.socket);
				ret = vantorel_socket_connect(&client);
				// A failure found here comes from vantorel_socket_connect, which leaves the
				// descriptor to its caller. Failures of connect_to itself skip this loop and must
				// have released it already, or the check for -1 below fails.
				if (ret != ret_ok && ret != ret_eagain)
					vantorel_socket_close(&client);
			}
			EXPECT_EQ(ret, c.expected);
			EXPECT_EQ(client.socket, -1);
			EXPECT_EQ(client.status, socket_closed);
		}
	}
	raw_close(holder);
}

/* One dual-stack listener takes both families: an IPv6 peer is shown as
 * IPv6 text, an IPv4 one as the IPv4 address it came from, not as an
 * IPv4-mapped IPv6 one. */
TEST(SocketIpv6, DualStackListenerShowsEachPeerInItsFamily)
{
	vantorel_socket_t listener;
	vantorel_socket_init(&listener);
	if (vantorel_socket_set_client(&listener, AF_INET6) != ret_ok) {
		// The socket may have been created before the refusal, as with other families, and then
		// has to be released here.
		if (listener.socket >= 0)
			vantorel_socket_close(&listener);
		GTEST_SKIP() << "no IPv6 here";
	}
	ASSERT_EQ(vantorel_socket_set_listen_options(&listener), ret_ok);
	// Chosen before bind, because the IPv6-only setting of a socket can no longer be changed once
	// it has an address.
	ASSERT_EQ(vantorel_socket_set_dual_stack(&listener, true), ret_ok);
	vantorel_buffer_t any = VANTOREL_BUF_INIT;
	// An empty text binds to all addresses, here those of both families, and port 0 leaves the
	// choice to the system.
	ASSERT_EQ(vantorel_socket_bind(&listener, 0, &any), ret_ok);
	ASSERT_EQ(vantorel_socket_listen(&listener, 8), ret_ok);
	struct sockaddr_in6 bound;
	socklen_t           len = sizeof(bound);
	ASSERT_EQ(getsockname(listener.socket, (struct sockaddr *)&bound, &len), 0);
	const cuint_t port = ntohs(bound.sin6_port);

	const struct {
		const char *host;
		int         family;
		const char *shown;
	} cases[] = {
		{"[::1]",     AF_INET6, "::1"},
		{"127.0.0.1", AF_INET,  "127.0.0.1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.host);
		vantorel_socket_t client;
		vantorel_socket_init(&client);
		vantorel_buffer_t host;
		vantorel_buffer_fake(&host, c.host, strlen(c.host));
		ret_t ret = vantorel_socket_connect_to(&client, &host, port, false);
		// Creating an IPv6 socket can work on a machine without an IPv6 loopback address, so a
		// failure skips the test in the IPv6 row but counts as an error in the IPv4 row.
		if (ret != ret_ok && c.family == AF_INET6)
			GTEST_SKIP() << "no IPv6 loopback here";
		ASSERT_EQ(ret, ret_ok);

		vantorel_socket_t accepted;
		vantorel_socket_init(&accepted);
		ASSERT_EQ(vantorel_socket_accept(&accepted, listener.socket), ret_ok);
		EXPECT_EQ(accepted.client_addr.sa.sa_family, c.family);
		EXPECT_EQ(accepted.client_addr_len, c.family == AF_INET6 ? 28 : 16);
		char text[64] = "";
		ASSERT_EQ(vantorel_socket_ntop(&accepted, text, sizeof(text)), ret_ok);
		EXPECT_STREQ(text, c.shown);
		vantorel_socket_close(&accepted);
		vantorel_socket_close(&client);
	}
	vantorel_socket_close(&listener);
}

} // namespace
