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
#include "tests/server/server_test.h"
#include "tests/support/net.h"
#include "tests/support/support.h"

#ifndef _WIN32
# include <sys/stat.h>
# include <unistd.h>
#endif

using vantorel_test::Buf;
using vantorel_test::str;
using vantorel_test::stderr_of;
using vantorel_test::stdout_of;
using vantorel_test::TempDir;
namespace net = vantorel_test::net;

namespace {

const std::string default_vserver =
	"vserver!1!nick = default\nvserver!1!document_root = /var/www\nvserver!1!rule!1!match = default\n";

class ServerStart : public net::WinsockTest {
protected:
	vantorel_server_t *srv = NULL;
	cuint_t            fdlimit_before = 0;
	std::string        errors;
	std::string        banner;

	void SetUp() override
	{
		net::WinsockTest::SetUp();
		/* The executable's library start-up: the clock and the limits. */
		static const bool started = vantorel_init() == ret_ok;
		ASSERT_TRUE(started);
		fdlimit_before = vantorel_fdlimit;
		ASSERT_EQ(vantorel_server_new(&srv), ret_ok);
	}
	void TearDown() override
	{
		EXPECT_EQ(vantorel_server_free(srv), ret_ok);
		/* Start-up may have changed the process limit: later cases of the
		 * same process get the one they started with. */
		if (vantorel_fdlimit != fdlimit_before) {
			vantorel_sys_fdlimit_set(fdlimit_before);
			vantorel_fdlimit = fdlimit_before;
		}
		net::WinsockTest::TearDown();
	}

	ret_t configure(const std::string &server_keys, vantorel_server_t *s = NULL)
	{
		Buf text("server!port = 0\nserver!listen = 127.0.0.1\n" + server_keys + default_vserver);
		return vantorel_server_read_config_string(s != NULL ? s : srv, &text);
	}

	ret_t start(vantorel_server_t *s = NULL)
	{
		ret_t ret = ret_error;
		errors = stderr_of([&] { banner = stdout_of([&] { ret = vantorel_server_initialize(s ? s : srv); }); });
		return ret;
	}

	uint16_t port(vantorel_server_t *s = NULL)
	{
		return ntohs(net::local_address((s ? s : srv)->socket.socket).sin_port);
	}

	/* Steps until `done` answers true or the time limit passes. */
	template <typename F> bool step_until(F done, vantorel_server_t *s = NULL)
	{
		auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(net::wait_limit_ms);
		while (!done()) {
			if (std::chrono::steady_clock::now() > deadline)
				return false;
			vantorel_server_step(s ? s : srv);
		}
		return true;
	}

	cuint_t conns()
	{
		cuint_t n = 0;
		EXPECT_EQ(vantorel_server_get_conns_num(srv, &n), ret_ok);
		return n;
	}

	std::string exchange(int fd, const std::string &request)
	{
		EXPECT_EQ(send(fd, request.data(), int(request.size()), 0), int(request.size()));
		std::string answer;
		step_until([&] {
			char buf[4096];
			if (!net::wait_readable(fd, 0))
				return false;
			int n = int(recv(fd, buf, sizeof(buf), 0));
			if (n > 0)
				answer.append(buf, size_t(n));
			return answer.find("</html>") != std::string::npos || n <= 0;
		});
		return answer;
	}
};

TEST_F(ServerStart, StartsServesAndSettlesItsLimits)
{
	ASSERT_EQ(configure("server!timeout = 7\n"), ret_ok);
	ASSERT_EQ(start(), ret_ok) << errors;

	EXPECT_EQ(str(srv->timeout_header), "Keep-Alive: timeout=7\r\n");
	EXPECT_EQ(str(srv->server_string), "Vantorel/0.11.0b2352 (" + str(srv->server_string).substr(22));
	EXPECT_EQ(str(srv->server_address), "127.0.0.1");
	EXPECT_EQ(str(srv->server_port), "0");
	EXPECT_EQ(srv->fdlimit_available, int(vantorel_fdlimit) - 10);
	cuint_t expected_max = cuint_t(srv->fdlimit_available - 2) / 2 - 1;
	EXPECT_EQ(srv->conns_max, expected_max);
	EXPECT_EQ(srv->main_thread->conns_max, expected_max);
	EXPECT_EQ(srv->main_thread->conns_keepalive_max,
	          std::min(expected_max - expected_max / 16, expected_max - 6));
	EXPECT_EQ(srv->conns_reuse_max, 20);
	EXPECT_EQ(srv->thread_num, 1);
	EXPECT_FALSE(srv->tls_enabled);

	EXPECT_NE(banner.find("Vantorel Web Server 0.11.0b2352 ("), std::string::npos) << banner;
	std::string flat = banner;
	for (char &c : flat)
		if (c == '\n')
			c = ' ';
	EXPECT_NE(flat.find("Listening on port 0, TLS disabled, IPv6 disabled, using "), std::string::npos) << banner;
	EXPECT_NE(flat.find("connections, single thread"), std::string::npos) << banner;

	int fd = net::raw_connect(port());
	ASSERT_GE(fd, 0);
	std::string answer = exchange(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
	EXPECT_EQ(answer.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u) << answer;
	net::raw_close(fd);
}

#ifndef _WIN32
TEST_F(ServerStart, ASmallConfiguredLimitBecomesTwenty)
{
	ASSERT_EQ(configure("server!fdlimit = 10\n"), ret_ok);
	ASSERT_EQ(start(), ret_ok) << errors;
	EXPECT_EQ(vantorel_fdlimit, 20u);
	EXPECT_EQ(srv->fdlimit_available, 10);
	EXPECT_EQ(srv->conns_max, 3u);
	/* Keep-alive is refused from the start rather than wrapping round to
	 * no limit at all. */
	EXPECT_EQ(srv->main_thread->conns_keepalive_max, 0u);
}
#endif

TEST_F(ServerStart, TooFewDescriptorsStopStartUp)
{
	ASSERT_EQ(configure(""), ret_ok);
	vantorel_fdlimit = 19;
	EXPECT_EQ(start(), ret_error);
	EXPECT_NE(errors.find("Number of system fds too low: 19 < 20"), std::string::npos) << errors;
	EXPECT_EQ(srv->socket.socket, -1);
}

TEST_F(ServerStart, APortInUseIsReported)
{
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
	std::string reason = errors.substr(at + cause.size(), errors.find('\n', at) - at - cause.size());
	EXPECT_GT(reason.size(), 3u) << errors;
	EXPECT_EQ(reason.find("unknown reason"), std::string::npos) << errors;
}

TEST_F(ServerStart, ARootDirectoryThatCannotBeEnteredStopsStartUp)
{
	ASSERT_EQ(configure("server!chroot = /nonexistent/vantorel-root\n"), ret_ok);
	EXPECT_EQ(start(), ret_error);
	EXPECT_FALSE(srv->chrooted);
#ifdef _WIN32
	EXPECT_NE(errors.find("Cannot chroot() to '/nonexistent/vantorel-root'"), std::string::npos) << errors;
#else
	EXPECT_NE(errors.find("/nonexistent/vantorel-root"), std::string::npos) << errors;
#endif
	EXPECT_EQ(srv->main_thread, nullptr);
}

TEST_F(ServerStart, TermBeforeAStepEndsItWithoutWaiting)
{
	ASSERT_EQ(configure("server!timeout = 5\n"), ret_ok);
	ASSERT_EQ(start(), ret_ok) << errors;
	srv->fdwatch_msecs = 60000;
	EXPECT_EQ(vantorel_server_handle_TERM(srv), ret_ok);
	auto before = std::chrono::steady_clock::now();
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
	uint16_t p = port();

	int a = net::raw_connect(p);
	int b = net::raw_connect(p);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	ASSERT_TRUE(step_until([&] { return conns() == 2; }));

	EXPECT_EQ(vantorel_server_handle_HUP(srv), ret_ok);
	EXPECT_FALSE(srv->keepalive);
	EXPECT_EQ(srv->keepalive_max, 0u);
	EXPECT_EQ(vantorel_server_step(srv), ret_eagain);
	EXPECT_EQ(vantorel_server_step(srv), ret_eagain);

	/* The open ones are served, with the connection closed after. */
	std::string answer = exchange(a, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
	EXPECT_NE(answer.find("405"), std::string::npos);
	net::raw_close(a);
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
	int      fd = srv->socket.socket;

	vantorel_server_t *next = NULL;
	ASSERT_EQ(vantorel_server_new(&next), ret_ok);
	Buf text("server!port = 0\nserver!listen = 127.0.0.1\n" + default_vserver);
	ASSERT_EQ(vantorel_server_read_config_string(next, &text), ret_ok);

	/* A client that connects while the two servers change places. */
	int waiting = net::raw_connect(p);
	ASSERT_GE(waiting, 0);
	EXPECT_EQ(vantorel_server_take_listener(next, srv), ret_ok);
	EXPECT_EQ(srv->socket.socket, -1);
	EXPECT_EQ(start(next), ret_ok) << errors;
	EXPECT_EQ(next->socket.socket, fd);
	EXPECT_EQ(vantorel_server_handle_HUP(srv), ret_ok);
	next->fdwatch_msecs = 50;

	EXPECT_EQ(send(waiting, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27, 0), 27);
	std::string answer;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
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
	EXPECT_EQ(vantorel_server_take_listener(other, next), ret_not_found);
	EXPECT_EQ(next->socket.socket, fd);

	EXPECT_EQ(vantorel_server_free(other), ret_ok);
	EXPECT_EQ(vantorel_server_free(next), ret_ok);
}

TEST_F(ServerStart, PidFileGoesBesideTheConfiguredPath)
{
	TempDir dir;
	std::string path = dir.path() + "/server.pid";
	Buf text("server!pid_file = " + path + "\n" + default_vserver);
	ASSERT_EQ(vantorel_server_read_config_string(srv, &text), ret_ok);

	EXPECT_EQ(vantorel_server_write_pidfile(srv), ret_ok);
	EXPECT_EQ(str(srv->pidfile), path);
	EXPECT_EQ(vantorel_test::read_file(path + ".worker"), std::to_string(vantorel_process_id()) + "\n");
	/* Written again, it is replaced whole. */
	EXPECT_EQ(vantorel_server_write_pidfile(srv), ret_ok);
	EXPECT_EQ(vantorel_test::read_file(path + ".worker"), std::to_string(vantorel_process_id()) + "\n");

#ifndef _WIN32
	std::string victim = dir.write("victim", "keep\n");
	ASSERT_EQ(unlink((path + ".worker").c_str()), 0);
	ASSERT_EQ(symlink(victim.c_str(), (path + ".worker").c_str()), 0);
	EXPECT_EQ(vantorel_server_write_pidfile(srv), ret_ok);
	EXPECT_EQ(vantorel_test::read_file(victim), "keep\n");
	struct stat st;
	ASSERT_EQ(lstat((path + ".worker").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
#endif

	vantorel_buffer_clean(&srv->pidfile);
	std::string missing = dir.path() + "/no/such/dir/server.pid";
	vantorel_buffer_add(&srv->pidfile, missing.data(), missing.size());
	ret_t ret = ret_ok;
	errors = stderr_of([&] { ret = vantorel_server_write_pidfile(srv); });
	EXPECT_EQ(ret, ret_error);
	EXPECT_NE(errors.find("Cannot write PID file '" + missing + ".worker'"), std::string::npos) << errors;
	EXPECT_EQ(str(srv->pidfile), missing);

	vantorel_buffer_clean(&srv->pidfile);
	EXPECT_EQ(vantorel_server_write_pidfile(srv), ret_not_found);
}

TEST_F(ServerStart, StatisticsAddUpTheVirtualServers)
{
	ASSERT_EQ(configure("vserver!5!nick = other\nvserver!5!document_root = /var/www\n"), ret_ok);
	vantorel_list_t *i;
	int n = 1;
	vantorel_list_for_each(i, &srv->vservers) {
		VANTOREL_VSERVER(i)->data.rx = 100 * n;
		VANTOREL_VSERVER(i)->data.tx = 1000 * n;
		n++;
	}
	size_t rx = 5, tx = 7;
	EXPECT_EQ(vantorel_server_get_total_traffic(srv, &rx, &tx), ret_ok);
	EXPECT_EQ(rx, 5u + 100 + 200);
	EXPECT_EQ(tx, 7u + 1000 + 2000);

	ASSERT_EQ(start(), ret_ok) << errors;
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
	vantorel_connection_t *conn = (vantorel_connection_t *)srv->main_thread->active_list.next;
	std::string id = std::to_string(conn->id);
	for (int k = 0; k < 3; k++)
		vantorel_server_step(srv);

	EXPECT_EQ(vantorel_server_del_connection(srv, id.c_str()), ret_ok);
	EXPECT_TRUE(step_until([&] { return conns() == 0; }));
	EXPECT_TRUE(net::sees_end_of_stream(fd));
	net::raw_close(fd);
}

} // namespace

#ifndef _WIN32
namespace {

TEST(ServerPanic, RunsTheActionWithThePidAndAborts)
{
	TempDir dir;
	std::string marker = dir.path() + "/panic";
	vantorel_server_t *srv = NULL;
	ASSERT_EQ(vantorel_server_new(&srv), ret_ok);
	std::string action = "echo >" + marker;
	vantorel_buffer_clean(&srv->panic_action);
	vantorel_buffer_add(&srv->panic_action, action.data(), action.size());

	EXPECT_DEATH(vantorel_server_handle_panic(srv), "Vantorel feels panic!");
	/* The action got the process id as its argument. */
	std::string written = vantorel_test::read_file(marker);
	ASSERT_FALSE(written.empty());
	EXPECT_GT(std::stol(written), 0);
	EXPECT_EQ(vantorel_server_free(srv), ret_ok);

	EXPECT_DEATH(vantorel_server_handle_panic(NULL), "Vantorel feels panic!");
}

} // namespace
#endif
