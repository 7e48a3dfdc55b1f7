/* The fixture of the start-up tests: a server configured on a free
 * loopback port, started with its messages and banner kept, and stepped
 * until something happens or the time limit passes. */
#ifndef VANTOREL_TESTS_SERVER_START_TEST_H
#define VANTOREL_TESTS_SERVER_START_TEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/init.h"
#include "base/util.h"
#include "server/server.h"
#include "server/server_start.h"
#include "server/thread.h"
#include "tests/server/server_test.h"
#include "tests/support/net.h"
#include "tests/support/support.h"

namespace vantorel_test {

inline const std::string default_vserver =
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

} // namespace vantorel_test

#endif
