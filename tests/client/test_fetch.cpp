/* The vantorel-fetch tool, run as a real process against Python's file
 * server, the standard-library handlers and a forwarding proxy: what it
 * writes, and the exit status that tells failures apart.  Under Wine the
 * Windows tool runs against the same peers of the host. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
# include <unistd.h>
#endif

#include "tests/client/fetch_test.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

using namespace vantorel_test;

namespace {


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
	const std::string &big = *big_;
	tool_result r = fetch({"-o", path, files_->url("/big.bin")});
	EXPECT_EQ(r.exit_code, ok) << r.err;
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");   /* no terminal: no progress bar */
	EXPECT_TRUE(read_file(path) == big) << "the copy differs from the file served";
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
		/* A plain server on an https URL: the handshake fails, and nothing
		 * of the request went out in the clear. */
		{{"https://127.0.0.1:" + std::to_string(files_->port()) + "/"}, tls, "TLS handshake"},
		{{"-x", "127.0.0.1:" + std::to_string(files_->port()), "https://127.0.0.1:1/"}, bad_url, "through a proxy"},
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
		{{"-o", "/nonexistent-dir/x", files_->url("/hello.txt")}, local,
		 "cannot write to '/nonexistent-dir/x': No such file or directory"},
		{{"-d", "@/nonexistent-file", custom_->url("/echo")}, local,
		 "cannot read the data file '/nonexistent-file': No such file or directory"},
		{{"-X", "BOGUS", files_->url("/")},                   usage, "unknown request method"},
		{{"-X", "PUT", "-d", "x", custom_->url("/echo")},     usage, "POST only"},
		{{"--max-redirs", "many", files_->url("/")},          usage, "--max-redirs"},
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
	for (const char *text : {"Exit status:", "  3  could not connect", "  4  time-out", "  6  HTTP error",
	                         "-L, --location", "--max-redirs N", "-I, --head", "-X, --request METHOD",
	                         "-f, --fail", "-s, --silent", "-v, --verbose", "--compressed", "(-o - is standard output)"})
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
	/* Just beyond 4 GiB.  Under Wine this takes several minutes; there the
	 * downloader's counters are checked at the boundary instead (the
	 * downloader tests), and the whole transfer is an opt-in case. */
	if (vantorel_test::bulk_transfers_are_slow() && !vantorel_test::heavy_cases_wanted())
		GTEST_SKIP() << "4 GiB through this build's tool is slow here; VANTOREL_HEAVY_TESTS=1 runs it";
	tool_result r = fetch({"-o", null_device(), custom_->url("/huge?n=4295000000")}, 200);
	EXPECT_FALSE(r.timed_out);
	EXPECT_EQ(r.exit_code, ok) << r.err;
	tool_result result = fetch({custom_->url("/huge-result")});
	EXPECT_EQ(result.out, "read to the end");
}

/* ------------------------------------------------- the options users reach for */

/* What Custom's /coded route sends, before coding. */
std::string coded_plain(size_t n)
{
	std::string s;
	for (int i = 0; s.size() < n; i++)
		s += "line " + std::to_string(i) + " of the coded body\n";
	return s.substr(0, n);
}

std::string quoted(const std::string &s)
{
	return "\"" + s + "\"";
}

TEST_F(Fetch, FollowsRedirectsWithinTheirLimits)
{
	struct Case {
		std::vector<std::string> args;
		int                      status;
		std::string              out;      /* exact body, or "" */
		const char              *message;  /* in the messages, or "" */
	} cases[] = {
		{{"-L", custom_->url("/chain?n=3")},                            ok, "end of the chain", ""},
		{{"-L", "--max-redirs", "3", custom_->url("/chain?n=3")},       ok, "end of the chain", ""},
		{{"-L", "127.0.0.1:" + std::to_string(custom_->port()) + "/chain?n=2"}, ok, "end of the chain", ""},
		{{"-L", "--max-redirs", "2", custom_->url("/chain?n=3")},       transfer, "", "too many redirects"},
		{{"-L", custom_->url("/redirect?to=" + files_->url("/hello.txt"))}, ok, "hello, world\n", ""},
		{{"-L", custom_->url("/redirect?code=308&to=//127.0.0.1:" + std::to_string(files_->port()) + "/hello.txt")},
		 ok, "hello, world\n", ""},
		/* Without -L the redirect is the answer. */
		{{custom_->url("/redirect?to=/request")},                       ok, "moved", ""},
		{{"-L", custom_->url("/redirect?to=https://127.0.0.1:1/")},     no_connect, "", "connection refused"},
		{{"-L", custom_->url("/redirect?to=ftp://127.0.0.1:1/x")},      bad_url, "", "another scheme"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args.back());
		tool_result r = fetch(c.args);
		EXPECT_EQ(r.exit_code, c.status) << r.err;
		if (!c.out.empty()) {
			EXPECT_EQ(r.out, c.out);
		}
		if (*c.message != '\0') {
			EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
		} else {
			EXPECT_EQ(r.err, "");
		}
	}

	/* -i shows the head of every reply on the way. */
	tool_result heads = fetch({"-i", "-L", custom_->url("/redirect?code=301&to=" + files_->url("/hello.txt"))});
	EXPECT_EQ(heads.exit_code, ok) << heads.err;
	EXPECT_EQ(heads.out.rfind("HTTP/1.1 301 ", 0), 0u) << heads.out;
	EXPECT_NE(heads.out.find("\r\n\r\nHTTP/1.0 200 OK\r\n"), std::string::npos) << heads.out;
	EXPECT_EQ(heads.out.find("moved"), std::string::npos) << heads.out;
}

TEST_F(Fetch, RedirectsChangeTheMethodAsBrowsersDo)
{
	tool_result see_other = fetch({"-L", "-d", "a=1", custom_->url("/redirect?code=303&to=/request")});
	EXPECT_EQ(see_other.exit_code, ok) << see_other.err;
	EXPECT_NE(see_other.out.find("GET /request HTTP/1.1"), std::string::npos) << see_other.out;

	tool_result repeated = fetch({"-L", "-d", "a=1", custom_->url("/redirect?code=307&to=/echo")});
	EXPECT_EQ(repeated.exit_code, ok) << repeated.err;
	EXPECT_NE(repeated.out.find("\"method\": \"POST\""), std::string::npos) << repeated.out;
	EXPECT_NE(repeated.out.find("\"body\": \"a=1\""), std::string::npos) << repeated.out;
}

TEST_F(Fetch, CredentialsGoToTheirOwnHostOnly)
{
	std::string port = std::to_string(custom_->port());

	/* Percent-encoded in the URL, decoded before they are sent. */
	tool_result encoded = fetch({"http://alice:s3cr%3Aet@127.0.0.1:" + port + "/auth"});
	EXPECT_EQ(encoded.exit_code, ok) << encoded.err;
	EXPECT_EQ(encoded.out, "welcome alice");

	tool_result same_host = fetch({"-L", "-u", "alice:s3cr:et", custom_->url("/redirect?to=/auth")});
	EXPECT_EQ(same_host.exit_code, ok) << same_host.err;
	EXPECT_EQ(same_host.out, "welcome alice");

	/* The same server under another name is another host. */
	for (std::vector<std::string> args : {
	         std::vector<std::string>{"-u", "alice:s3cr:et"},
	         std::vector<std::string>{"-H", "Authorization: Basic YWxpY2U6czNjcjpldA==", "-H", "Cookie: id=1"},
	     }) {
		args.insert(args.end(), {"-L", custom_->url("/redirect?to=http://localhost:" + port + "/request")});
		tool_result other = fetch(args);
		EXPECT_EQ(other.exit_code, ok) << other.err;
		EXPECT_NE(other.out.find("\"Host\": \"localhost"), std::string::npos) << other.out;
		EXPECT_EQ(other.out.find("Authorization"), std::string::npos) << other.out;
		EXPECT_EQ(other.out.find("Cookie"), std::string::npos) << other.out;
	}
}

TEST_F(Fetch, HostLineOfTheUserReplacesTheOwn)
{
	tool_result r = fetch({"-H", "host: example.test", custom_->url("/request")});
	EXPECT_EQ(r.exit_code, ok) << r.err;
	EXPECT_NE(r.out.find("\"hosts\": [\"example.test\"]"), std::string::npos) << r.out;
}

TEST_F(Fetch, HeadRequestsMethodsAndFail)
{
	tool_result head = fetch({"-I", custom_->url("/length?n=10")});
	EXPECT_EQ(head.exit_code, ok) << head.err;
	EXPECT_EQ(head.out.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head.out;
	EXPECT_NE(head.out.find("Content-Length: 10\r\n"), std::string::npos) << head.out;
	ASSERT_GE(head.out.size(), 4u);
	EXPECT_EQ(head.out.substr(head.out.size() - 4), "\r\n\r\n");   /* nothing behind the head */

	tool_result del = fetch({"-X", "DELETE", custom_->url("/echo")});
	EXPECT_EQ(del.exit_code, ok) << del.err;
	EXPECT_NE(del.out.find("\"method\": \"DELETE\""), std::string::npos) << del.out;

	/* -f: the error page is not written, not even to a file. */
	TempDir out;
	std::string path = out.path() + "/page";
	tool_result failed = fetch({"-f", "-o", path, custom_->url("/auth")});
	EXPECT_EQ(failed.exit_code, http_error);
	EXPECT_NE(failed.err.find("HTTP error 401"), std::string::npos) << failed.err;
	EXPECT_FALSE(std::filesystem::exists(path));
	tool_result to_stdout = fetch({"--fail", custom_->url("/auth")});
	EXPECT_EQ(to_stdout.exit_code, http_error);
	EXPECT_EQ(to_stdout.out, "");
}

TEST_F(Fetch, SilentVerboseAndStandardOutput)
{
	tool_result silent = fetch({"-s", custom_->url("/auth")});
	EXPECT_EQ(silent.exit_code, http_error);
	EXPECT_EQ(silent.err, "");
	tool_result shown = fetch({"-sS", custom_->url("/auth")});
	EXPECT_EQ(shown.exit_code, http_error);
	EXPECT_NE(shown.err.find("HTTP error 401"), std::string::npos) << shown.err;

	tool_result verbose = fetch({"-v", "-o", "-", custom_->url("/request")});
	EXPECT_EQ(verbose.exit_code, ok) << verbose.err;
	EXPECT_EQ(verbose.out.rfind("{\"line\": \"GET /request HTTP/1.1\"", 0), 0u) << verbose.out;
	for (const char *line : {"> GET /request HTTP/1.1\n", "> Host: 127.0.0.1", "> Connection: close\n",
	                         "< HTTP/1.1 200 OK\n", "< Content-Length: "})
		EXPECT_NE(verbose.err.find(line), std::string::npos) << line << "\n" << verbose.err;
	EXPECT_EQ(verbose.err.find('\r'), std::string::npos);
}

TEST_F(Fetch, CompressedBodiesAreAskedForAndDecoded)
{
	std::string plain = coded_plain(200000);
	for (const char *coding : {"gzip", "deflate", "raw"}) {
		SCOPED_TRACE(coding);
		std::string url = custom_->url(std::string("/coded?n=200000&coding=") + coding);
		tool_result r = fetch({"--compressed", url});
		EXPECT_EQ(r.exit_code, ok) << r.err;
		EXPECT_EQ(r.out.size(), plain.size());
		EXPECT_TRUE(r.out == plain);

		/* Without the option the coded bytes are the document. */
		tool_result coded = fetch({url});
		EXPECT_EQ(coded.exit_code, ok) << coded.err;
		EXPECT_LT(coded.out.size(), plain.size() / 4);
	}

	tool_result asked = fetch({"--compressed", custom_->url("/request")});
	EXPECT_NE(asked.out.find(quoted("Accept-Encoding") + ": " + quoted("deflate, gzip")), std::string::npos) << asked.out;

	tool_result broken = fetch({"--compressed", custom_->url("/coded?n=200000&coding=broken")});
	EXPECT_EQ(broken.exit_code, transfer);
	EXPECT_NE(broken.err.find("cannot decode the body"), std::string::npos) << broken.err;

#ifndef _WIN32
	/* The same bytes as curl makes of the same reply (a program of the
	 * host, which the Windows tests cannot start). */
	if (access("/usr/bin/curl", X_OK) == 0) {
		std::string url = custom_->url("/coded?n=100000&coding=gzip");
		tool_result ours   = fetch({"--compressed", url});
		tool_result theirs = run_tool({"/usr/bin/curl", "-s", "--compressed", url});
		EXPECT_EQ(theirs.exit_code, 0);
		EXPECT_TRUE(ours.out == theirs.out);
	}
#endif
}

TEST_F(Fetch, BrokenTransfersKeepWhatArrived)
{
	tool_result cut = fetch({custom_->url("/cut")});
	EXPECT_EQ(cut.exit_code, transfer);
	EXPECT_EQ(cut.out, std::string(100, 'y'));
	EXPECT_NE(cut.err.find("before the end of the body; 100 of 1000 bytes received"), std::string::npos) << cut.err;

	TempDir out;
	std::string path = out.path() + "/slow";
	tool_result slow = fetch({"--max-time", "0.5", "-o", path, custom_->url("/slow?pieces=40&pause=0.1")});
	EXPECT_EQ(slow.exit_code, timeout);
	EXPECT_NE(slow.err.find("time-out: receiving the body"), std::string::npos) << slow.err;
	std::string got = read_file(path);
	EXPECT_GE(got.size(), 10u);
	EXPECT_LT(got.size(), 400u);
	EXPECT_EQ(got.substr(0, 20), "000000000\n000000001\n");
	EXPECT_NE(slow.err.find(" of 400 bytes received"), std::string::npos) << slow.err;
}

} // namespace
