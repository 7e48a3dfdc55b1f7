/* Start-up, the main step and the controls of a running server, in
 * process, over real loopback sockets. */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "base/init.h"
#include "base/process.h"
#include "base/util.h"
#include "server/server.h"
#include "server/server_start.h"
#include "server/thread.h"
#include "server/virtual_server.h"
#include "tests/server/server_start_test.h"
#include "tests/server/server_test.h"
#include "tests/support/net.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::str;
using vantorel_test::stderr_of;
using vantorel_test::stdout_of;
using vantorel_test::TempDir;
namespace net = vantorel_test::net;
using vantorel_test::default_vserver;
using vantorel_test::ServerStart;

namespace {


TEST_F(ServerStart, StartsServesAndSettlesItsLimits)
{
	ASSERT_EQ(configure("server!timeout = 7\n"), ret_ok);
	ASSERT_EQ(start(), ret_ok) << errors;

	EXPECT_EQ(str(srv->timeout_header), "Keep-Alive: timeout=7\r\n");
	// The first 22 characters are "Vantorel/0.11.0b2352 (". The rest of the expected text is cut
	// from the actual string, so only this beginning is checked and the part that depends on the
	// platform may vary.
	EXPECT_EQ(str(srv->server_string), "Vantorel/0.11.0b2352 (" + str(srv->server_string).substr(22));
	EXPECT_EQ(str(srv->server_address), "127.0.0.1");
	// This is the port as configured. With port 0 the system picks a free one, and the test has to
	// ask for that through port() before it can connect.
	EXPECT_EQ(str(srv->server_port), "0");
	// Ten descriptors are held back. With a limit of 1024, for example, 1014 are available, and
	// (1014 - 2) / 2 - 1 gives 505 connections at two descriptors each.
	EXPECT_EQ(srv->fdlimit_available, int(vantorel_fdlimit) - 10);
	cuint_t expected_max = cuint_t(srv->fdlimit_available - 2) / 2 - 1;
	EXPECT_EQ(srv->conns_max, expected_max);
	EXPECT_EQ(srv->main_thread->conns_max, expected_max);
	// Some connections stay free for new clients: a sixteenth of them or six, whichever is more.
	// From 505 that leaves min(505 - 31, 505 - 6) = 474. Below 96 connections the six decide.
	EXPECT_EQ(srv->main_thread->conns_keepalive_max,
	          std::min(expected_max - expected_max / 16, expected_max - 6));
	EXPECT_EQ(srv->conns_reuse_max, 20);
	EXPECT_EQ(srv->thread_num, 1);
	EXPECT_FALSE(srv->tls_enabled);

	EXPECT_NE(banner.find("Vantorel Web Server 0.11.0b2352 ("), std::string::npos) << banner;
	// The banner is broken into lines whose ends depend on the length of its parts. Turning line
	// ends into blanks lets a phrase match wherever the break fell.
	std::string flat = banner;
	for (char &c : flat)
		if (c == '\n')
			c = ' ';
	EXPECT_NE(flat.find("Listening on port 0, TLS disabled, IPv6 disabled, using "), std::string::npos) << banner;
	EXPECT_NE(flat.find("connections, single thread"), std::string::npos) << banner;

	int fd = net::raw_connect(port());
	ASSERT_GE(fd, 0);
	std::string answer = exchange(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
	// Searching backwards from position 0 can match only at the very start, so this checks how the
	// answer begins.
	EXPECT_EQ(answer.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << answer;
	net::raw_close(fd);
}

TEST_F(ServerStart, TooFewDescriptorsStopStartUp)
{
	ASSERT_EQ(configure(""), ret_ok);
	// The limit belongs to the whole process and not to the server, so it is set just before the
	// start. 19 is one below the smallest accepted number.
	vantorel_fdlimit = 19;
	EXPECT_EQ(start(), ret_error);
	EXPECT_NE(errors.find("Number of system fds too low: 19 < 20"), std::string::npos) << errors;
	EXPECT_EQ(srv->socket.socket, -1);
}

TEST_F(ServerStart, APortInUseIsReported)
{
	// The listener holds its port for the length of the test, which makes the bind fail for
	// certain. The configuration is written out here because it has to name that very port.
	net::Listener taken;
	Buf text("server!port = " + std::to_string(taken.port) + "\nserver!listen = 127.0.0.1\n" + default_vserver);
	ASSERT_EQ(vantorel_server_read_config_string(srv, &text), ret_ok);
	EXPECT_EQ(start(), ret_error);
	EXPECT_NE(errors.find("Can't bind() socket (port=" + std::to_string(taken.port) + ", UID=0, GID=0)"),
	          std::string::npos) << errors;
	/* The system's own words follow, whatever the platform calls it. */
	std::string cause = "ERROR: Can't listen on 127.0.0.1 port " + std::to_string(taken.port) + ": ";
	size_t at = errors.find(cause);
	ASSERT_NE(at, std::string::npos) << errors;
	// Cuts out what stands between the known beginning and the end of the line. The wording
	// belongs to the system, so it is only required to be longer than three characters and not the
	// fallback text.
	std::string reason = errors.substr(at + cause.size(), errors.find('\n', at) - at - cause.size());
	EXPECT_GT(reason.size(), 3u) << errors;
	EXPECT_EQ(reason.find("unknown reason"), std::string::npos) << errors;
}

TEST_F(ServerStart, ARootDirectoryThatCannotBeEnteredStopsStartUp)
{
	ASSERT_EQ(configure("server!chroot = /nonexistent/vantorel-root\n"), ret_ok);
	EXPECT_EQ(start(), ret_error);
	EXPECT_FALSE(srv->chrooted);
	EXPECT_NE(errors.find("/nonexistent/vantorel-root"), std::string::npos) << errors;
	// No main thread exists after the failure, so start-up gave up before it began to build what
	// serves connections.
	EXPECT_EQ(srv->main_thread, nullptr);
}

TEST_F(ServerStart, TermBeforeAStepEndsItWithoutWaiting)
{
	ASSERT_EQ(configure("server!timeout = 5\n"), ret_ok);
	ASSERT_EQ(start(), ret_ok) << errors;
	// With a wait of a minute, a step that noticed the request only after its wait would take far
	// longer than the five seconds allowed below. The pending TERM has to cut the wait short.
	srv->fdwatch_msecs = 60000;
	EXPECT_EQ(vantorel_server_handle_TERM(srv), ret_ok);
	auto before = std::chrono::steady_clock::now();
	// The result of a step steers the main loop: ret_eagain asks for another step, ret_eof says
	// that the server has finished.
	EXPECT_EQ(vantorel_server_step(srv), ret_eof);
	EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
	EXPECT_EQ(vantorel_server_handle_TERM(NULL), ret_ok);
	EXPECT_EQ(vantorel_server_stop(NULL), ret_ok);
}

TEST_F(ServerStart, HupFinishesOpenConnectionsThenEnds)
{
	ASSERT_EQ(configure(""), ret_ok);
	ASSERT_EQ(start(), ret_ok) << errors;
	srv->fdwatch_msecs = 50;
	// The port is asked for now because HUP closes the listener, and it is needed again at the end
	// to show that nobody answers there.
	uint16_t p = port();

	int a = net::raw_connect(p);
	int b = net::raw_connect(p);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	// A connect succeeds as soon as the system has queued it. The steps make the server accept
	// both first, otherwise they would be lost with the listener instead of counting as open
	// connections.
	ASSERT_TRUE(step_until([&] { return conns() == 2; }));

	EXPECT_EQ(vantorel_server_handle_HUP(srv), ret_ok);
	// Switching keep-alive off is what lets the server come to an end: each open connection closes
	// after its current answer instead of waiting for another request.
	EXPECT_FALSE(srv->keepalive);
	EXPECT_EQ(srv->keepalive_max, 0u);
	EXPECT_EQ(vantorel_server_step(srv), ret_eagain);
	EXPECT_EQ(vantorel_server_step(srv), ret_eagain);

	/* The open ones are served, with the connection closed after. */
	std::string answer = exchange(a, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
	EXPECT_NE(answer.find("405"), std::string::npos);
	net::raw_close(a);
	// One client is gone but the other is still connected, so the server has to ask for further
	// steps.
	EXPECT_EQ(vantorel_server_step(srv), ret_eagain);
	net::raw_close(b);
	EXPECT_TRUE(step_until([&] { return conns() == 0; }));
	EXPECT_EQ(vantorel_server_step(srv), ret_eof);
	/* Nothing listens any more. */
	EXPECT_LT(net::raw_connect(p), 0);
}

TEST_F(ServerStart, AHandedOverListenerKeepsItsQueuedConnections)
{
	ASSERT_EQ(configure(""), ret_ok);
	ASSERT_EQ(start(), ret_ok) << errors;
	srv->fdwatch_msecs = 50;
	uint16_t p  = port();
	// The number is remembered to prove later that the successor uses this same socket and has not
	// opened a second one.
	int      fd = srv->socket.socket;

	vantorel_server_t *next = NULL;
	// The successor is configured with the same address and the same port 0. The match is made on
	// what the configurations say, not on the port the system picked.
	ASSERT_EQ(vantorel_server_new(&next), ret_ok);
	Buf text("server!port = 0\nserver!listen = 127.0.0.1\n" + default_vserver);
	ASSERT_EQ(vantorel_server_read_config_string(next, &text), ret_ok);

	/* A client that connects while the two servers change places. */
	int waiting = net::raw_connect(p);
	ASSERT_GE(waiting, 0);
	// The listener has to change hands before the successor starts, so that start-up finds it and
	// does not bind a new one. The old server is left with -1, and the HUP below can no longer
	// close the shared socket.
	EXPECT_EQ(vantorel_server_take_listener(next, srv), ret_ok);
	EXPECT_EQ(srv->socket.socket, -1);
	EXPECT_EQ(start(next), ret_ok) << errors;
	EXPECT_EQ(next->socket.socket, fd);
	EXPECT_EQ(vantorel_server_handle_HUP(srv), ret_ok);
	next->fdwatch_msecs = 50;

	EXPECT_EQ(send(waiting, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27, 0), 27);
	std::string answer;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	// Both servers run in this one thread and are stepped in turn. The socket is polled with a
	// wait of 0 so that the loop never blocks while a server still has work to do, and the
	// deadline ends it if no answer comes.
	while (answer.find("</html>") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
		vantorel_server_step(next);
		vantorel_server_step(srv);
		char buf[4096];
		if (net::wait_readable(waiting, 0)) {
			int n = int(recv(waiting, buf, sizeof(buf), 0));
			if (n <= 0)
				break;
			answer.append(buf, size_t(n));
		}
	}
	EXPECT_NE(answer.find("HTTP/1.1 405"), std::string::npos) << answer;
	net::raw_close(waiting);

	/* Servers that listen elsewhere hand nothing over. */
	vantorel_server_t *other = NULL;
	ASSERT_EQ(vantorel_server_new(&other), ret_ok);
	Buf other_text("server!port = 1\nserver!listen = 127.0.0.1\n" + default_vserver);
	ASSERT_EQ(vantorel_server_read_config_string(other, &other_text), ret_ok);
	// This server asks for port 1 and the running one was set to port 0, so nothing matches and
	// the listener stays where it is. It is never started, so port 1 is not opened.
	EXPECT_EQ(vantorel_server_take_listener(other, next), ret_not_found);
	EXPECT_EQ(next->socket.socket, fd);

	EXPECT_EQ(vantorel_server_free(other), ret_ok);
	EXPECT_EQ(vantorel_server_free(next), ret_ok);
}

/* One server on an IPv4 and an IPv6 address; its successor listens on
 * the IPv6 one and on another IPv4 one: the shared address moves, the
 * new one is opened, the dropped one stays with the old server. */
TEST_F(ServerStart, SeveralAddressesListenAndMoveOneByOne)
{
	if (!net::ipv6_loopback_available())
		GTEST_SKIP() << "no IPv6 loopback here";
	uint16_t p = 0;
	{
		// A free port is found by opening a listener and closing it at the end of the block. A
		// fixed number is needed because all the addresses have to share one port.
		net::Listener probe;
		p = probe.port;
	}
	Buf text("server!port = " + std::to_string(p) + "\nserver!listen = 127.0.0.1, [::1]\n" + default_vserver);
	ASSERT_EQ(vantorel_server_read_config_string(srv, &text), ret_ok);
	// The first address of the list goes to listen_to and socket, the others to listen_more, so
	// two addresses make one extra entry.
	ASSERT_EQ(srv->listen_more_num, 1u);
	EXPECT_EQ(str(srv->listen_to), "127.0.0.1");
	EXPECT_EQ(str(srv->listen_more[0].address), "[::1]");
	ASSERT_EQ(start(), ret_ok) << errors;
	srv->fdwatch_msecs = 20;
	EXPECT_EQ(str(srv->server_address), "127.0.0.1");
	EXPECT_EQ(banner.find("IPv6 disabled"), std::string::npos) << banner;
	int v6_fd = srv->listen_more[0].socket.socket;
	ASSERT_GE(v6_fd, 0);

	vantorel_server_t *next = NULL;
	// Sends one request and steps the servers itself until the answer is complete. It sees next by
	// reference, so the successor joins in once it has a main thread. It returns the first 12
	// characters, the length of "HTTP/1.1 405", or a text saying that no connection was possible.
	auto ask = [&](const char *address) {
		int fd = net::raw_connect_to(address, p);
		if (fd < 0)
			return std::string("no connection to ") + address;
		const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
		send(fd, request.data(), int(request.size()), 0);
		std::string answer;
		auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(net::wait_limit_ms);
		while (answer.find("</html>") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
			vantorel_server_step(srv);
			if (next != NULL && next->main_thread != NULL)
				vantorel_server_step(next);
			char buf[4096];
			if (net::wait_readable(fd, 0)) {
				int n = int(recv(fd, buf, sizeof(buf), 0));
				if (n <= 0)
					break;
				answer.append(buf, size_t(n));
			}
		}
		net::raw_close(fd);
		return answer.substr(0, 12);
	};
	EXPECT_EQ(ask("127.0.0.1"), "HTTP/1.1 405");
	EXPECT_EQ(ask("::1"), "HTTP/1.1 405");

	ASSERT_EQ(vantorel_server_new(&next), ret_ok);
	// The shared address now stands first in the list. Its socket therefore moves from the extra
	// entry of the old server to the main one of the successor, which shows that addresses are
	// matched and not positions.
	Buf next_text("server!port = " + std::to_string(p) + "\nserver!listen = [::1], 127.0.0.2\n" + default_vserver);
	ASSERT_EQ(vantorel_server_read_config_string(next, &next_text), ret_ok);
	EXPECT_EQ(vantorel_server_take_listener(next, srv), ret_ok);
	EXPECT_EQ(next->socket.socket, v6_fd);
	EXPECT_EQ(srv->listen_more[0].socket.socket, -1);
	EXPECT_GE(srv->socket.socket, 0);           /* 127.0.0.1 is not the successor's */
	ASSERT_EQ(start(next), ret_ok) << errors;
	next->fdwatch_msecs = 20;
	EXPECT_EQ(next->socket.socket, v6_fd);
	EXPECT_GE(next->listen_more[0].socket.socket, 0);

	EXPECT_EQ(ask("::1"), "HTTP/1.1 405");
	EXPECT_EQ(ask("127.0.0.2"), "HTTP/1.1 405");
	EXPECT_EQ(ask("127.0.0.1"), "HTTP/1.1 405");   /* the old server still accepts there */

	/* A failed start-up hands the shared address back, and the old server
	 * accepts on it again. */
	EXPECT_EQ(vantorel_server_take_listener(srv, next), ret_ok);
	// The call works in the other direction too, and the socket returns to the entry it came from.
	EXPECT_EQ(srv->listen_more[0].socket.socket, v6_fd);
	EXPECT_EQ(next->socket.socket, -1);
	vantorel_server_free(next);
	// The lambda reads this variable on its next call, so it must not keep pointing at the freed
	// server.
	next = NULL;
	EXPECT_EQ(ask("::1"), "HTTP/1.1 405");
	EXPECT_EQ(ask("127.0.0.2"), std::string("no connection to 127.0.0.2"));

	/* A reload closes every address. */
	EXPECT_EQ(vantorel_server_handle_HUP(srv), ret_ok);
	EXPECT_LT(net::raw_connect_to("127.0.0.1", p), 0);
	EXPECT_LT(net::raw_connect_to("::1", p), 0);
}

TEST_F(ServerStart, PidFileGoesBesideTheConfiguredPath)
{
	TempDir dir;
	std::string path = dir.path() + "/server.pid";
	Buf text("server!pid_file = " + path + "\n" + default_vserver);
	ASSERT_EQ(vantorel_server_read_config_string(srv, &text), ret_ok);

	// The number goes to the configured path with ".worker" added. The path in the server stays as
	// configured, otherwise a second write would add the ending twice.
	EXPECT_EQ(vantorel_server_write_pidfile(srv), ret_ok);
	EXPECT_EQ(str(srv->pidfile), path);
	EXPECT_EQ(vantorel_test::read_file(path + ".worker"), std::to_string(vantorel_process_id()) + "\n");
	/* Written again, it is replaced whole. */
	EXPECT_EQ(vantorel_server_write_pidfile(srv), ret_ok);
	EXPECT_EQ(vantorel_test::read_file(path + ".worker"), std::to_string(vantorel_process_id()) + "\n");

	vantorel_buffer_clean(&srv->pidfile);
	std::string missing = dir.path() + "/no/such/dir/server.pid";
	vantorel_buffer_add(&srv->pidfile, missing.data(), missing.size());
	ret_t ret = ret_ok;
	// The helper returns what was printed, so the result of the call has to leave the lambda
	// through a captured variable.
	errors = stderr_of([&] { ret = vantorel_server_write_pidfile(srv); });
	EXPECT_EQ(ret, ret_error);
	EXPECT_NE(errors.find("Cannot write PID file '" + missing + ".worker'"), std::string::npos) << errors;
	EXPECT_EQ(str(srv->pidfile), missing);

	vantorel_buffer_clean(&srv->pidfile);
	// An empty path means that no PID file was asked for. That is answered with ret_not_found,
	// distinct from the ret_error of a failed write.
	EXPECT_EQ(vantorel_server_write_pidfile(srv), ret_not_found);
}

TEST_F(ServerStart, StatisticsAddUpTheVirtualServers)
{
	ASSERT_EQ(configure("vserver!5!nick = other\nvserver!5!document_root = /var/www\n"), ret_ok);
	vantorel_list_t *i;
	int n = 1;
	// Each virtual server gets a different amount, 100 and 200 received, 1000 and 2000 sent, so a
	// sum that skipped one or counted one twice would show.
	vantorel_list_for_each(i, &srv->vservers) {
		VANTOREL_LIST_ENTRY(i, vantorel_virtual_server_t, list_node)->data.rx = 100 * n;
		VANTOREL_LIST_ENTRY(i, vantorel_virtual_server_t, list_node)->data.tx = 1000 * n;
		n++;
	}
	// The totals are added to what the variables already hold: 5 + 300 gives 305 and 7 + 3000
	// gives 3007. A caller that wants plain totals has to start from zero.
	size_t rx = 5, tx = 7;
	EXPECT_EQ(vantorel_server_get_total_traffic(srv, &rx, &tx), ret_ok);
	EXPECT_EQ(rx, 5u + 100 + 200);
	EXPECT_EQ(tx, 7u + 1000 + 2000);

	ASSERT_EQ(start(), ret_ok) << errors;
	// Here the old values must be replaced and not added to, so they start at 9 and have to come
	// back as 0.
	cuint_t active = 9, reusable = 9;
	EXPECT_EQ(vantorel_server_get_active_conns(srv, &active), ret_ok);
	EXPECT_EQ(vantorel_server_get_reusable_conns(srv, &reusable), ret_ok);
	EXPECT_EQ(active, 0u);
	EXPECT_EQ(reusable, 0u);
	EXPECT_EQ(vantorel_server_del_connection(srv, "12345"), ret_not_found);

	vantorel_boolean_t backup = true;
	EXPECT_EQ(vantorel_server_get_backup_mode(srv, &backup), ret_ok);
	EXPECT_FALSE(backup);
	EXPECT_EQ(vantorel_server_log_reopen(srv), ret_ok);
	vantorel_server_set_min_latency(srv, 25);
	EXPECT_EQ(srv->fdwatch_msecs, 25);
	EXPECT_EQ(vantorel_server_daemonize(srv), ret_ok);
}

TEST_F(ServerStart, AnOpenConnectionCanBeAskedToClose)
{
	ASSERT_EQ(configure(""), ret_ok);
	ASSERT_EQ(start(), ret_ok) << errors;
	srv->fdwatch_msecs = 50;
	int fd = net::raw_connect(port());
	ASSERT_GE(fd, 0);
	/* Half a head: the connection waits for the rest. */
	ASSERT_EQ(send(fd, "GET / HT", 8, 0), 8);
	ASSERT_TRUE(step_until([&] { return conns() == 1; }));
	// The list links point at the node inside a connection, and the plain cast works only while
	// that node is its first member. The wait above makes sure the list is not empty.
	vantorel_connection_t *conn = (vantorel_connection_t *)srv->main_thread->active_list.next;
	std::string id = std::to_string(conn->id);
	for (int k = 0; k < 3; k++)
		vantorel_server_step(srv);

	// The call only marks the connection. It is closed by the steps that follow, which is why the
	// test keeps stepping until the count is 0 and only then looks for the end of the stream on
	// the client's side.
	EXPECT_EQ(vantorel_server_del_connection(srv, id.c_str()), ret_ok);
	EXPECT_TRUE(step_until([&] { return conns() == 0; }));
	EXPECT_TRUE(net::sees_end_of_stream(fd));
	net::raw_close(fd);
}

} // namespace
