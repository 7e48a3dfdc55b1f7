/* The vantorel-fetch tool, run as a real process against Python's file
 * server, the standard-library handlers and a forwarding proxy: what it
 * writes, and the exit status that tells failures apart.  Under Wine the
 * Windows tool runs against the same peers of the host. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
# include <arpa/inet.h>
# include <netinet/in.h>
# include <sys/socket.h>
# include <unistd.h>
#endif

#include "tests/support/process.h"
#include "tests/support/support.h"

using vantorel_test::PythonPeer;
using vantorel_test::TempDir;
using vantorel_test::fetch_program;
using vantorel_test::null_device;
using vantorel_test::read_file;
using vantorel_test::run_tool;
using vantorel_test::tool_result;

namespace {

/* Exit statuses, as --help documents them. */
enum { ok = 0, usage = 1, bad_url = 2, no_connect = 3, timeout = 4, transfer = 5, http_error = 6, local = 7 };

std::string noise(size_t size)
{
	std::string s(size, '\0');
	uint64_t x = 0x9e3779b97f4a7c15ull;
	for (size_t i = 0; i < size; i++) {
		x = x * 6364136223846793005ull + 1442695040888963407ull;
		s[i] = char(x >> 56);
	}
	return s;
}

tool_result fetch(std::vector<std::string> args, int limit = 30)
{
	args.insert(args.begin(), fetch_program());
	return run_tool(args, limit);
}

class Fetch : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		dir_    = new TempDir();
		big_    = new std::string(noise(64u << 20));
		dir_->write("hello.txt", "hello, world\n");
		dir_->write("empty", "");
		std::ofstream(dir_->path() + "/big.bin", std::ios::binary).write(big_->data(), std::streamsize(big_->size()));
		files_  = new PythonPeer({"static", dir_->path()});
		custom_ = new PythonPeer({"custom"});
		proxy_  = new PythonPeer({"proxy"});
	}
	static void TearDownTestSuite()
	{
		delete proxy_;
		delete custom_;
		delete files_;
		delete dir_;
		delete big_;
	}
	static TempDir     *dir_;
	static std::string *big_;
	static PythonPeer  *files_, *custom_, *proxy_;
};
TempDir     *Fetch::dir_;
std::string *Fetch::big_;
PythonPeer  *Fetch::files_, *Fetch::custom_, *Fetch::proxy_;

TEST_F(Fetch, BodyToStandardOutput)
{
	tool_result r = fetch({files_->url("/hello.txt")});
	EXPECT_EQ(r.exit_code, ok) << r.err;
	EXPECT_EQ(r.out, "hello, world\n");
	EXPECT_EQ(r.err, "");

	tool_result empty = fetch({files_->url("/empty")});
	EXPECT_EQ(empty.exit_code, ok) << empty.err;
	EXPECT_EQ(empty.out, "");
}

TEST_F(Fetch, LargeFileToAFile)
{
	TempDir out;
	std::string path = out.path() + "/copy";
	tool_result r = fetch({"-o", path, files_->url("/big.bin")});
	EXPECT_EQ(r.exit_code, ok) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");   /* no terminal: no progress bar */
	EXPECT_TRUE(read_file(path) == *big_) << "the copy differs from the file served";
}

TEST_F(Fetch, OutputFileIsMadeOnlyFromAReply)
{
	unsigned closed_port;
	{
		PythonPeer gone({"custom"});
		closed_port = gone.port();
	}
	TempDir out;
	std::string kept = out.write("kept", "precious");
	tool_result refused = fetch({"-o", kept, "http://127.0.0.1:" + std::to_string(closed_port) + "/"});
	EXPECT_EQ(refused.exit_code, no_connect) << refused.err;
	tool_result timed_out = fetch({"--max-time", "0.3", "-o", kept, custom_->url("/stall")});
	EXPECT_EQ(timed_out.exit_code, timeout) << timed_out.err;
	EXPECT_EQ(read_file(kept), "precious");

	/* An empty document still makes its (empty) file. */
	std::string empty = out.path() + "/empty";
	tool_result r = fetch({"-o", empty, files_->url("/empty")});
	EXPECT_EQ(r.exit_code, ok) << r.err;
	EXPECT_TRUE(std::filesystem::exists(empty));
	EXPECT_EQ(read_file(empty), "");
}

TEST_F(Fetch, IncludeShowsTheReplyHead)
{
	tool_result r = fetch({"-i", files_->url("/hello.txt")});
	EXPECT_EQ(r.exit_code, ok) << r.err;
	EXPECT_EQ(r.out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r.out;
	size_t end = r.out.find("\r\n\r\n");
	ASSERT_NE(end, std::string::npos);
	EXPECT_EQ(r.out.substr(end + 4), "hello, world\n");
}

TEST_F(Fetch, ExitStatusTellsFailuresApart)
{
	unsigned closed_port;
	{
		PythonPeer gone({"custom"});
		closed_port = gone.port();
	}
	struct Case {
		std::vector<std::string> args;
		int                      status;
		const char              *message;
	} cases[] = {
		{{files_->url("/missing")},                           http_error, "HTTP error 404"},
		{{custom_->url("/auth")},                             http_error, "HTTP error 401"},
		{{"http://127.0.0.1:" + std::to_string(closed_port) + "/"}, no_connect, "connection refused"},
		{{"-x", "127.0.0.1:" + std::to_string(closed_port), files_->url("/")}, no_connect, "proxy"},
		{{"https://127.0.0.1:" + std::to_string(files_->port()) + "/"}, bad_url, "no TLS"},
		{{"http://127.0.0.1/a b"},                            bad_url, "malformed URL"},
		{{"http://127.0.0.1:99999/"},                         bad_url, "malformed URL"},
		/* Another scheme is not a host to look up. */
		{{"ftp://127.0.0.1:" + std::to_string(closed_port) + "/f"}, bad_url, "unsupported URL"},
		{{"--max-time", "0.3", custom_->url("/slow?pieces=40&pause=0.1")}, timeout, "time-out"},
		{{custom_->url("/cut")},                              transfer, "before the end of the body"},
		{{custom_->url("/chunked-bad?size=zz")},              transfer, "malformed reply"},
		{{"--frobnicate", files_->url("/")},                  usage, "unknown option"},
		{{},                                                  usage, "Usage:"},
		{{"-H", "X-Evil: 1\r\nHost: elsewhere", files_->url("/")}, usage, "not a header line"},
		{{"-H", "no colon", files_->url("/")},                usage, "not a header line"},
		{{"--max-time", "soon", files_->url("/")},            usage, "--max-time"},
		{{"-o", "/nonexistent-dir/x", files_->url("/hello.txt")}, local, "cannot write"},
		{{"-d", "@/nonexistent-file", custom_->url("/echo")}, local, "cannot read"},
	};
	for (const Case &c : cases) {
		std::string shown;
		for (auto &a : c.args)
			shown += a + " ";
		SCOPED_TRACE(shown);
		tool_result r = fetch(c.args);
		EXPECT_FALSE(r.timed_out);
		EXPECT_EQ(r.exit_code, c.status) << r.err;
		EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
	}
}

#ifndef _WIN32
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

#endif /* !_WIN32 */

TEST_F(Fetch, HttpErrorStillWritesTheBody)
{
	tool_result r = fetch({custom_->url("/auth")});
	EXPECT_EQ(r.exit_code, http_error);
	EXPECT_EQ(r.out, "who are you?");
}

TEST_F(Fetch, HelpDocumentsTheExitStatus)
{
	tool_result r = fetch({"--help"});
	EXPECT_EQ(r.exit_code, ok);
	for (const char *text : {"Exit status:", "  3  could not connect", "  4  time-out", "  6  HTTP error"})
		EXPECT_NE(r.out.find(text), std::string::npos) << text;
}

TEST_F(Fetch, CredentialsHeadersAndData)
{
	tool_result auth = fetch({"-u", "alice:s3cr:et", custom_->url("/auth")});
	EXPECT_EQ(auth.exit_code, ok) << auth.err;
	EXPECT_EQ(auth.out, "welcome alice");

	tool_result posted = fetch({"-d", "a=1&b=2", "-H", "X-Trace: t-42", custom_->url("/echo")});
	EXPECT_EQ(posted.exit_code, ok) << posted.err;
	EXPECT_NE(posted.out.find("\"method\": \"POST\""), std::string::npos) << posted.out;
	EXPECT_NE(posted.out.find("\"body\": \"a=1&b=2\""), std::string::npos);
	EXPECT_NE(posted.out.find("\"X-Trace\": \"t-42\""), std::string::npos);
	EXPECT_NE(posted.out.find("\"Content-Type\": \"application/x-www-form-urlencoded\""), std::string::npos);

	/* An empty body still says how long it is. */
	tool_result empty = fetch({"-d", "", custom_->url("/echo")});
	EXPECT_EQ(empty.exit_code, ok) << empty.err;
	EXPECT_NE(empty.out.find("\"Content-Length\": \"0\""), std::string::npos) << empty.out;

	/* The server's 100 Continue comes before its real reply. */
	tool_result continued = fetch({"-i", "-d", "x=1", "-H", "Expect: 100-continue", custom_->url("/echo")});
	EXPECT_EQ(continued.exit_code, ok) << continued.err;
	EXPECT_EQ(continued.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << continued.out;
	EXPECT_NE(continued.out.find("\"body\": \"x=1\""), std::string::npos) << continued.out;

	/* A body from a file, larger than what is kept in memory. */
	TempDir tmp;
	std::string data(50000, 'd');
	std::string file = tmp.write("data", data);
	tool_result from_file = fetch({"-d", "@" + file, "-H", "Content-Type: text/plain", custom_->url("/echo")});
	EXPECT_EQ(from_file.exit_code, ok) << from_file.err;
	EXPECT_NE(from_file.out.find("\"body\": \"" + data + "\""), std::string::npos);
	EXPECT_NE(from_file.out.find("\"Content-Type\": \"text/plain\""), std::string::npos);
}

TEST_F(Fetch, ChunkedAndUnframedReplies)
{
	tool_result chunked = fetch({custom_->url("/chunked?sizes=3,70000")});
	EXPECT_EQ(chunked.exit_code, ok) << chunked.err;
	EXPECT_EQ(chunked.out.size(), 70003u);

	tool_result unframed = fetch({custom_->url("/nolength?n=100000")});
	EXPECT_EQ(unframed.exit_code, ok) << unframed.err;
	EXPECT_EQ(unframed.out, std::string(100000, 'x'));

	tool_result trickle = fetch({"--max-time", "20", custom_->url("/slow?pieces=5&pause=0.02")});
	EXPECT_EQ(trickle.exit_code, ok) << trickle.err;
	EXPECT_EQ(trickle.out.size(), 50u);
}

TEST_F(Fetch, ThroughAForwardingProxy)
{
	std::string proxy = "127.0.0.1:" + std::to_string(proxy_->port());
	tool_result r = fetch({"-i", "-x", proxy, files_->url("/hello.txt")});
	EXPECT_EQ(r.exit_code, ok) << r.err;
	/* The proxy saw the absolute URL, port included. */
	EXPECT_NE(r.out.find("X-Proxy-Request-Line: GET " + files_->url("/hello.txt") + " HTTP/1.1\r\n"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.substr(r.out.find("\r\n\r\n") + 4), "hello, world\n");

	tool_result with_scheme = fetch({"-x", "http://" + proxy + "/", "-u", "alice:s3cr:et", custom_->url("/auth")});
	EXPECT_EQ(with_scheme.exit_code, ok) << with_scheme.err;
	EXPECT_EQ(with_scheme.out, "welcome alice");
}

TEST_F(Fetch, AtSignInTheQueryStaysInThePath)
{
	tool_result r = fetch({custom_->url("/request?x=a@evil")});
	EXPECT_EQ(r.exit_code, ok) << r.err;
	EXPECT_NE(r.out.find("GET /request?x=a@evil HTTP/1.1"), std::string::npos) << r.out;
	EXPECT_EQ(r.out.find("Authorization"), std::string::npos);
}

/* The authority's last '@' ends the user information; the Host line names
 * the port the request went to. */
TEST_F(Fetch, CredentialsAndPortInTheUrl)
{
	std::string authority = "127.0.0.1:" + std::to_string(custom_->port());
	tool_result r = fetch({"http://u:p@ss@" + authority + "/request"});
	EXPECT_EQ(r.exit_code, ok) << r.err;
	EXPECT_NE(r.out.find("\"Authorization\": \"Basic dTpwQHNz\""), std::string::npos) << r.out;  /* u:p@ss */
	EXPECT_NE(r.out.find("\"Host\": \"" + authority + "\""), std::string::npos) << r.out;
}

/* Heads that are valid HTTP though less common: an empty reason phrase,
 * and line ends of a bare LF. */
TEST_F(Fetch, BareReplyHeads)
{
	struct { std::string query; int status; } cases[] = {
		{"status=207", ok},
		{"status=226", ok},
		{"status=418", http_error},
		{"lf=1",       ok},
		{"lf=1&status=451", http_error},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.query);
		tool_result r = fetch({custom_->url("/bare?" + c.query)});
		EXPECT_EQ(r.exit_code, c.status) << r.err;
		EXPECT_EQ(r.out, "bare");
	}
}

/* Beyond 4 GiB every count must be 64-bit: a 32-bit one would stop after
 * the length modulo 2^32, and the peer would see the client hang up. */
TEST_F(Fetch, DocumentBeyond4GiB)
{
	/* Just beyond 4 GiB: the Windows tool under Wine needs a minute for it. */
	tool_result r = fetch({"-o", null_device(), custom_->url("/huge?n=4295000000")}, 200);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.exit_code, ok) << r.err;
	tool_result result = fetch({custom_->url("/huge-result")});
	EXPECT_EQ(result.out, "read to the end");
}

#ifndef _WIN32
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

#endif /* !_WIN32 */

} // namespace
