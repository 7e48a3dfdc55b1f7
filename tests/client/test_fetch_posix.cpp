/* The vantorel-fetch tool where only POSIX systems can set the scene: a
 * listener whose accept queue is full, and a terminal on standard error. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/client/fetch_test.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

using namespace vantorel_test;

namespace {

/* A listener on 127.0.0.1 whose accept queue is full and never drained:
 * a further connect to it hangs in the handshake. */
class FullListener {
public:
	FullListener()
	{
		listener_ = socket(AF_INET, SOCK_STREAM, 0);
		sockaddr_in sa{};
		sa.sin_family      = AF_INET;
		sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
		EXPECT_EQ(listen(listener_, 0), 0);
		socklen_t len = sizeof(sa);
		getsockname(listener_, reinterpret_cast<sockaddr *>(&sa), &len);
		port_ = ntohs(sa.sin_port);
		for (int &fd : fillers_) {
			fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
			connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
		}
	}
	~FullListener()
	{
		for (int fd : fillers_)
			close(fd);
		close(listener_);
	}
	unsigned port() const { return port_; }
private:
	int      listener_ = -1;
	int      fillers_[3] = {-1, -1, -1};
	unsigned port_ = 0;
};

TEST_F(Fetch, MaxTimeBoundsConnectSendAndReceive)
{
	FullListener full;
	std::string hanging = "127.0.0.1:" + std::to_string(full.port());
	TempDir tmp;
	/* More than the socket buffers of both ends hold. */
	std::string body = tmp.write("body", std::string(48u << 20, 'b'));
	struct Case { std::vector<std::string> args; const char *message; } cases[] = {
		{{"http://" + hanging + "/"},              "time-out: connecting to the server"},
		{{"-x", hanging, files_->url("/")},        "time-out: connecting to the proxy"},
		{{"-d", "@" + body, custom_->url("/stall")}, "time-out: sending the request"},
		{{custom_->url("/stall")},                 "time-out: waiting for the reply"},
	};
	for (Case &c : cases) {
		SCOPED_TRACE(c.args.back());
		c.args.insert(c.args.begin(), {"--max-time", "0.5"});
		tool_result r = fetch(c.args, 15);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.exit_code, timeout) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
}

/* A terminal on standard error: what the tool draws there. */
class Terminal {
public:
	Terminal()
	{
		master_ = posix_openpt(O_RDWR | O_NOCTTY);
		EXPECT_GE(master_, 0);
		EXPECT_EQ(grantpt(master_), 0);
		EXPECT_EQ(unlockpt(master_), 0);
		slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
		EXPECT_GE(slave_, 0);
	}
	~Terminal()
	{
		if (slave_ >= 0)
			close(slave_);
		close(master_);
	}
	int fd() const { return slave_; }
	/* Everything written so far, once the writer is done. */
	std::string screen()
	{
		close(slave_);
		slave_ = -1;
		std::string text;
		char chunk[4096];
		int flags = fcntl(master_, F_GETFL);
		fcntl(master_, F_SETFL, flags | O_NONBLOCK);
		for (ssize_t n; (n = read(master_, chunk, sizeof(chunk))) > 0;)
			text.append(chunk, size_t(n));
		return text;
	}
private:
	int master_ = -1;
	int slave_ = -1;
};

TEST_F(Fetch, ProgressBarIsWipedBeforeAMessage)
{
	Terminal term;
	TempDir out;
	tool_result r = run_tool({fetch_program(), "--max-time", "1.2", "-o", out.path() + "/slow",
	                          custom_->url("/slow?pieces=40&pause=0.1")}, 30, term.fd());
	EXPECT_EQ(r.exit_code, timeout);
	std::string screen = term.screen();
	size_t bar = screen.find("\r[");
	size_t message = screen.find("vantorel-fetch: time-out");
	ASSERT_NE(bar, std::string::npos) << screen;
	ASSERT_NE(message, std::string::npos) << screen;
	EXPECT_LT(bar, message);
	/* Blanks over the bar, then back to the start of the line. */
	EXPECT_EQ(screen.substr(message - 2, 2), " \r") << screen;
}

TEST_F(Fetch, ProgressBarOnATerminalOnly)
{
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	ASSERT_GE(master, 0);
	ASSERT_EQ(grantpt(master), 0);
	ASSERT_EQ(unlockpt(master), 0);
	int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
	ASSERT_GE(slave, 0);

	TempDir out;
	std::string path = out.path() + "/slow";
	tool_result r = run_tool({fetch_program(), "-o", path, custom_->url("/slow?pieces=12&pause=0.08")}, 30, slave);
	close(slave);
	EXPECT_EQ(r.exit_code, ok);

	std::string screen;
	char chunk[4096];
	int flags = fcntl(master, F_GETFL);
	fcntl(master, F_SETFL, flags | O_NONBLOCK);
	for (ssize_t n; (n = read(master, chunk, sizeof(chunk))) > 0;)
		screen.append(chunk, size_t(n));
	close(master);

	EXPECT_NE(screen.find("\r["), std::string::npos) << screen;
	EXPECT_NE(screen.find("100%"), std::string::npos) << screen;
	EXPECT_EQ(read_file(path).size(), 120u);
}

} // namespace
