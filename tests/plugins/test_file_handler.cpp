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
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/dtm.h"
#include "base/util.h"
#include "plugins/file/file.h"
#include "plugins/file/file_path.h"
#include "server/connection.h"
#include "server/encoder.h"
#include "server/handler.h"
#include "server/rule.h"
#include "server/server.h"
#include "server/virtual_server.h"
#include "tests/support/support.h"

using namespace vantorel_test;

namespace {

int make_directory(const std::string &path)
{
	std::error_code error;
	return std::filesystem::create_directory(path, error) ? 0 : -1;
}

/* A site: a temporary directory with the document root "root" inside it
 * (so that "secret" beside the root is a file outside it) and a server
 * serving the root with the file handler under the given rule lines. */
class FileSite {
public:
	explicit FileSite(const std::string &rule_lines = "", const std::string &server_lines = "")
	{
		root_ = dir_.path() + "/root";
		make_directory(root_);
		dir_.write("secret", "the secret outside the root\n");
		EXPECT_EQ(vantorel_server_new(&srv), ret_ok);

		std::string text = "server!module_dir = " + std::string(VANTOREL_TEST_PLUGIN_BUILD_DIR) + "\n" +
		                   "server!module_deps = " + std::string(VANTOREL_TEST_PLUGIN_BUILD_DIR) + "\n" +
		                   server_lines +
		                   "mime!text/html!extensions = html,htm\n"
		                   "mime!text/plain!extensions = txt\n"
		                   "mime!text/css!extensions = css\n"
		                   "mime!text/css!max-age = 3600\n"
		                   "mime!image/png!extensions = png\n"
		                   "vserver!1!nick = default\n"
		                   "vserver!1!document_root = " + root_ + "\n"
		                   "vserver!1!directory_index = missing.html,index.html\n"
		                   "vserver!1!rule!1!match = default\n"
		                   "vserver!1!rule!1!handler = file\n";
		size_t start = 0;
		while (start < rule_lines.size()) {
			size_t end = rule_lines.find('\n', start);
			if (end == std::string::npos)
				end = rule_lines.size();
			if (end > start)
				text += "vserver!1!rule!1!" + rule_lines.substr(start, end - start) + "\n";
			start = end + 1;
		}
		Buf buf(text);
		testing::internal::CaptureStderr();
		read_result = vantorel_server_read_config_string(srv, &buf);
		errors      = testing::internal::GetCapturedStderr();
	}
	~FileSite() { EXPECT_EQ(vantorel_server_free(srv), ret_ok); }
	FileSite(const FileSite &)            = delete;
	FileSite &operator=(const FileSite &) = delete;

	std::string write(const std::string &name, const std::string &content) const
	{
		std::string path = root_ + "/" + name;
		FILE *f = fopen(path.c_str(), "wb");
		EXPECT_NE(f, nullptr) << path;
		if (f != nullptr) {
			fwrite(content.data(), 1, content.size(), f);
			fclose(f);
		}
		return path;
	}
	void mkdir_in_root(const std::string &name) const { make_directory(root_ + "/" + name); }
	const std::string &root() const { return root_; }
	const std::string &outside() const { return dir_.path(); }

	vantorel_config_entry_t *entry()
	{
		vantorel_list_t *v = srv->vservers.next;
		vantorel_virtual_server_t *vsrv = VANTOREL_VSERVER(v);
		vantorel_list_t *i;
		vantorel_list_for_each(i, &vsrv->rules.rules)
			return &VANTOREL_RULE_OF_LINK(i)->config;
		return NULL;
	}

	vantorel_server_t *srv = NULL;
	ret_t              read_result = ret_error;
	std::string        errors;

private:
	TempDir     dir_;
	std::string root_;
};

/* What the handler made of one request. */
struct Answer {
	ret_t       request = ret_error;   /* the connection's reading of the head */
	ret_t       init    = ret_error;
	int         status  = 0;
	std::string head;                  /* the handler's lines */
	std::string body;                  /* the bytes that would go out */
	bool        mapped  = false;       /* the body came from the I/O cache's mapping */
	cuint_t     support = 0;
	bool        encoder_kept = false;
	std::string redirect;
};

/* One request through a real connection record. */
class Exchange {
public:
	Exchange(FileSite &site, const std::string &request_head)
	{
		EXPECT_EQ(vantorel_connection_new(&conn), ret_ok);
		conn->server = site.srv;
		vantorel_buffer_add(&conn->incoming_header, request_head.data(), request_head.size());
		site_ = &site;
	}
	~Exchange() { vantorel_connection_free(conn); }
	Exchange(const Exchange &)            = delete;
	Exchange &operator=(const Exchange &) = delete;

	/* Reads the head and creates the handler (and the encoder, if named). */
	bool setup(const char *encoder = nullptr)
	{
		answer.request = vantorel_connection_get_request(conn);
		if (answer.request != ret_ok)
			return false;
		if (conn->vserver == NULL)
			return false;
		vantorel_buffer_add_buffer(&conn->local_directory, &conn->vserver->root);
		vantorel_config_entry_t *entry = site_->entry();
		EXPECT_NE(entry, nullptr);
		EXPECT_NE(entry->handler_new_func, nullptr);
		EXPECT_EQ(entry->handler_new_func(&conn->handler, conn, entry->handler_properties), ret_ok);
		if (encoder != nullptr) {
			void *ctor = NULL;
			Buf   name(encoder);
			EXPECT_NE(entry->encoders, nullptr);
			EXPECT_EQ(vantorel_avl_get(entry->encoders, &name, &ctor), ret_ok);
			auto make = reinterpret_cast<vantorel_encoder_func_new_t>(ctor);
			EXPECT_EQ(make(&conn->encoder), ret_ok);
			EXPECT_EQ(vantorel_encoder_init(conn->encoder, conn), ret_ok);
		}
		return true;
	}

	/* The whole exchange as the engine drives it. */
	Answer run(const char *encoder = nullptr)
	{
		if (!setup(encoder)) {
			answer.status = conn->error_code;
			return answer;
		}
		answer.init   = vantorel_handler_init(conn->handler);
		answer.status = conn->error_code;
		answer.support = conn->handler->support;
		answer.encoder_kept = conn->encoder != NULL;
		answer.redirect = str(conn->redirect);
		if (answer.init != ret_ok)
			return answer;

		Buf lines;
		EXPECT_EQ(vantorel_handler_add_headers(conn->handler, &lines), ret_ok);
		answer.head = lines.s();

		if (conn->mmaped != NULL) {
			answer.mapped = true;
			answer.body.assign(static_cast<const char *>(conn->mmaped), size_t(conn->mmaped_len));
		}
		for (int steps = 0; steps < 100000; steps++) {
			vantorel_buffer_clean(&conn->buffer);
			ret_t ret = vantorel_handler_step(conn->handler, &conn->buffer);
			answer.body += str(conn->buffer);
			if (ret == ret_eof || ret == ret_eof_have_data)
				break;
			EXPECT_EQ(ret, ret_ok);
			if (ret != ret_ok)
				break;
		}
		return answer;
	}

	vantorel_connection_t *conn = NULL;
	Answer                 answer;

private:
	FileSite *site_ = NULL;
};

std::string get(const std::string &path, const std::string &extra = "")
{
	return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

std::string header_of(const std::string &head, const std::string &name)
{
	size_t at = head.find(name + ": ");
	if (at == std::string::npos)
		return "";
	at += name.size() + 2;
	return head.substr(at, head.find("\r\n", at) - at);
}

std::string pattern_text(size_t size)
{
	std::string s(size, '\0');
	unsigned    x = 12345;
	for (size_t i = 0; i < size; i++) {
		x = x * 1103515245u + 12345u;
		s[i] = char('a' + (x >> 16) % 26);
	}
	return s;
}

std::string inflate_all(const std::string &data, int window_bits)
{
	z_stream z;
	memset(&z, 0, sizeof(z));
	EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
	std::string out;
	z.next_in  = (Bytef *)data.data();
	z.avail_in = uInt(data.size());
	char chunk[16384];
	int  rc;
	do {
		z.next_out  = (Bytef *)chunk;
		z.avail_out = sizeof(chunk);
		rc = inflate(&z, Z_NO_FLUSH);
		out.append(chunk, sizeof(chunk) - z.avail_out);
	} while (rc == Z_OK);
	EXPECT_EQ(rc, Z_STREAM_END);
	inflateEnd(&z);
	return out;
}

} // namespace

/* ------------------------------------------------------------- serving */

TEST(FileHandler, SmallFileComesFromTheMappingWithItsHead)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	std::string page = "<html>hello</html>\n";
	site.write("hello.html", page);

	Exchange x(site, get("/hello.html"));
	Answer a = x.run();
	ASSERT_EQ(a.init, ret_ok);
	EXPECT_EQ(a.status, 200);
	EXPECT_TRUE(a.mapped);
	EXPECT_EQ(a.body, page);
	EXPECT_EQ(header_of(a.head, "Content-Type"), "text/html");
	EXPECT_EQ(header_of(a.head, "Content-Length"), std::to_string(page.size()));
	EXPECT_EQ(header_of(a.head, "Accept-Ranges"), "bytes");
	EXPECT_FALSE(header_of(a.head, "ETag").empty());
	EXPECT_NE(vantorel_dtm_str2time(header_of(a.head, "Last-Modified").c_str()), time_t(-1));
	EXPECT_TRUE(a.support & hsupport_length);
	EXPECT_TRUE(a.support & hsupport_range);
}

TEST(FileHandler, FilesOfEverySizeArriveWholeWithAndWithoutTheCache)
{
	for (const char *cache : {"1", "0"}) {
		FileSite site(std::string("handler!iocache = ") + cache + "\n", "server!sendfile_min = 2147483647\n");
		ASSERT_EQ(site.read_result, ret_ok) << site.errors;
		for (size_t size : {size_t(0), size_t(1), size_t(32767), size_t(32768), size_t(32769), size_t(200000)}) {
			std::string content = pattern_text(size);
			site.write("f.txt", content);
			Exchange x(site, get("/f.txt"));
			Answer a = x.run();
			ASSERT_EQ(a.init, ret_ok) << size;
			EXPECT_EQ(a.status, 200);
			EXPECT_EQ(header_of(a.head, "Content-Length"), std::to_string(size));
			EXPECT_EQ(a.body.size(), size) << "cache " << cache;
			EXPECT_TRUE(a.body == content) << "size " << size << " cache " << cache;
		}
	}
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
	EXPECT_EQ(ha.head, ga.head);
	EXPECT_EQ(ha.body, "");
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
	EXPECT_EQ(css.conn->expiration, vantorel_expiration_time);
	EXPECT_EQ(css.conn->expiration_time, 3600);
}

/* --------------------------------------------------------- conditionals */

TEST(FileHandler, ConditionalRequestsAreAnsweredNotModified)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	std::string path = site.write("c.txt", "conditional");
	Exchange first(site, get("/c.txt"));
	Answer a = first.run();
	std::string etag     = header_of(a.head, "ETag");
	std::string modified = header_of(a.head, "Last-Modified");
	ASSERT_FALSE(etag.empty());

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
	};
	for (const Case &c : cases) {
		Exchange x(site, get("/c.txt", c.lines));
		Answer r = x.run();
		ASSERT_EQ(r.init, ret_ok) << c.lines;
		EXPECT_EQ(r.status, c.status) << c.lines;
		if (c.status == 304) {
			EXPECT_EQ(r.body, "") << c.lines;
			EXPECT_EQ(header_of(r.head, "ETag"), etag);
			EXPECT_EQ(header_of(r.head, "Content-Length"), "");
			/* Its own answer, kept by the engine instead of an error page. */
			EXPECT_TRUE(r.support & hsupport_error);
		} else {
			EXPECT_EQ(r.body, "conditional") << c.lines;
		}
	}
}

/* --------------------------------------------------------------- ranges */

TEST(FileHandler, SingleRangesAreServedPartially)
{
	for (const char *cache : {"1", "0"}) {
		FileSite site(std::string("handler!iocache = ") + cache + "\n");
		ASSERT_EQ(site.read_result, ret_ok) << site.errors;
		std::string content = pattern_text(1000);
		site.write("r.txt", content);

		struct Case {
			bool    start_given;
			int32_t start;
			bool    end_given;
			int32_t end;
			int     status;
			size_t  first, last;
		} cases[] = {
			{true, 10, true, 19, 206, 10, 19},
			{true, 0, true, 0, 206, 0, 0},          /* the first byte */
			{true, 990, false, 0, 206, 990, 999},   /* open end */
			{true, 500, true, 5000, 206, 500, 999}, /* end beyond the file */
			{true, 999, true, 999, 206, 999, 999},
			{false, 0, true, 100, 206, 900, 999},   /* the last 100 bytes */
			{false, 0, true, 5000, 206, 0, 999},    /* a suffix longer than the file */
			{true, 1000, false, 0, 416, 0, 0},
			{true, 5000, true, 6000, 416, 0, 0},
		};
		for (const Case &c : cases) {
			Exchange x(site, get("/r.txt"));
			ASSERT_TRUE(x.setup());
			x.conn->range_start       = c.start;
			x.conn->range_end         = c.end;
			x.conn->range_start_given = c.start_given;
			x.conn->range_end_given   = c.end_given;
			ret_t init = vantorel_handler_init(x.conn->handler);
			if (c.status == 416) {
				EXPECT_EQ(init, ret_error);
				EXPECT_EQ(int(x.conn->error_code), 416);
				/* The error page names the length it could not meet. */
				EXPECT_EQ(x.conn->range_end, 1000);
				continue;
			}
			ASSERT_EQ(init, ret_ok);
			EXPECT_EQ(int(x.conn->error_code), 206);
			Buf lines;
			ASSERT_EQ(vantorel_handler_add_headers(x.conn->handler, &lines), ret_ok);
			std::string expected_range = "bytes " + std::to_string(c.first) + "-" + std::to_string(c.last) + "/1000";
			EXPECT_EQ(header_of(lines.s(), "Content-Range"), expected_range);
			EXPECT_EQ(header_of(lines.s(), "Content-Length"), std::to_string(c.last - c.first + 1));

			std::string body;
			if (x.conn->mmaped != NULL)
				body.assign((const char *)x.conn->mmaped, size_t(x.conn->mmaped_len));
			for (;;) {
				vantorel_buffer_clean(&x.conn->buffer);
				ret_t ret = vantorel_handler_step(x.conn->handler, &x.conn->buffer);
				body += str(x.conn->buffer);
				if (ret != ret_ok)
					break;
			}
			EXPECT_EQ(body, content.substr(c.first, c.last - c.first + 1)) << c.start << "-" << c.end;
		}
	}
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
		Exchange x(site, get("/v.txt", "If-Range: " + c.if_range + "\r\n"));
		ASSERT_TRUE(x.setup());
		x.conn->range_start       = 100;
		x.conn->range_start_given = true;
		ASSERT_EQ(vantorel_handler_init(x.conn->handler), ret_ok);
		EXPECT_EQ(int(x.conn->error_code), c.status) << c.if_range;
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

	Exchange slashed(site, get("/docs/"));
	Answer i = slashed.run();
	ASSERT_EQ(i.init, ret_ok);
	EXPECT_EQ(i.body, "<p>index</p>");
	EXPECT_EQ(header_of(i.head, "Content-Type"), "text/html");

	Exchange file_as_dir(site, get("/docs/index.html/"));
	Answer f = file_as_dir.run();
	EXPECT_EQ(f.init, ret_error);
	EXPECT_EQ(f.status, 404);

	Exchange none(site, get("/empty%20dir/"));
	Answer n = none.run();
	EXPECT_EQ(n.init, ret_error);
	EXPECT_EQ(n.status, 403);
}

#ifndef _WIN32
/* Pipes and symbolic links are POSIX things. */
TEST(FileHandler, OnlyRegularFilesAreServed)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	std::string fifo = site.root() + "/pipe";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

	Exchange x(site, get("/pipe"));
	Answer a = x.run();
	EXPECT_EQ(a.init, ret_error);
	EXPECT_EQ(a.status, 403);

	Exchange missing(site, get("/nothing-here.txt"));
	Answer m = missing.run();
	EXPECT_EQ(m.init, ret_error);
	EXPECT_EQ(m.status, 404);
}

#endif

/* ------------------------------------------------------- hostile paths */

TEST(FileHandler, NoPathLeavesTheRoot)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	site.mkdir_in_root("a");
	site.write("a/inside.txt", "inside");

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
		if (a.request == ret_ok && a.init == ret_ok) {
			/* Anything served comes from inside the root. */
			EXPECT_EQ(a.body.find("the secret"), std::string::npos) << path;
		} else {
			EXPECT_TRUE(a.status == 400 || a.status == 403 || a.status == 404) << path << " " << a.status;
		}
	}

	/* A segment far longer than any name the file system takes. */
	std::string overlong = "/" + std::string(5000, 'a');
	Exchange x(site, get(overlong));
	Answer a = x.run();
	EXPECT_NE(a.init, ret_ok);
	EXPECT_TRUE(a.status == 400 || a.status == 404 || a.status == 413 || a.status == 414) << a.status;
}

#ifndef _WIN32
TEST(FileHandler, LinksOutOfTheRootAreRefusedWhenTheRuleSaysSo)
{
	for (bool refuse : {false, true}) {
		FileSite site(refuse ? "handler!refuse_outside_links = 1\n" : "");
		ASSERT_EQ(site.read_result, ret_ok) << site.errors;
		site.write("inside.txt", "inside");
		ASSERT_EQ(symlink((site.outside() + "/secret").c_str(), (site.root() + "/out").c_str()), 0);
		ASSERT_EQ(symlink("inside.txt", (site.root() + "/in").c_str()), 0);
		ASSERT_EQ(symlink(site.outside().c_str(), (site.root() + "/updir").c_str()), 0);

		Exchange out(site, get("/out"));
		Answer o = out.run();
		Exchange updir(site, get("/updir/secret"));
		Answer u = updir.run();
		Exchange in(site, get("/in"));
		Answer i = in.run();

		EXPECT_EQ(i.body, "inside");
		if (refuse) {
			EXPECT_EQ(o.status, 403);
			EXPECT_EQ(u.status, 403);
			EXPECT_EQ(o.body, "");
		} else {
			/* Off by default, as in common servers: the site's own links. */
			EXPECT_EQ(o.status, 200);
			EXPECT_EQ(o.body, "the secret outside the root\n");
		}
	}
}

#endif

TEST(FilePath, WindowsNamesAreRefusedWhereTheyMeanSomethingElse)
{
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
	const char with_nul[] = "/a\0b";
	EXPECT_EQ(vantorel_file_path_check(with_nul, sizeof(with_nul) - 1, 0), ret_deny);
}

TEST(FileHandler, WindowsNamesKeyRefusesDeviceNamesWith404)
{
	FileSite site("handler!windows_names = 1\n");
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	site.write("nul.txt", "a file Windows could never open");
	site.write("index.php", "source");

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
		int         window_bits;
	} cases[] = {{"gzip", 15 + 16}, {"deflate", 15}};
	for (const Case &c : cases) {
		Exchange x(site, get("/"));
		ASSERT_TRUE(x.setup(c.name));
		vantorel_encoder_t *enc = x.conn->encoder;
		Buf head;
		ASSERT_EQ(vantorel_encoder_add_headers(enc, &head), ret_ok);
		EXPECT_EQ(header_of(head.s(), "Content-Encoding"), c.name);
		EXPECT_EQ(header_of(head.s(), "Vary"), "Accept-Encoding");

		std::string wire;
		for (size_t at = 0; at < text.size(); at += 8192) {
			Buf in(text.substr(at, 8192));
			Buf out;
			ASSERT_EQ(vantorel_encoder_encode(enc, &in, &out), ret_ok);
			/* Every piece gives bytes at once. */
			EXPECT_GT(out.s().size(), 0u);
			wire += out.s();
		}
		Buf empty;
		Buf out;
		ASSERT_EQ(vantorel_encoder_flush(enc, &empty, &out), ret_ok);
		wire += out.s();
		EXPECT_LT(wire.size(), text.size());
		EXPECT_EQ(inflate_all(wire, c.window_bits), text) << c.name;
	}
}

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

	Exchange part(site, get("/page.html", "Accept-Encoding: gzip\r\n"));
	ASSERT_TRUE(part.setup("gzip"));
	part.conn->range_start       = 10;
	part.conn->range_end         = 20;
	part.conn->range_start_given = true;
	part.conn->range_end_given   = true;
	ASSERT_EQ(vantorel_handler_init(part.conn->handler), ret_ok);
	EXPECT_EQ(part.conn->encoder, nullptr);

	FileSite listed("encoder!gzip = 1\nhandler!encode_types = image/png\n");
	ASSERT_EQ(listed.read_result, ret_ok) << listed.errors;
	listed.write("image.png", "png");
	listed.write("page.html", "html");
	Exchange png2(listed, get("/image.png"));
	EXPECT_TRUE(png2.run("gzip").encoder_kept);
	Exchange html2(listed, get("/page.html"));
	EXPECT_FALSE(html2.run("gzip").encoder_kept);
}
