/* The "w3c" logger, loaded from the build's plug-in directory and made
 * from configuration texts: the header lines and the access and error
 * lines it writes to a file, the time prefix, the URI it logs, escaping of
 * hostile request fields, requests refused before their head was
 * understood, backup mode, reopening after rotation. */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "plugins/w3c/logger_w3c.h"
#include "tests/plugins/w3c_fixture.h"

using namespace vantorel_test;

namespace {

TEST(LoggerW3c, HeaderOnceThenOneLinePerRequestAfterTheFlush)
{
	W3cFile f;
	Request first("GET /index.html HTTP/1.1\r\nHost: example.test\r\n\r\n");
	Request second("POST /form HTTP/1.0\r\n\r\n");

	ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, first));
	ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, second));
	/* Access lines wait for the periodic flush. */
	EXPECT_EQ("", f.content());

	/* The next second rebuilds the prefix. */
	set_clock(1766321356, 2026, 12, 21, 12, 49, 16);
	ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, first));
	ASSERT_EQ(ret_ok, vantorel_logger_flush(f.log));

	EXPECT_EQ(std::string(header_lines) + "12:49:15 GET /index.html\n"
	                                      "12:49:15 POST /form\n"
	                                      "12:49:16 GET /index.html\n",
	          f.content());
}

TEST(LoggerW3c, ErrorLineIsWrittenAtOnce)
{
	W3cFile f;
	Request missing("HEAD /missing HTTP/1.1\r\n\r\n", http_not_found);

	ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, missing));
	ASSERT_EQ(ret_ok, vantorel_logger_write_error(f.log, missing));
	EXPECT_EQ(std::string(header_lines) + "12:49:15 HEAD /missing\n"
	                                      "12:49:15 [error] HEAD /missing\n",
	          f.content());
}

TEST(LoggerW3c, LogsTheUriAsFirstReceived)
{
	struct Case {
		const char *original;
		const char *current;
		const char *logged;
	};
	const Case cases[] = {
		{"/old/page", "/new/page", "/old/page"},  /* rewritten on its way */
		{"", "/page", "/page"},                   /* nothing kept: the current text */
	};
	W3cFile     f;
	std::string expected = header_lines;
	for (const Case &c : cases) {
		Request r("GET /x HTTP/1.1\r\n\r\n");
		r.set(r->request_original, c.original);
		r.set(r->request, c.current);
		ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, r));
		expected += std::string("12:49:15 GET ") + c.logged + "\n";
	}
	ASSERT_EQ(ret_ok, vantorel_logger_flush(f.log));
	EXPECT_EQ(expected, f.content());
}

/* A request target or method that carries line ends, blanks, quotes or
 * percent signs could end the line and forge the next one, or shift the
 * fields that follow; every such byte is written as %XX. */
TEST(LoggerW3c, HostileRequestFieldsAreEscaped)
{
	struct Case {
		std::string request;
		const char *logged;
	};
	const Case cases[] = {
		{"/a\r\n12:00:00 GET /forged", "/a%0D%0A12:00:00%20GET%20/forged"},
		{"/with \"quotes\" and spaces", "/with%20%22quotes%22%20and%20spaces"},
		{"/100%25/%", "/100%2525/%25"},
		{std::string("/nul\0tab\tdel\x7F", 13), "/nul%00tab%09del%7F"},
		{"/caf\xC3\xA9", "/caf%C3%A9"},  /* bytes above ASCII are escaped too */
		{"/csi\x9b" "2J", "/csi%9B2J"},  /* a terminal's control sequence */
	};
	W3cFile     f;
	std::string expected = header_lines;
	for (const Case &c : cases) {
		Request r("GET /x HTTP/1.1\r\n\r\n");
		r.set(r->request, c.request);
		ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, r));
		expected += std::string("12:49:15 GET ") + c.logged + "\n";
	}
	ASSERT_EQ(ret_ok, vantorel_logger_flush(f.log));
	EXPECT_EQ(expected, f.content());
}

/* Requests answered with 400, 413, 501 or 505 while their head is read
 * leave the method unknown and the request text empty or partial. */
TEST(LoggerW3c, RequestsRefusedWhileTheHeadIsReadAreLogged)
{
	W3cFile f;
	Request nothing;
	nothing->error_code = http_bad_request;
	Request partial;
	partial->error_code = http_request_entity_too_large;
	partial.set(partial->request, "/very/long");

	ASSERT_EQ(ret_ok, vantorel_logger_write_error(f.log, nothing));
	ASSERT_EQ(ret_ok, vantorel_logger_write_error(f.log, partial));
	EXPECT_EQ(std::string(header_lines) + "12:49:15 [error] - -\n"
	                                      "12:49:15 [error] - /very/long\n",
	          f.content());
}

/* In backup mode nothing reaches the file, whatever asks for a flush:
 * the periodic flush, an error line, or free text that fills the buffer.
 * Leaving it reopens the file and writes everything in order. */
TEST(LoggerW3c, BackupModeHoldsEveryLineUntilItEnds)
{
	TempDir     dir;
	std::string path = dir.path() + "/access.log";
	set_clock(1766321355, 2026, 12, 21, 12, 49, 15);
	Logger log("w3c", "logger = w3c\n"
	                  "logger!all!type = file\n"
	                  "logger!all!bufsize = 64\n"
	                  "logger!all!filename = " + path + "\n");
	ASSERT_EQ(ret_ok, log.made);
	ASSERT_EQ(ret_ok, vantorel_logger_init(log));

	Request ok("GET /a HTTP/1.1\r\n\r\n");
	Request bad("GET /b HTTP/1.1\r\n\r\n", http_not_found);
	const std::string text(100, 'x');

	ASSERT_EQ(ret_ok, vantorel_logger_set_backup_mode(log, true));
	EXPECT_EQ(ret_ok, vantorel_logger_write_access(log, ok));
	EXPECT_EQ(ret_ok, vantorel_logger_write_error(log, bad));
	EXPECT_EQ(ret_ok, vantorel_logger_write_string(log, "%s\n", text.c_str()));
	EXPECT_EQ(ret_ok, vantorel_logger_flush(log));
	EXPECT_EQ("", read_file(path));

	/* The lines are more than one 64-byte buffer: the flush that ends
	 * backup mode writes what it can, the next ones the rest. */
	ret_t ret = vantorel_logger_set_backup_mode(log, false);
	while (ret == ret_eagain)
		ret = vantorel_logger_flush(log);
	ASSERT_EQ(ret_ok, ret);
	EXPECT_EQ(std::string(header_lines) + "12:49:15 GET /a\n"
	                                      "12:49:15 [error] GET /b\n" + text + "\n",
	          read_file(path));
}

TEST(LoggerW3c, FreeTextIsFlushedWhenItFillsTheBuffer)
{
	TempDir     dir;
	std::string path = dir.path() + "/access.log";
	Logger      log("w3c", "logger = w3c\n"
	                       "logger!all!type = file\n"
	                       "logger!all!bufsize = 16\n"
	                       "logger!all!filename = " + path + "\n");
	ASSERT_EQ(ret_ok, log.made);
	ASSERT_EQ(ret_ok, vantorel_logger_init(log));

	EXPECT_EQ(ret_ok, vantorel_logger_write_string(log, "short\n"));
	EXPECT_EQ("", read_file(path));
	EXPECT_EQ(ret_ok, vantorel_logger_write_string(log, "%s\n", "a longer line of text"));
	EXPECT_EQ("short\na longer line of text\n", read_file(path));
}

/* Reopening goes on in the same file, without a second header (a new
 * file after a rotation: test_logger_w3c_posix.cpp). */
TEST(LoggerW3c, ReopenWritesNoSecondHeader)
{
	W3cFile f;
	Request one("GET /one HTTP/1.1\r\n\r\n");
	ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, one));
	ASSERT_EQ(ret_ok, vantorel_logger_reopen(f.log));
	Request two("GET /two HTTP/1.1\r\n\r\n");
	ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, two));
	ASSERT_EQ(ret_ok, vantorel_logger_flush(f.log));
	EXPECT_EQ(std::string(header_lines) + "12:49:15 GET /one\n12:49:15 GET /two\n", f.content());

}

/* A server that reloads or restarts makes a new logger on the same
 * file: the file keeps the one header it has. */
TEST(LoggerW3c, ANewLoggerOnAFileWithLinesWritesNoHeader)
{
	TempDir     dir;
	std::string path = dir.path() + "/access.log";
	set_clock(1766321355, 2026, 12, 21, 12, 49, 15);
	const std::string config = "logger = w3c\nlogger!all!type = file\nlogger!all!filename = " + path + "\n";
	for (const char *request : {"GET /first HTTP/1.1\r\n\r\n", "GET /second HTTP/1.1\r\n\r\n"}) {
		Logger log("w3c", config);
		ASSERT_EQ(ret_ok, log.made);
		ASSERT_EQ(ret_ok, vantorel_logger_init(log));
		Request r(request);
		ASSERT_EQ(ret_ok, vantorel_logger_write_access(log, r));
		ASSERT_EQ(ret_ok, vantorel_logger_flush(log));
	}
	EXPECT_EQ(std::string(header_lines) + "12:49:15 GET /first\n12:49:15 GET /second\n", read_file(path));
}

/* The way a site chooses it: the "logger" key of a virtual server. */
TEST(LoggerW3c, ChosenByAVirtualServer)
{
	TempDir          dir;
	std::string      path = dir.path() + "/site.log";
	ConfiguredServer server("vserver!1!nick = default\n"
	                        "vserver!1!document_root = /var/www\n"
	                        "vserver!1!logger = w3c\n"
	                        "vserver!1!logger!all!type = file\n"
	                        "vserver!1!logger!all!filename = " + path + "\n");
	ASSERT_EQ(ret_ok, server.read);
	vantorel_logger_t *logger = server.logger_of("default");
	ASSERT_NE(nullptr, logger);
	EXPECT_STREQ("w3c", logger->module.info->name);

	set_clock(1766321355, 2026, 12, 21, 12, 49, 15);
	ASSERT_EQ(ret_ok, vantorel_logger_init(logger));
	Request r("GET /site HTTP/1.1\r\nHost: example.test\r\n\r\n");
	ASSERT_EQ(ret_ok, vantorel_logger_write_access(logger, r));
	ASSERT_EQ(ret_ok, vantorel_logger_flush(logger));
	EXPECT_EQ(std::string(header_lines) + "12:49:15 GET /site\n", read_file(path));
}

TEST(LoggerW3c, WriterConfiguration)
{
	/* Without "all" the writer keeps its defaults: the system log. */
	{
		Logger log("w3c", "logger = w3c\n");
		ASSERT_EQ(ret_ok, log.made);
		vantorel_logger_w3c_t *w3c = VANTOREL_LOGGER_W3C(log.logger);
		EXPECT_EQ(vantorel_logger_writer_syslog, w3c->writer.type);
		EXPECT_EQ((size_t)VANTOREL_LOGGER_WRITER_DEFAULT_BUFSIZE, w3c->writer.max_bufsize);
		EXPECT_FALSE(w3c->header_added);
		EXPECT_EQ((time_t)-1, w3c->now_time);
	}
	/* A file writer without its file fails the constructor, and nothing
	 * is left behind (the sanitizer build checks for leaks). */
	{
		std::string errors;
		vantorel_logger_t *made = NULL;
		errors = stderr_of([&] {
			Logger log("w3c", "logger = w3c\nlogger!all!type = file\n");
			EXPECT_EQ(ret_error, log.made);
			made = log.logger;
		});
		EXPECT_EQ(nullptr, made);
		EXPECT_NE(std::string::npos, errors.find("Logger writer (file): Couldn't read the filename\n"));
	}
	/* A file that cannot be opened fails the initialisation. */
	{
		TempDir dir;
		Logger  log("w3c", "logger = w3c\nlogger!all!type = file\n"
		                   "logger!all!filename = " + dir.path() + "/no/such/dir/log\n");
		ASSERT_EQ(ret_ok, log.made);
		std::string errors = stderr_of([&] { EXPECT_EQ(ret_error, vantorel_logger_init(log)); });
		EXPECT_NE(std::string::npos, errors.find("Couldn't open '"));
	}
}

} // namespace
