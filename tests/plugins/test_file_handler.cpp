/* The "file" handler and the "gzip" and "deflate" encoders, driven through
 * their operations: a real server reads a configuration naming them (so
 * the real loader loads the real plug-ins), a real connection interprets a
 * request head as a client sent it, and the test then calls the handler
 * as the engine does (init, add_headers, step) and looks at the head lines
 * and the bytes that would go out. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/dtm.h"
#include "base/platform.h"
#include "base/util.h"
#include "plugins/file/file.h"
#include "plugins/file/file_path.h"
#include "server/connection.h"
#include "server/connection_setup.h"
#include "server/encoder.h"
#include "server/handler.h"
#include "server/handler_storage.h"
#include "server/rule.h"
#include "server/server.h"
#include "server/virtual_server.h"
#include "tests/plugins/file_handler_test.h"
#include "tests/support/support.h"

using namespace vantorel_test;

/* ------------------------------------------------------------- serving */

TEST(FileHandler, SmallFileComesFromTheMappingWithItsHead)
{
	// Declared before the exchange on purpose: locals are destroyed in reverse order, so the
	// connection, which holds a pointer to this site's server, is freed before the server is.
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	std::string page = "<html>hello</html>\n";
	site.write("hello.html", page);

	Exchange x(site, get("/hello.html"));
	Answer a = x.run();
	ASSERT_EQ(a.init, ret_ok);
	EXPECT_EQ(a.status, 200);
	// `run` puts the mapping's bytes into the body first and then appends what the steps write.
	// The equality below therefore also shows that the steps do not send a mapped file a second
	// time.
	EXPECT_TRUE(a.mapped);
	EXPECT_EQ(a.body, page);
	EXPECT_EQ(header_of(a.head, "Content-Type"), "text/html");
	EXPECT_EQ(header_of(a.head, "Content-Length"), std::to_string(page.size()));
	EXPECT_EQ(header_of(a.head, "Accept-Ranges"), "bytes");
	EXPECT_FALSE(header_of(a.head, "ETag").empty());
	// The date has to parse back, since clients return it unchanged in If-Modified-Since.
	EXPECT_NE(vantorel_dtm_str2time(header_of(a.head, "Last-Modified").c_str()), time_t(-1));
	EXPECT_TRUE(a.support & hsupport_length);
	/* It reads Range itself: the engine must not judge ranges without
	 * the file's size. */
	EXPECT_FALSE(a.support & hsupport_range);
}

// Six sizes are served under both cache settings: nothing, one byte, the three around 32768, and
// one several times that. `Exchange::run` collects bytes only from the mapping and the step
// buffer, so "sendfile_min" is set far above the largest size, 200000, to keep the unmapped bodies
// in that buffer.
TEST(FileHandler, FilesOfEverySizeArriveWholeWithAndWithoutTheCache)
{
	for (const char *cache : {"1", "0"}) {
		FileSite site(std::string("handler!iocache = ") + cache + "\n", "server!sendfile_min = 2147483647\n");
		ASSERT_EQ(site.read_result, ret_ok) << site.errors;
		for (size_t size : {size_t(0), size_t(1), size_t(32767), size_t(32768), size_t(32769), size_t(200000)}) {
			std::string content = pattern_text(size);
			// One name is rewritten for every size while the server stays up, so an answer
			// remembered from the previous size would fail the length and content checks.
			site.write("f.txt", content);
			Exchange x(site, get("/f.txt"));
			Answer a = x.run();
			ASSERT_EQ(a.init, ret_ok) << size;
			EXPECT_EQ(a.status, 200);
			EXPECT_EQ(header_of(a.head, "Content-Length"), std::to_string(size));
			EXPECT_EQ(a.body.size(), size) << "cache " << cache;
			// Compared as a bool, so that a failure prints the size and the cache setting and not
			// up to 200000 bytes of text.
			EXPECT_TRUE(a.body == content) << "size " << size << " cache " << cache;
		}
	}
}

/* A kept-alive connection makes a handler per request: its record comes
 * from the thread's slab, and the path it looks up is written into
 * storage its rule keeps, so that steady traffic takes nothing from the
 * heap for either. */
TEST(FileHandler, RecordAndPathUseStorageKeptBetweenRequests)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	site.write("hello.html", "<p>hello</p>\n");
	// Taken before the first exchange, so the checks below count only the records this test adds.
	cuint_t before  = vantorel_handler_storage_in_use();
	char   *storage = nullptr;
	for (int request = 0; request < 3; request++) {
		Exchange x(site, get("/hello.html"));
		Answer   a = x.run();
		ASSERT_EQ(a.init, ret_ok);
		EXPECT_EQ(a.body, "<p>hello</p>\n");
		// The exchange still holds its handler here, hence one above the start. Its destructor
		// runs at the end of each pass, so the third request also sees `before + 1`; a record that
		// was not given back would make it `before + 2` in the second pass.
		EXPECT_EQ(vantorel_handler_storage_in_use(), before + 1);
		auto *file  = VANTOREL_HANDLER_FILE(x.conn->handler);
		auto *props = VANTOREL_HANDLER_FILE_PROPS(x.conn->handler->module.props);
		ASSERT_NE(props, nullptr);
		EXPECT_EQ(file->path.buf, nullptr);   /* lent back after init */
		ASSERT_NE(props->path_storage.buf, nullptr);
		// The first pass has nothing to compare with and only notes the address. The second and
		// third ask for the same path, so the buffer has no reason to grow and must stay where it
		// was.
		if (storage != nullptr) {
			EXPECT_EQ(props->path_storage.buf, storage) << "the path's storage was made again";
		}
		storage = props->path_storage.buf;
	}
	EXPECT_EQ(vantorel_handler_storage_in_use(), before);
}

TEST(FileHandler, HeadStatesTheLengthAndSendsNothing)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	site.write("a.txt", "0123456789");

	Exchange g(site, get("/a.txt"));
	Answer ga = g.run();
	Exchange h(site, "HEAD /a.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
	Answer ha = h.run();
	ASSERT_EQ(ha.init, ret_ok);
	// Same file, same site, two methods: the handler's lines must agree byte for byte, with the
	// Content-Length of 10 although HEAD sends no body.
	EXPECT_EQ(ha.head, ga.head);
	EXPECT_EQ(ha.body, "");
	// A mapping left on the connection would be sent as the body, so HEAD must not attach one even
	// for a file the cache could map.
	EXPECT_FALSE(ha.mapped);
}

TEST(FileHandler, TypeOfAnUnknownExtensionAndTheMaxAgeOfItsType)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	site.write("data.bin", "x");
	site.write("style.css", "p{}");

	Exchange bin(site, get("/data.bin"));
	EXPECT_EQ(header_of(bin.run().head, "Content-Type"), "application/octet-stream");

	Exchange css(site, get("/style.css"));
	Answer a = css.run();
	EXPECT_EQ(header_of(a.head, "Content-Type"), "text/css");
	// The 3600 is the "mime!text/css!max-age" line that `FileSite` writes. The handler does not
	// put it in its own lines here; it leaves it on the connection.
	EXPECT_EQ(css.conn->expiration, vantorel_expiration_time);
	EXPECT_EQ(css.conn->expiration_time, 3600);
}

/* --------------------------------------------------------- conditionals */

TEST(FileHandler, ConditionalRequestsAreAnsweredNotModified)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	std::string path = site.write("c.txt", "conditional");
	// The tag and the date depend on the file just written, so they are read from a real answer
	// and then sent back in the cases below.
	Exchange first(site, get("/c.txt"));
	Answer a = first.run();
	std::string etag     = header_of(a.head, "ETag");
	std::string modified = header_of(a.head, "Last-Modified");
	ASSERT_FALSE(etag.empty());

	// One row is the extra header lines, each ending in CRLF because `get` pastes them in after
	// Host as they are, and the status they must lead to.
	struct Case {
		std::string lines;
		int         status;
	} cases[] = {
		{"If-None-Match: " + etag + "\r\n", 304},
		{"If-None-Match: \"other\", " + etag + "\r\n", 304},
		{"If-None-Match: W/" + etag + "\r\n", 304},
		{"If-None-Match: *\r\n", 304},
		{"If-None-Match: \"other\"\r\n", 200},
		{"If-Modified-Since: " + modified + "\r\n", 304},
		{"If-Modified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n", 200},
		{"If-Modified-Since: not a date\r\n", 200},
		/* Tags answer alone: a matching date does not save a stale tag. */
		{"If-None-Match: \"other\"\r\nIf-Modified-Since: " + modified + "\r\n", 200},
		/* If-Match and If-Unmodified-Since refuse a changed file. */
		{"If-Match: " + etag + "\r\n", 200},
		{"If-Match: \"other\", " + etag + "\r\n", 200},
		{"If-Match: *\r\n", 200},
		{"If-Match: \"other\"\r\n", 412},
		{"If-Match: W/" + etag + "\r\n", 412},   /* compared strongly */
		{"If-Unmodified-Since: " + modified + "\r\n", 200},
		{"If-Unmodified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n", 412},
		{"If-Unmodified-Since: not a date\r\n", 200},
		/* If-Match first, and it decides alone. */
		{"If-Match: " + etag + "\r\nIf-Unmodified-Since: Thu, 01 Jan 1998 00:00:00 GMT\r\n", 200},
		{"If-Match: \"other\"\r\nIf-None-Match: " + etag + "\r\n", 412},
		{"If-Match: " + etag + "\r\nIf-None-Match: " + etag + "\r\n", 304},
	};
	for (const Case &c : cases) {
		Exchange x(site, get("/c.txt", c.lines));
		Answer r = x.run();
		EXPECT_EQ(r.status, c.status) << c.lines;
		// A 412 makes init fail, and `run` then returns before it asks for header lines or steps.
		// There is no head or body to look at, so the row ends here.
		if (c.status == 412) {
			EXPECT_EQ(r.init, ret_error) << c.lines;   /* an error page */
			continue;
		}
		ASSERT_EQ(r.init, ret_ok) << c.lines;
		if (c.status == 304) {
			EXPECT_EQ(r.body, "") << c.lines;
			EXPECT_EQ(header_of(r.head, "ETag"), etag);
			// `header_of` gives an empty string when the line is absent, so this says that a 304
			// carries no Content-Length.
			EXPECT_EQ(header_of(r.head, "Content-Length"), "");
			/* Its own answer, kept by the engine instead of an error page. */
			EXPECT_TRUE(r.support & hsupport_error);
		} else {
			EXPECT_EQ(r.body, "conditional") << c.lines;
		}
	}
}

/* --------------------------------------------------------------- ranges */

TEST(FileHandler, RangesAreJudgedAgainstTheFileSize)
{
	// Both cache settings are tried because the bytes of a range come either from within a mapping
	// or from reads of the file, and both must start and stop at the same places.
	for (const char *cache : {"1", "0"}) {
		FileSite site(std::string("handler!iocache = ") + cache + "\n");
		ASSERT_EQ(site.read_result, ret_ok) << site.errors;
		std::string content = pattern_text(1000);
		site.write("r.txt", content);
		std::string many;
		// Builds "0-1,10-11,...,160-161": 17 ranges that all lie inside the file and name only 34
		// bytes together. Their number is thus the only ground for the 200 expected of that row.
		for (int i = 0; i < 17; i++)
			many += (i ? "," : "") + std::to_string(i * 10) + "-" + std::to_string(i * 10 + 1);

		// Worked for the 1000 bytes: "-100" means the last hundred, so 1000 - 100 = 900 up to 999;
		// "500-5000" is cut at 999; "-5000" asks for more than there is and starts at 0. "0-1,5-6"
		// becomes the covering 0-6, with the bytes between sent too.
		struct Case {
			std::string range;
			int         status;
			// Both ends are inclusive. Rows with another status leave them 0, and they are not
			// read there.
			size_t      first, last;   /* of a 206 */
		} cases[] = {
			{"bytes=10-19", 206, 10, 19},
			{"bytes=0-0", 206, 0, 0},
			{"bytes=990-", 206, 990, 999},
			{"bytes=500-5000", 206, 500, 999},
			{"bytes=0-99999999999999999999", 206, 0, 999},   /* beyond any file */
			{"bytes=999-999", 206, 999, 999},
			{"bytes=-100", 206, 900, 999},
			{"bytes=-5000", 206, 0, 999},
			{"BYTES = 1-2", 200, 0, 0},                      /* not a unit we know: ignored */
			{"lines=1-2", 200, 0, 0},
			/* Several: the one range covering them, or the whole file. */
			{"bytes=0-1,5-6", 206, 0, 6},
			{"bytes=5-6, 0-1 ,", 206, 0, 6},
			{"bytes=100-199,5000-6000", 206, 100, 199},       /* the one that can be met */
			{"bytes=0-999,0-999", 200, 0, 0},                /* more than the file */
			{"bytes=" + many, 200, 0, 0},                    /* too many */
			/* Unsatisfiable: 416 naming the size. */
			{"bytes=1000-", 416, 0, 0},
			{"bytes=5000-6000", 416, 0, 0},
			{"bytes=99999999999999999999-", 416, 0, 0},
			{"bytes=5-2", 416, 0, 0},
			{"bytes=-0", 416, 0, 0},
			{"bytes=-", 416, 0, 0},
			{"bytes=abc", 416, 0, 0},
			{"bytes=", 416, 0, 0},
		};
		for (const Case &c : cases) {
			SCOPED_TRACE(c.range + " cache " + cache);
			Exchange x(site, get("/r.txt", "Range: " + c.range + "\r\n"));
			Answer a = x.run();
			// This holds for the 416 rows too: unlike a 412, an unsatisfiable range is answered by
			// the handler itself, with its own head and an empty body.
			ASSERT_EQ(a.init, ret_ok);
			EXPECT_EQ(a.status, c.status);
			if (c.status == 416) {
				EXPECT_EQ(header_of(a.head, "Content-Range"), "bytes */1000");
				EXPECT_EQ(header_of(a.head, "Content-Length"), "0");
				EXPECT_EQ(a.body, "");
				EXPECT_TRUE(a.support & hsupport_error);
				continue;
			}
			if (c.status == 200) {
				EXPECT_EQ(header_of(a.head, "Content-Range"), "");
				EXPECT_TRUE(a.body == content);
				continue;
			}
			std::string expected_range = "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000";
			EXPECT_EQ(header_of(a.head, "Content-Range"), expected_range);
			// The last byte is included, so 10-19 is 19 - 10 + 1 = 10 bytes and 0-0 is one byte.
			EXPECT_EQ(header_of(a.head, "Content-Length"), std::to_string(c.last - c.first + 1));
			EXPECT_EQ(a.body, content.substr(c.first, c.last - c.first + 1));
		}
	}

	/* An empty file has no byte to name. */
	FileSite site;
	site.write("empty.txt", "");
	Exchange first(site, get("/empty.txt", "Range: bytes=0-\r\n"));
	Answer e = first.run();
	EXPECT_EQ(e.status, 416);
	EXPECT_EQ(header_of(e.head, "Content-Range"), "bytes */0");
	// A suffix range names no first byte that could lie beyond the end. On the empty file it is
	// expected to give the whole, empty file with a 200, where "0-" above gives a 416.
	Exchange suffix(site, get("/empty.txt", "Range: bytes=-10\r\n"));
	EXPECT_EQ(suffix.run().status, 200);
}

TEST(FileHandler, IfRangeGivesTheWholeFileWhenItChanged)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	std::string content = pattern_text(500);
	site.write("v.txt", content);
	Exchange first(site, get("/v.txt"));
	Answer a = first.run();
	std::string etag     = header_of(a.head, "ETag");
	std::string modified = header_of(a.head, "Last-Modified");

	struct Case {
		std::string if_range;
		int         status;
	} cases[] = {
		{etag, 206},
		{modified, 206},
		{"\"an-older-file\"", 200},
		{"W/" + etag, 200},                         /* weak tags never match here */
		{"Thu, 01 Jan 1998 00:00:00 GMT", 200},
	};
	for (const Case &c : cases) {
		// "bytes=100-" can be met by the 500-byte file, so a 200 in these rows can only come from
		// the If-Range condition and not from the range.
		Exchange x(site, get("/v.txt", "Range: bytes=100-\r\nIf-Range: " + c.if_range + "\r\n"));
		Answer r = x.run();
		ASSERT_EQ(r.init, ret_ok);
		EXPECT_EQ(r.status, c.status) << c.if_range;
	}
}

/* ---------------------------------------------------------- directories */

TEST(FileHandler, DirectoriesRedirectServeTheirIndexOrAreRefused)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	site.mkdir_in_root("docs");
	site.write("docs/index.html", "<p>index</p>");
	site.mkdir_in_root("empty dir");

	// A directory asked for without its slash ends init with an error and a 301. `run` reads the
	// redirect off the connection before it returns, so the target is known although no header
	// lines were made.
	Exchange bare(site, get("/docs"));
	Answer a = bare.run();
	EXPECT_EQ(a.init, ret_error);
	EXPECT_EQ(a.status, 301);
	EXPECT_EQ(a.redirect, "http://localhost/docs/");

	/* The Location is percent-encoded: no byte of the name can end the line. */
	Exchange spaced(site, get("/empty%20dir"));
	Answer s = spaced.run();
	EXPECT_EQ(s.status, 301);
	EXPECT_EQ(s.redirect, "http://localhost/empty%20dir/");

	// The site lists "missing.html,index.html" as its indexes and this directory has only the
	// second, so the search must go on past a name that does not exist.
	Exchange slashed(site, get("/docs/"));
	Answer i = slashed.run();
	ASSERT_EQ(i.init, ret_ok);
	EXPECT_EQ(i.body, "<p>index</p>");
	EXPECT_EQ(header_of(i.head, "Content-Type"), "text/html");

	// A trailing slash asks for a directory. The name before it is a regular file, so the answer
	// is 404 and not the file's content.
	Exchange file_as_dir(site, get("/docs/index.html/"));
	Answer f = file_as_dir.run();
	EXPECT_EQ(f.init, ret_error);
	EXPECT_EQ(f.status, 404);

	// The directory exists but holds none of the index names: 403, told apart from the 404 of a
	// name that is not there.
	Exchange none(site, get("/empty%20dir/"));
	Answer n = none.run();
	EXPECT_EQ(n.init, ret_error);
	EXPECT_EQ(n.status, 403);
}

/* ------------------------------------------------------- hostile paths */

TEST(FileHandler, NoPathLeavesTheRoot)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	site.mkdir_in_root("a");
	site.write("a/inside.txt", "inside");

	// The file "secret" lies directly beside the root, so one step up would reach it. The rows
	// spell that step plainly, percent-encoded, encoded twice, with backslashes, around NUL bytes
	// and as overlong UTF-8. "%252e" decodes once to "%2e"; a second decoding would turn it into a
	// dot.
	const char *paths[] = {
		"/../secret",
		"/a/../../secret",
		"/%2e%2e/secret",
		"/%2E%2E/secret",
		"/a/%2e%2e/%2e%2e/secret",
		"/..%2fsecret",
		"/a/..%2f..%2fsecret",
		"/%252e%252e/secret",
		"/%252e%252e%252fsecret",
		"/.%2e/secret",
		"/%2e./secret",
		"/..%5csecret",
		"/..\\secret",
		"/a\\..\\..\\secret",
		"/%00/../secret",
		"/secret%00.txt",
		"/a/inside.txt%00",
		"//../secret",
		"/./../secret",
		"/a/./../../secret",
		"/a/....//secret",
		"/%c0%ae%c0%ae/secret",
		"/%e0%80%ae%e0%80%ae/secret",
	};
	for (const char *path : paths) {
		Exchange x(site, get(path));
		Answer a = x.run();
		EXPECT_NE(a.body.find("secret outside"), 0u) << path;
		// A path may be refused while the head is read or later by the handler. In the first case
		// `run` leaves `init` at its error value and takes the status from the connection, so both
		// kinds reach the status check below.
		if (a.request == ret_ok && a.init == ret_ok) {
			/* Anything served comes from inside the root. */
			EXPECT_EQ(a.body.find("the secret"), std::string::npos) << path;
		} else {
			EXPECT_TRUE(a.status == 400 || a.status == 403 || a.status == 404) << path << " " << a.status;
		}
	}

	/* A segment far longer than any name the file system takes. */
	std::string overlong = "/" + std::string(5000, 'a');
	// Several statuses are accepted, as either the reading of the head or the file lookup may be
	// the one to refuse the name.
	Exchange x(site, get(overlong));
	Answer a = x.run();
	EXPECT_NE(a.init, ret_ok);
	EXPECT_TRUE(a.status == 400 || a.status == 404 || a.status == 413 || a.status == 414) << a.status;
}

// Calls the path check alone, without a server. Its last argument turns the Windows rules on or
// off, so both sets are tested on whatever platform the test runs.
TEST(FilePath, WindowsNamesAreRefusedWhereTheyMeanSomethingElse)
{
	// A device name counts by the part before the first dot and in any letter case: "/aux.tar.gz"
	// and "/docs/Nul.txt" are refused. It must be the whole of that part, so "/console.txt",
	// "/com10" and "/nul_" pass. A ".." segment is refused under both rule sets.
	struct Case {
		const char *path;
		bool        windows_ok;
		bool        posix_ok;
	} cases[] = {
		{"/index.html", true, true},
		{"/a/b/c.txt", true, true},
		{"/console.txt", true, true},
		{"/com10", true, true},
		{"/nul_", true, true},
		{"/a.b/c", true, true},
		{"/CON", false, true},
		{"/con", false, true},
		{"/docs/Nul.txt", false, true},
		{"/aux.tar.gz", false, true},
		{"/COM1", false, true},
		{"/lpt9.log", false, true},
		{"/CONIN$", false, true},
		{"/prn /x", false, true},
		{"/index.php.", false, true},
		{"/index.php ", false, true},
		{"/dir./x", false, true},
		{"/file.txt::$DATA", false, true},
		{"/a:b", false, true},
		{"/c:/windows", false, true},
		{"/x\\y", false, true},
		{"/what?", false, true},
		{"/star*", false, true},
		{"/pipe|x", false, true},
		{"/tab\tname", false, true},
		{"/..", false, false},
		{"/a/../b", false, false},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(vantorel_file_path_check(c.path, strlen(c.path), 1) == ret_ok, c.windows_ok) << c.path;
		EXPECT_EQ(vantorel_file_path_check(c.path, strlen(c.path), 0) == ret_ok, c.posix_ok) << c.path;
	}
	// The array holds five bytes with its terminator, so `sizeof - 1` passes four: '/', 'a', NUL,
	// 'b'. `strlen` would stop at two and the NUL inside the path would never be seen.
	const char with_nul[] = "/a\0b";
	EXPECT_EQ(vantorel_file_path_check(with_nul, sizeof(with_nul) - 1, 0), ret_deny);
}

TEST(FileHandler, WindowsNamesKeyRefusesDeviceNamesWith404)
{
	FileSite site("handler!windows_names = 1\n");
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	// Where the file system accepts this name the file does exist, so the 404 comes from the rule
	// about names and not from a failed lookup.
	site.write("nul.txt", "a file Windows could never open");
	site.write("index.php", "source");

	// The last three add a dot, a space (the decoded "%20") or a stream name to "index.php".
	// Windows would open the same file for them, but the ".php" suffix would no longer be seen at
	// the end of the name.
	for (const char *path : {"/nul.txt", "/index.php.", "/index.php%20", "/index.php::$DATA"}) {
		Exchange x(site, get(path));
		Answer a = x.run();
		EXPECT_EQ(a.status, 404) << path;
		EXPECT_EQ(a.body, "") << path;
	}
}

TEST(FileHandler, UnknownKeysStopTheConfiguration)
{
	FileSite site("handler!no_such_key = 1\n");
	// Reading the configuration must fail, and the message, caught from standard error by
	// `FileSite`, must name the key so that the user can find it.
	EXPECT_NE(site.read_result, ret_ok);
	EXPECT_NE(site.errors.find("no_such_key"), std::string::npos) << site.errors;
}

/* ------------------------------------------------------------- encoders */

TEST(Encoders, GzipAndDeflateRoundTripThroughZlib)
{
	FileSite site("encoder!gzip = 1\nencoder!deflate = 1\n");
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	std::string text = pattern_text(100000) + std::string(50000, 'x');

	struct Case {
		const char *name;
		// zlib's window size, 15 for the largest; adding 16 makes inflate expect the gzip wrapper.
		// Plain 15 expects the zlib wrapper, so "deflate" here is not a raw deflate stream, which
		// would need a negative value.
		int         window_bits;
	} cases[] = {{"gzip", 15 + 16}, {"deflate", 15}};
	for (const Case &c : cases) {
		// No file is needed behind "/": `setup` only creates the handler and the encoder, and the
		// test then feeds the encoder directly, without running the handler.
		Exchange x(site, get("/"));
		ASSERT_TRUE(x.setup(c.name));
		vantorel_encoder_t *enc = x.conn->encoder;
		Buf head;
		ASSERT_EQ(vantorel_encoder_add_headers(enc, &head), ret_ok);
		EXPECT_EQ(header_of(head.s(), "Content-Encoding"), c.name);
		EXPECT_EQ(header_of(head.s(), "Vary"), "Accept-Encoding");

		std::string wire;
		// 150000 bytes in pieces of 8192 make 19 calls, the last with the 2544 bytes left over, as
		// `substr` stops at the end of the text.
		for (size_t at = 0; at < text.size(); at += 8192) {
			Buf in(text.substr(at, 8192));
			Buf out;
			ASSERT_EQ(vantorel_encoder_encode(enc, &in, &out), ret_ok);
			/* Every piece gives bytes at once. */
			EXPECT_GT(out.s().size(), 0u);
			wire += out.s();
		}
		// All text has been fed by now, so the flush gets an empty input and only closes the
		// stream. Its bytes must be kept: `inflate_all` fails unless it reaches the end of the
		// stream.
		Buf empty;
		Buf out;
		ASSERT_EQ(vantorel_encoder_flush(enc, &empty, &out), ret_ok);
		wire += out.s();
		EXPECT_LT(wire.size(), text.size());
		EXPECT_EQ(inflate_all(wire, c.window_bits), text) << c.name;
	}
}

// Passing "gzip" to `run` creates the encoder whatever the request accepts. Whether it is still
// there after init is therefore the file handler's decision alone, by type, size and status.
TEST(Encoders, TheFileHandlerKeepsAnEncoderOnlyForWholeTextAnswers)
{
	FileSite site("encoder!gzip = 1\n");
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	std::string page = pattern_text(5000);
	site.write("page.html", page);
	site.write("image.png", pattern_text(5000));

	Exchange html(site, get("/page.html", "Accept-Encoding: gzip\r\n"));
	Answer h = html.run("gzip");
	EXPECT_TRUE(h.encoder_kept);

	Exchange png(site, get("/image.png", "Accept-Encoding: gzip\r\n"));
	Answer p = png.run("gzip");
	EXPECT_FALSE(p.encoder_kept);

	// A range counts bytes of the plain file, so a partial answer has to go out unencoded even for
	// a type that is otherwise compressed.
	Exchange part(site, get("/page.html", "Accept-Encoding: gzip\r\nRange: bytes=10-20\r\n"));
	Answer r = part.run("gzip");
	EXPECT_EQ(r.status, 206);
	EXPECT_FALSE(r.encoder_kept);

	/* Tiny answers are sent as they are. */
	site.write("tiny.html", "<p>hi</p>");
	Exchange tiny(site, get("/tiny.html", "Accept-Encoding: gzip\r\n"));
	EXPECT_FALSE(tiny.run("gzip").encoder_kept);

	// "encode_types" replaces the usual types and does not add to them: the PNG gains the encoder
	// and the HTML page loses it. The minimum of 0 is needed because the PNG here is only three
	// bytes long.
	FileSite listed("encoder!gzip = 1\nhandler!encode_types = image/png\nhandler!encode_min_size = 0\n");
	ASSERT_EQ(listed.read_result, ret_ok) << listed.errors;
	listed.write("image.png", "png");
	listed.write("page.html", "html");
	Exchange png2(listed, get("/image.png"));
	EXPECT_TRUE(png2.run("gzip").encoder_kept);
	Exchange html2(listed, get("/page.html"));
	EXPECT_FALSE(html2.run("gzip").encoder_kept);
}

/* ------------------------------------------------- files under change */

TEST(FileHandler, AFileThatShrinksUnderTheTransferEndsItShort)
{
	for (const char *cache : {"1", "0"}) {
		for (size_t size : {size_t(44 * 1024), size_t(300 * 1024)}) {
			SCOPED_TRACE(std::string("cache ") + cache + " size " + std::to_string(size));
			FileSite site(std::string("handler!iocache = ") + cache + "\n", "server!sendfile_min = 2147483647\n");
			ASSERT_EQ(site.read_result, ret_ok) << site.errors;
			std::string content = pattern_text(size);
			std::string path    = site.write("style.css", content);

			Exchange x(site, get("/style.css"));
			// `run` calls this after the header lines are made, so Content-Length already promises
			// the full size when the file is cut to 1000 bytes. It also lets a step fail without
			// failing the test.
			x.change_before_body([&] { ASSERT_EQ(truncate(path.c_str(), 1000), 0); });
			Answer a = x.run();
			ASSERT_EQ(a.init, ret_ok);
			EXPECT_EQ(header_of(a.head, "Content-Length"), std::to_string(size));
			// The branch follows what the handler did and not the cache setting of the loop. `run`
			// copies the mapping after the cut, so equality shows that the mapped bytes do not
			// follow the file.
			if (a.mapped) {
				/* The cache's own bytes: whole and as they were. */
				EXPECT_TRUE(a.body == content);
				continue;
			}
			/* What the file still had, then the end: never padded, never
			 * reported complete, and the connection is not reused. */
			EXPECT_EQ(a.last_step, ret_error);
			EXPECT_EQ(a.body, content.substr(0, 1000));
			// The client still waits for the rest of the promised length. On a reused connection
			// it would take the start of the next answer for the missing bytes.
			EXPECT_EQ(x.conn->keepalive, 0u);
		}
	}
}

TEST(FileHandler, NamesDifferingInLetterCaseAreDifferentFiles)
{
	FileSite site;   /* with the I/O cache */
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	// A directory inside the root, not the file of the same name that `FileSite` puts beside the
	// root.
	site.mkdir_in_root("secret");
	site.write("secret/s.txt", "secret");
	site.write("case.txt", "small");
	site.write("index.html", "<p>home</p>");
	bool folding = vantorel_platform_windows_file_names();

	// The order matters, as the rows share one site and its cache. "/SECRET/s.txt" and "/CASE.txt"
	// come right after the true spelling was served, so a lookup that ignored case would find that
	// entry. "/Index.html" comes first instead, and its 404 must not spoil the two requests after
	// it.
	struct Step {
		const char *path;
		int         status;   /* where the file system tells case apart */
		const char *body;
	} steps[] = {
		{"/secret/s.txt", 200, "secret"},
		{"/SECRET/s.txt", 404, ""},
		{"/case.txt", 200, "small"},
		{"/CASE.txt", 404, ""},
		{"/Index.html", 404, ""},
		{"/", 200, "<p>home</p>"},
		{"/index.html", 200, "<p>home</p>"},
	};
	for (const Step &s : steps) {
		Exchange x(site, get(s.path));
		Answer a = x.run();
		// The request is still made where the file system folds case; only the expectations are
		// skipped.
		if (folding)
			continue;   /* one file under any spelling there */
		EXPECT_EQ(a.status, s.status) << s.path;
		EXPECT_EQ(a.body, s.body) << s.path;
	}
}

/* ---------------------------------------------------- what is answered */

TEST(Encoders, TheCodingFollowsTheClientsQualities)
{
	FileSite site("encoder!gzip = 1\nencoder!deflate = 1\n");
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	std::string page = pattern_text(5000);
	site.write("page.html", page);
	site.write("image.png", pattern_text(5000));

	// With equal qualities the client's order decides, so "deflate, gzip" gives deflate. A missing
	// quality counts as 1, so deflate also wins over "gzip;q=0.5". Refusing identity is a 406 only
	// when no coding is left to use, which is why the same header gives 200 for the page and 406
	// for the PNG.
	struct Case {
		const char *path;
		const char *accept;   /* NULL: no Accept-Encoding */
		int         status;
		const char *coding;
	} cases[] = {
		{"/page.html", "gzip, deflate", 200, "gzip"},
		{"/page.html", "deflate, gzip", 200, "deflate"},
		{"/page.html", "gzip;q=0.5, deflate", 200, "deflate"},
		{"/page.html", "gzip;q=0, deflate;q=0", 200, ""},
		{"/page.html", "gzip;q=0", 200, ""},
		{"/page.html", "GZIP ; Q=0.9 , br", 200, "gzip"},
		{"/page.html", "br", 200, ""},
		{"/page.html", NULL, 200, ""},
		{"/page.html", "identity;q=0", 406, ""},
		{"/page.html", "*;q=0", 406, ""},
		{"/page.html", "gzip, identity;q=0", 200, "gzip"},
		{"/image.png", "gzip, identity;q=0", 406, ""},   /* no coding helps a PNG */
		{"/image.png", "gzip", 200, ""},
	};
	std::string identity_tag;
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.path) + " " + (c.accept ? c.accept : "(none)"));
		Exchange x(site, get(c.path, c.accept ? std::string("Accept-Encoding: ") + c.accept + "\r\n" : ""));
		// "*" lets the engine choose the encoder from Accept-Encoding, where a name would force
		// one.
		Answer a = x.run("*");
		EXPECT_EQ(a.status, c.status);
		EXPECT_EQ(a.coding, c.coding);
		if (c.status != 200)
			continue;
		std::string tag = header_of(a.head, "ETag");
		// `a.head` holds only the handler's lines, because `run` does not ask the encoder for its
		// own. An encoded answer therefore shows no Vary here.
		bool html = std::string(c.path) == "/page.html";
		/* Every answer of a compressible file says it varies (the encoder
		 * writes its own line). */
		EXPECT_EQ(header_of(a.head, "Vary"), html && a.coding.empty() ? "Accept-Encoding" : "");
		if (a.coding.empty()) {
			EXPECT_EQ(tag.substr(0, 1), "\"");
			if (html)
				identity_tag = tag;
			continue;
		}
		/* An encoded answer has a tag of its own. */
		EXPECT_EQ(tag.substr(0, 2), "W/");
		// The coding is the end of the tag, inside the quotes: a gzip answer has the form
		// W/"...-gzip".
		EXPECT_NE(tag.find("-" + a.coding + "\""), std::string::npos) << tag;
	}

	/* The encoded tag validates the encoded answer, the plain tag the
	 * plain one. */
	ASSERT_FALSE(identity_tag.empty());
	Exchange gz(site, get("/page.html", "Accept-Encoding: gzip\r\n"));
	std::string gz_tag = header_of(gz.run("*").head, "ETag");
	Exchange again(site, get("/page.html", "Accept-Encoding: gzip\r\nIf-None-Match: " + gz_tag + "\r\n"));
	Answer n = again.run("*");
	EXPECT_EQ(n.status, 304);
	EXPECT_EQ(header_of(n.head, "ETag"), gz_tag);
	// Here the handler writes Vary itself, unlike in the encoded 200 above, where the line is left
	// to the encoder.
	EXPECT_EQ(header_of(n.head, "Vary"), "Accept-Encoding");
	Exchange plain(site, get("/page.html", "If-None-Match: " + identity_tag + "\r\n"));
	EXPECT_EQ(plain.run("*").status, 304);

	/* A HEAD states what the GET would send. */
	Exchange head(site, "HEAD /page.html HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: gzip\r\n\r\n");
	Answer h = head.run("*");
	EXPECT_EQ(h.coding, "gzip");
	EXPECT_EQ(header_of(h.head, "ETag"), gz_tag);
	EXPECT_EQ(h.body, "");
}

TEST(FileHandler, CharsetsOfTypesAndRules)
{
	// The rule's charset is the default for text, and a charset given to a type wins over it: the
	// style sheet says iso-8859-1 and the page utf-8. The PNG gets neither.
	FileSite site("handler!charset = utf-8\n", "mime!text/css!charset = iso-8859-1\n");
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	site.write("a.html", "<p>é</p>");
	site.write("a.css", "p{}");
	site.write("a.png", "png");
	Exchange html(site, get("/a.html"));
	EXPECT_EQ(header_of(html.run().head, "Content-Type"), "text/html; charset=utf-8");
	Exchange css(site, get("/a.css"));
	EXPECT_EQ(header_of(css.run().head, "Content-Type"), "text/css; charset=iso-8859-1");
	Exchange png(site, get("/a.png"));
	EXPECT_EQ(header_of(png.run().head, "Content-Type"), "image/png");
	/* The type kept from the last request is the last suffix's only. */
	for (const char *again : {"/a.css", "/a.css", "/a.html"}) {
		// The repeated style sheet may use the remembered type; the page after it has another
		// suffix and must not inherit the style sheet's type or charset.
		Exchange next(site, get(again));
		EXPECT_EQ(header_of(next.run().head, "Content-Type"),
		          std::string(again) == "/a.css" ? "text/css; charset=iso-8859-1" : "text/html; charset=utf-8")
		    << again;
	}

	FileSite plain;
	plain.write("a.html", "<p>e</p>");
	Exchange none(plain, get("/a.html"));
	EXPECT_EQ(header_of(none.run().head, "Content-Type"), "text/html");

	/* Nothing but a name may go into the header line. */
	for (const char *bad : {"utf-8\r\nX-Evil: 1", "utf 8", "utf-8;q=1"}) {
		FileSite refused(std::string("handler!charset = ") + bad + "\n");
		EXPECT_NE(refused.read_result, ret_ok) << bad;
		// The same values are tried on a type's charset. That key belongs to the server and not to
		// the rule, so it goes in as the second argument, which gets no rule prefix.
		FileSite refused_type("", std::string("mime!text/css!charset = ") + bad + "\n");
		EXPECT_NE(refused_type.read_result, ret_ok) << bad;
	}
}

TEST(FileHandler, ASiteWithoutAMimeListOrIndexListServesTheCommonTypes)
{
	// The third argument leaves out both the MIME lines and "directory_index", so the types and
	// the index below are the server's own defaults.
	FileSite site("", "", true);
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	site.write("index.html", "<p>home</p>");
	struct Case {
		const char *name;
		const char *type;
	} cases[] = {
		{"page.html", "text/html; charset=utf-8"},  {"s.css", "text/css; charset=utf-8"},
		{"a.js", "text/javascript; charset=utf-8"}, {"d.json", "application/json"},
		{"i.svg", "image/svg+xml"},                 {"p.PNG", "image/png"},
		{"f.woff2", "font/woff2"},                  {"x.unknown", "application/octet-stream"},
	};
	// "p.PNG" shows that the suffix is matched without regard to case. Among the defaults the
	// HTML, CSS and JavaScript types carry a charset, while JSON and SVG do not.
	for (const Case &c : cases) {
		site.write(c.name, "content");
		Exchange x(site, get(std::string("/") + c.name));
		EXPECT_EQ(header_of(x.run().head, "Content-Type"), c.type) << c.name;
	}
	Exchange root(site, get("/"));
	Answer r = root.run();
	EXPECT_EQ(r.status, 200);
	EXPECT_EQ(r.body, "<p>home</p>");
}

TEST(FileHandler, TheDirectoryRedirectKeepsTheQueryAndTheClientsHost)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	site.mkdir_in_root("docs");
	// The slash goes before the "?", and the query is copied as sent, with "%20" left encoded.
	// Host is repeated with its port and, for IPv6, its brackets, so the client comes back to the
	// address it used.
	struct Case {
		std::string request;
		const char *location;
	} cases[] = {
		{"GET /docs?page=2&x=%20 HTTP/1.1\r\nHost: localhost\r\n\r\n", "http://localhost/docs/?page=2&x=%20"},
		{"GET /docs HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", "http://example.com:8080/docs/"},
		{"GET /docs HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", "http://[::1]:8080/docs/"},
	};
	for (const Case &c : cases) {
		Exchange x(site, c.request);
		Answer a = x.run();
		EXPECT_EQ(a.status, 301) << c.request;
		EXPECT_EQ(a.redirect, c.location) << c.request;
	}
}
