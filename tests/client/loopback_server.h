/* A scripted HTTP peer on 127.0.0.1 inside the test process, for the
 * downloader tests that must also run on Windows.  It accepts one
 * connection on a port the system picks and runs a script on its own
 * thread: read what the client sent, send bytes, wait for the test.
 * Every wait is bounded, so a broken client cannot hang the suite. */
#ifndef VANTOREL_TESTS_CLIENT_LOOPBACK_SERVER_H
#define VANTOREL_TESTS_CLIENT_LOOPBACK_SERVER_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/net.h"

#ifdef _WIN32
using native_socket = SOCKET;
constexpr native_socket no_socket = INVALID_SOCKET;
#else
using native_socket = int;
constexpr native_socket no_socket = -1;
#endif
inline void close_native(native_socket s) { vantorel_test::net::raw_close(int(s)); }

namespace vantorel_test {

/* A one-way signal between the test and the server thread. */
class Signal {
public:
	void raise()
	{
		std::lock_guard<std::mutex> lock(mutex_);
		count_++;
		cond_.notify_all();
	}
	/* Waits for the next raise not yet consumed; false after 10 s. */
	bool wait()
	{
		std::unique_lock<std::mutex> lock(mutex_);
		if (!cond_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ > 0; }))
			return false;
		count_--;
		return true;
	}
private:
	std::mutex              mutex_;
	std::condition_variable cond_;
	int                     count_ = 0;
};

class LoopbackServer {
public:
	using script_t = std::function<void(LoopbackServer &)>;

	explicit LoopbackServer(script_t script) : script_(std::move(script))
	{
		listener_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in sa = net::loopback(0);
		EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
		EXPECT_EQ(listen(listener_, 4), 0);
		socklen_t len = sizeof(sa);
		getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &len);
		port_ = ntohs(sa.sin_port);
		thread_ = std::thread([this] { serve(); });
	}

	~LoopbackServer()
	{
		stop_ = true;
		thread_.join();
		if (conn_ != no_socket)
			close_native(conn_);
		close_native(listener_);
	}

	LoopbackServer(const LoopbackServer &) = delete;
	LoopbackServer &operator=(const LoopbackServer &) = delete;

	unsigned port() const { return port_; }
	std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

	/* For the script. */
	void send_text(const std::string &bytes)
	{
		size_t done = 0;
		while (done < bytes.size()) {
			int n = ::send(conn_, bytes.data() + done, int(bytes.size() - done), 0);
			if (n <= 0)
				return;
			done += size_t(n);
		}
	}

	/* Reads until the request head is complete (and its Content-Length
	 * body, if any); answers what arrived. */
	std::string read_request()
	{
		std::string got;
		size_t need = std::string::npos;
		for (;;) {
			size_t end = got.find("\r\n\r\n");
			if (end != std::string::npos && need == std::string::npos) {
				need = end + 4;
				size_t cl = got.find("Content-Length: ");
				if (cl != std::string::npos && cl < end)
					need += std::stoul(got.substr(cl + 16));
			}
			if (need != std::string::npos && got.size() >= need)
				return got;
			if (!readable(10000))
				return got;
			char chunk[65536];
			int n = ::recv(conn_, chunk, sizeof(chunk), 0);
			if (n <= 0)
				return got;
			got.append(chunk, size_t(n));
		}
	}

	/* Reads exactly `count` bytes, or fewer if the client stops. */
	std::string read_bytes(size_t count)
	{
		std::string got;
		while (got.size() < count && readable(10000)) {
			char chunk[65536];
			size_t want = count - got.size() < sizeof(chunk) ? count - got.size() : sizeof(chunk);
			int n = ::recv(conn_, chunk, int(want), 0);
			if (n <= 0)
				break;
			got.append(chunk, size_t(n));
		}
		return got;
	}

	void close_connection()
	{
		if (conn_ != no_socket) {
			close_native(conn_);
			conn_ = no_socket;
		}
	}

	Signal to_server;    /* the test tells the script to go on */
	Signal to_test;      /* the script tells the test */

private:
	bool readable(int msecs) { return net::wait_readable(int(conn_), msecs); }

	void serve()
	{
		/* Accept with a bound: a test that never connects ends cleanly. */
		for (int waited = 0; waited < 10000 && !stop_; waited += 50) {
			fd_set set;
			FD_ZERO(&set);
			FD_SET(listener_, &set);
			timeval tv{0, 50000};
			if (select(int(listener_) + 1, &set, nullptr, nullptr, &tv) > 0) {
				conn_ = accept(listener_, nullptr, nullptr);
				break;
			}
		}
		if (conn_ != no_socket)
			script_(*this);
	}

	script_t          script_;
	native_socket     listener_ = no_socket;
	native_socket     conn_ = no_socket;
	unsigned          port_ = 0;
	std::atomic<bool> stop_{false};
	std::thread       thread_;
};

} // namespace vantorel_test

#endif
