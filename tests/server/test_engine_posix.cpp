/* The engine with POSIX peers: Python's http.client reads chunked
 * answers, curl uploads with Expect and downloads ranges. */
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/server/engine_test.h"
#include "tests/support/process.h"

using namespace vantorel_test;

namespace {

// Runs two outside HTTP clients as child processes and checks what they print against exact text.
// Each test starts the server first, since the port goes into the script or the URLs. The expected
// bodies can be computed from the path alone, so no file has to be served.
TEST_F(Engine, ChunkedAnswerReadByPythonHttpClient)
{
	ASSERT_NO_FATAL_FAILURE(start());
	// One connection carries all three requests, so each body must be read to its end before the
	// next request. The wanted length is the path's second part: '/chunked/100000/777' asks for
	// 100000 bytes cycling through a to z.
	const std::string script =
		"import http.client, sys\n"
		"c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(port) + ", timeout=10)\n"
		"for path in ('/chunked/100000/777', '/gaps/11', '/fixed/5'):\n"
		"    c.request('GET', path)\n"
		"    r = c.getresponse()\n"
		"    body = r.read()\n"
		"    want = bytes(97 + i % 26 for i in range(int(path.split('/')[2])))\n"
		"    print(path, r.status, r.getheader('Transfer-Encoding'), body == want)\n";
	process_result result = run_process({python_program(), "-c", script}, "", 30);
	EXPECT_EQ(result.exit_code, 0) << result.out;
	EXPECT_EQ(result.out, "/chunked/100000/777 200 chunked True\n"
	                      "/gaps/11 200 chunked True\n"
	                      "/fixed/5 200 None True\n");
}

TEST_F(Engine, CurlUploadsWithExpectAndDownloadsRanges)
{
	ASSERT_EQ(access("/usr/bin/curl", X_OK), 0) << "curl is one of the test peers (scripts/install-deps)";
	ASSERT_NO_FATAL_FAILURE(start());
	std::string base = "http://127.0.0.1:" + std::to_string(port);
	TempDir dir;
	std::string upload = dir.write("upload", pattern(0, 300000));

	/* curl waits for the 100 Continue before it sends the body. */
	tool_result posted = run_tool({"/usr/bin/curl", "-s", "-H", "Expect: 100-continue", "--expect100-timeout", "20",
	                               "--data-binary", "@" + upload, base + "/x"});
	EXPECT_EQ(posted.exit_code, 0) << posted.err;
	EXPECT_EQ(posted.out, "hello\n");

	// Both ends of the range count, so 1000-1999 is 1000 bytes starting at offset 1000.
	tool_result range = run_tool({"/usr/bin/curl", "-s", "-r", "1000-1999", base + "/fixed/5000"});
	EXPECT_EQ(range.out, pattern(1000, 1000));

	// curl writes both bodies to one output in the order of the URLs: 70000 bytes, then 3.
	tool_result chunked = run_tool({"/usr/bin/curl", "-s", base + "/chunked/70000/4096", base + "/gaps/3"});
	EXPECT_EQ(chunked.out, pattern(0, 70000) + pattern(0, 3));
}

} // namespace
