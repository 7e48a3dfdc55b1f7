/* Helpers of the engine tests: a blocking raw client, requests and
 * patterned bodies, and a server with the "bodies" handler whose thread
 * is stepped in the background. */
#ifndef VANTOREL_TESTS_ENGINE_TEST_H
#define VANTOREL_TESTS_ENGINE_TEST_H

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bogotime.h"
#include "base/init.h"
#include "base/version.h"
#include "server/connection.h"
#include "server/server.h"
#include "server/thread.h"
#include "tests/server/server_test.h"
#include "tests/support/net.h"

namespace vantorel_test {

using clock_type = std::chrono::steady_clock;

// The byte at position p is 'a' + p % 26, whatever piece it is made in: pattern(24, 4) is "yzab",
// and pattern(0, n) followed by pattern(n, m) equals pattern(0, n + m).
inline std::string pattern(size_t from, size_t count)
{
	std::string s(count, '\0');
	for (size_t i = 0; i < count; i++)
		s[i] = char('a' + (from + i) % 26);
	return s;
}

// `complete` stays false when the stream ends, the time runs out or a chunk is malformed; the head
// and the chunks taken until then are kept.
struct Response {
	bool        complete = false;
	std::string head;
	std::string body;
	int         status = 0;
	bool        chunked = false;

	// A plain search in the whole head, case-sensitive, so part of a line matches too.
	bool has(const std::string &line) const { return head.find(line) != std::string::npos; }
};

/* A blocking client of the engine. */
struct Client {
	int         fd = -1;
	// May hold the start of the next answer, which lets pipelined answers be read one after
	// another.
	std::string pending;   /* received, not yet taken */

	explicit Client(uint16_t port)
	{
		fd = net::raw_connect(port);
		/* Each piece leaves at once: a split head is really split. */
		int on = 1;
		if (fd >= 0)
			setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof(on));
	}
	~Client() { close(); }
	// A copy would close the same descriptor a second time.
	Client(const Client &)            = delete;
	Client &operator=(const Client &) = delete;

	void close()
	{
		if (fd >= 0)
			net::raw_close(fd);
		// Makes a second call, such as the destructor's after a test closed the client itself, do
		// nothing.
		fd = -1;
	}

	void send_all(const std::string &data)
	{
		size_t done = 0;
		while (done < data.size()) {
			// send() may accept only part of the data, so the loop goes on from the first byte not
			// yet taken.
			int n = int(::send(fd, data.data() + done, int(data.size() - done), 0));
			ASSERT_GT(n, 0) << "send failed";
			done += size_t(n);
		}
	}

	/* More bytes into `pending`; false at the end of the stream or after
	 * the time limit. */
	bool receive_more(int ms = net::wait_limit_ms)
	{
		if (!net::wait_readable(fd, ms))
			return false;
		char buf[65536];
		int  n = int(::recv(fd, buf, sizeof(buf), 0));
		if (n <= 0)
			return false;
		pending.append(buf, size_t(n));
		return true;
	}

	// Counts what is already in `pending`. On false the bytes that did arrive stay there.
	bool need(size_t n)
	{
		while (pending.size() < n)
			if (!receive_more())
				return false;
		return true;
	}

	std::string take(size_t n)
	{
		std::string s = pending.substr(0, n);
		pending.erase(0, n);
		return s;
	}

	// The line is handed out with its CRLF.
	bool take_line(std::string *line)
	{
		size_t at;
		while ((at = pending.find("\r\n")) == std::string::npos)
			if (!receive_more())
				return false;
		*line = take(at + 2);
		return true;
	}

	/* One answer; `no_body` for a HEAD request. */
	Response read_response(bool no_body = false)
	{
		Response r;
		size_t   end;
		while ((end = pending.find("\r\n\r\n")) == std::string::npos)
			if (!receive_more())
				return r;
		r.head   = take(end + 4);
		// "HTTP/1.1 " is nine characters long, so "HTTP/1.1 200 OK" gives 200.
		r.status = atoi(r.head.c_str() + 9);
		// These have no body even if the head names a length. An interim 1xx counts as an answer
		// of its own, so the final one takes another call.
		if (no_body || r.status == 304 || r.status == 204 || r.status / 100 == 1) {
			r.complete = true;
			return r;
		}
		size_t cl = r.head.find("Content-Length: ");
		if (r.head.find("Transfer-Encoding: chunked") != std::string::npos) {
			r.chunked = true;
			for (;;) {
				std::string line;
				if (!take_line(&line))
					return r;
				// The size is hexadecimal and strtoul stops at the CR: "1a\r\n" is 26 bytes.
				size_t size = strtoul(line.c_str(), NULL, 16);
				if (!need(size + 2))
					return r;
				r.body += take(size);
				if (take(2) != "\r\n")
					return r;
				// Tested after the CRLF is taken, so the blank line that closes the last chunk
				// does not stay in front of the next answer. Trailer lines are not accepted.
				if (size == 0)
					break;
			}
		} else if (cl != std::string::npos) {
			size_t len = strtoul(r.head.c_str() + cl + 16, NULL, 10);
			if (!need(len))
				return r;
			r.body = take(len);
		} else {
			// With neither chunks nor a length, the body is whatever arrives until the stream
			// ends.
			while (receive_more()) {
			}
			r.body = take(pending.size());
		}
		r.complete = true;
		return r;
	}

	/* Whether the server ended the stream (what is still buffered is
	 * drained first). */
	bool sees_end(int ms = net::wait_limit_ms)
	{
		// The data drained here is thrown away, not added to `pending`, so answers must be read
		// before this call. An error from recv(), such as a reset, counts as an end too.
		auto limit = clock_type::now() + std::chrono::milliseconds(ms);
		while (clock_type::now() < limit) {
			if (!net::wait_readable(fd, ms))
				return false;
			char buf[65536];
			int  n = int(::recv(fd, buf, sizeof(buf), 0));
			if (n <= 0)
				return true;
		}
		return false;
	}
};

// `extra` holds whole header lines, each with its CRLF, for example "Connection: close\r\n"; the
// CRLF added last ends the head.
inline std::string get(const std::string &path, const std::string &extra = "", const std::string &version = "HTTP/1.1")
{
	return "GET " + path + " " + version + "\r\nHost: localhost\r\n" + extra + "\r\n";
}

/* A server with the "bodies" handler and its thread, stepped in the
 * background. */
class Engine : public net::WinsockTest {
protected:
	vantorel_server_t *srv = NULL;
	vantorel_thread_t *thd = NULL;
	net::Listener     *listener = NULL;
	std::thread        runner;
	// Written by the test's thread and read by `runner`, hence atomic.
	std::atomic<bool>  stop{false};
	uint16_t           port = 0;

	void SetUp() override
	{
		net::WinsockTest::SetUp();
		vantorel_init();
	}

	void TearDown() override
	{
		finish();
		net::WinsockTest::TearDown();
	}

	// The order matters: the loop is joined before the thread it steps is freed, and the listeners
	// are removed before their socket goes. The pointers are cleared at the end, so TearDown() may
	// follow a test that already called this.
	void finish()
	{
		halt();
		if (thd != NULL) {
			vantorel_thread_remove_listeners(thd);
			vantorel_thread_free(thd);
			srv->main_thread = NULL;
		}
		delete listener;
		if (srv != NULL) {
			EXPECT_EQ(vantorel_server_free(srv), ret_ok);
		}
		thd      = NULL;
		listener = NULL;
		srv      = NULL;
	}

	// `server_keys` are whole configuration lines, each with its line end, since the virtual
	// server's lines follow directly.
	void start(const std::string &server_keys = "", cuint_t conns_max = 64)
	{
		ASSERT_EQ(vantorel_server_new(&srv), ret_ok);
		std::string config = "server!module_dir = " + test_module_dir() + "\n" +
		                     "server!module_deps = " + test_module_dir() + "\n" + server_keys +
		                     "vserver!1!nick = default\n"
		                     "vserver!1!document_root = /nonexistent\n"
		                     "vserver!1!rule!1!match = default\n"
		                     "vserver!1!rule!1!handler = bodies\n"
		                     "vserver!1!rule!1!encoder!upper = 1\n";
		Buf text(config);
		// This ASSERT leaves only the lambda. The check below also refuses a configuration that is
		// read but prints something.
		std::string errors = stderr_of([&] { ASSERT_EQ(vantorel_server_read_config_string(srv, &text), ret_ok); });
		ASSERT_TRUE(errors.empty()) << errors;

		/* What the server's start-up prepares for the engine. */
		vantorel_buffer_add_va(&srv->timeout_header, "Keep-Alive: timeout=%d\r\n", srv->timeout);
		vantorel_version_add_simple(&srv->server_string, srv->server_token);
		// A short wait per step, so the loop soon looks at `stop` again and halt() joins quickly.
		srv->fdwatch_msecs = 20;

		listener = new net::Listener();
		port     = listener->port;
		ASSERT_EQ(vantorel_thread_new(&thd, srv, thread_sync, srv->fdpoll_method, 1024, 1000, conns_max, 1000),
		          ret_ok);
		srv->main_thread = thd;
		ASSERT_EQ(vantorel_thread_add_listener(thd, listener->fd()), ret_ok);

		resume();
	}

	// Call it only when no loop is running: assigning to a std::thread that is still joinable ends
	// the program. `stop` is cleared first, or the new loop could leave at once.
	void resume()
	{
		stop = false;
		runner = std::thread([this] {
			while (!stop.load()) {
				vantorel_bogotime_update();
				vantorel_thread_step_SINGLE_THREAD(thd);
			}
		});
	}

	// Harmless before start() or when repeated, as there is then nothing to join. Once it returns,
	// the test may look at `thd` and `srv` without racing the loop.
	void halt()
	{
		stop = true;
		if (runner.joinable())
			runner.join();
	}

	/* After halt(): steps until every connection is gone (bounded). */
	bool drains()
	{
		// Steps on the caller's thread, so the background loop must not be running. The limit
		// turns a connection that never closes into a false result instead of a hang.
		for (int i = 0; i < 400 && thd->conns_num > 0; i++) {
			vantorel_bogotime_update();
			vantorel_thread_step_SINGLE_THREAD(thd);
		}
		return thd->conns_num == 0;
	}
};

} // namespace vantorel_test

#endif
