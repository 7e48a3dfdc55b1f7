/* The "ncsa" and "combined" loggers, loaded from the build's plug-in
 * directory and made from configuration texts: common and combined lines
 * for requests parsed from real heads, the zone offset, the user, hostile
 * fields, requests refused before their head was understood, the error
 * log, backup mode, and "combined" bringing "ncsa" into the loader. */
#include <string>

#include <gtest/gtest.h>

#include "plugins/ncsa/logger_ncsa.h"
#include "server/validator.h"
#include "tests/plugins/logger_fixture.h"

using namespace vantorel_test;

namespace {

// The empty line at the end closes the head, so the parser gets a complete request. Referer and
// User-Agent are there for "combined", which appends both; "ncsa" must leave them out of its line.
constexpr const char page_head[] = "GET /docs/index.html?lang=en HTTP/1.1\r\n"
                                   "Host: www.example.test\r\n"
                                   "Referer: http://search.example.test/?q=docs\r\n"
                                   "User-Agent: Fetcher/2.1 (X11; Linux)\r\n"
                                   "\r\n";

/* A logger of `plugin` with its access log (and an error log when asked)
 * in files of a temporary directory. */
struct NcsaFiles {
	// Members are built in this order and destroyed in reverse: the paths need `dir`, the
	// configuration text needs the paths, and the logger is gone before its directory is.
	TempDir     dir;
	std::string access = dir.path() + "/access.log";
	std::string error  = dir.path() + "/error.log";
	Logger      log;

	// The logger is made in the initializer list, so the clock is set after it is made but before
	// it is initialized. A failed construction is reported with EXPECT, since googletest's ASSERT
	// macros cannot be used in a constructor, and the NULL check then keeps init from running.
	NcsaFiles(const char *plugin, bool with_error_log)
	    : log(plugin, std::string("logger = ") + plugin + "\n"
	                  "logger!access!type = file\n"
	                  "logger!access!filename = " + access + "\n" +
	                  (with_error_log ? "logger!error!type = file\nlogger!error!filename = " + error + "\n" : ""))
	{
		// The last argument is the zone offset in minutes: 60 becomes "+0100" in the expected
		// lines.
		set_clock(1766321355, 2026, 12, 21, 12, 49, 15, 60);
		EXPECT_EQ(ret_ok, log.made);
		if (log.logger != NULL) {
			EXPECT_EQ(ret_ok, vantorel_logger_init(log));
		}
	}
	// The file is read again at each call, so a test can compare its content before and after a
	// flush.
	std::string access_log() const { return read_file(access); }
	std::string error_log() const { return read_file(error); }
};

// The same request goes through both plug-ins, and the "combined" line must be the "ncsa" line
// plus two quoted header fields.
TEST(LoggerNcsa, CommonAndCombinedLines)
{
	const std::string common = "192.0.2.7 - - [21/Dec/2026:12:49:15 +0100] "
	                           "\"GET /docs/index.html?lang=en HTTP/1.1\" 200 1234";
	const std::string tail   = " \"http://search.example.test/?q=docs\" \"Fetcher/2.1 (X11; Linux)\"";
	struct Case {
		const char *plugin;
		std::string line;
	};
	const Case cases[] = {
		{"ncsa", common + "\n"},
		{"combined", common + tail + "\n"},
	};
	for (const Case &c : cases) {
		NcsaFiles f(c.plugin, false);
		Request   r(page_head, http_ok, 1234);
		r.address("192.0.2.7");
		ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, r)) << c.plugin;
		// This check has to come before the flush: it shows that a successful write leaves the
		// file empty until then.
		EXPECT_EQ("", f.access_log()) << "access lines wait for the periodic flush";
		ASSERT_EQ(ret_ok, vantorel_logger_flush(f.log));
		EXPECT_EQ(c.line, f.access_log()) << c.plugin;
	}
}

TEST(LoggerNcsa, TimeCarriesTheZoneOffset)
{
	// Offsets are in minutes and printed as hours and minutes: -300 is 5 * 60 west, so "-0500";
	// 330 is 5 * 60 + 30, so "+0530". The local date and time stay the same in every case. At
	// -780, 12:49 local is 01:49 UTC on the 22nd, yet the line must keep the 21st.
	struct Case {
		int         offset_minutes;
		const char *date;
	};
	const Case cases[] = {
		{0, "[21/Dec/2026:12:49:15 +0000]"},
		{-300, "[21/Dec/2026:12:49:15 -0500]"},
		{330, "[21/Dec/2026:12:49:15 +0530]"},
		{-780, "[21/Dec/2026:12:49:15 -1300]"},  /* UTC is on the next day */
	};
	for (const Case &c : cases) {
		NcsaFiles f("ncsa", false);
		// Must follow the NcsaFiles constructor, which sets the clock to an offset of 60 itself.
		set_clock(1766321355 + c.offset_minutes, 2026, 12, 21, 12, 49, 15, c.offset_minutes);
		Request r("GET / HTTP/1.0\r\n\r\n", http_ok, 10);
		ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, r));
		ASSERT_EQ(ret_ok, vantorel_logger_flush(f.log));
		EXPECT_EQ(std::string("- - - ") + c.date + " \"GET / HTTP/1.0\" 200 10\n", f.access_log());
	}
}

TEST(LoggerNcsa, UserAndHostileFieldsAreEscaped)
{
	NcsaFiles f("combined", false);

	// Declared before the request that will point to it, so it outlives that request.
	vantorel_validator_t validator = {};
	// 11 is the length of the text without its terminator: four bytes for "eve " and seven for the
	// quoted word.
	vantorel_buffer_add(&validator.user, "eve \"admin\"", 11);
	Request r("GET /x HTTP/1.1\r\n"
	          "Referer: \"-\" 200 1 \"forged\r\n"
	          "User-Agent: 100% \"agent\"\r\n"
	          "\r\n",
	          http_ok, 5);
	// The request text is replaced after parsing, because a raw space or line break would have
	// ended it in a request line. Left unescaped, this one would start a second, forged log line.
	r.set(r->request, "/a b\r\n10.0.0.1 - - [forged]\"");
	r->validator = &validator;

	ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, r));
	ASSERT_EQ(ret_ok, vantorel_logger_flush(f.log));
	// User and request text have spaces, quotes and line breaks escaped, while brackets stay.
	// Inside the quoted header fields spaces stay too, but a quote becomes %22, as it would close
	// the field, and a percent sign becomes %25, so it cannot pass for an escape.
	EXPECT_EQ("- - eve%20%22admin%22 [21/Dec/2026:12:49:15 +0100] "
	          "\"GET /a%20b%0D%0A10.0.0.1%20-%20-%20[forged]%22 HTTP/1.1\" 200 5"
	          " \"%22-%22 200 1 %22forged\" \"100%25 %22agent%22\"\n",
	          f.access_log());
	// The test filled this buffer itself, so it also releases it.
	vantorel_buffer_mrproper(&validator.user);
}

/* A request refused while its head is read has no method, no request
 * text, no version; it is logged with "-" for each, at once. */
TEST(LoggerNcsa, RequestsRefusedWhileTheHeadIsReadAreLogged)
{
	// No head is given, so nothing is parsed; only the address and the error code are set by hand.
	NcsaFiles f("combined", true);
	Request   refused;
	refused.address("198.51.100.3");
	refused->error_code = http_bad_request;

	// One call writes both the access line and the error line, and both files are read without a
	// flush in between.
	ASSERT_EQ(ret_ok, vantorel_logger_write_error(f.log, refused));
	EXPECT_EQ("198.51.100.3 - - [21/Dec/2026:12:49:15 +0100] \"- - -\" 400 - \"-\" \"-\"\n", f.access_log());
	EXPECT_EQ("[21/Dec/2026:12:49:15 +0100] [error] [client 198.51.100.3] 400 \"- - -\"\n", f.error_log());
}

// Unlike a plain access line, a failed request must be in both files as soon as the write returns,
// so no flush comes before the first two checks.
TEST(LoggerNcsa, FailedRequestsGoToBothLogsAtOnce)
{
	NcsaFiles f("ncsa", true);
	Request   missing("GET /missing HTTP/1.1\r\n\r\n", http_not_found, 300);
	missing.address("127.0.0.1");

	ASSERT_EQ(ret_ok, vantorel_logger_write_error(f.log, missing));
	EXPECT_EQ("127.0.0.1 - - [21/Dec/2026:12:49:15 +0100] \"GET /missing HTTP/1.1\" 404 300\n", f.access_log());
	EXPECT_EQ("[21/Dec/2026:12:49:15 +0100] [error] [client 127.0.0.1] 404 \"GET /missing HTTP/1.1\"\n",
	          f.error_log());

	/* Free text goes to the error log when there is one. */
	ASSERT_EQ(ret_ok, vantorel_logger_write_string(f.log, "note %d\n", 1));
	ASSERT_EQ(ret_ok, vantorel_logger_flush(f.log));
	// The search text begins with the closing quote of the previous entry, which shows that the
	// note follows it directly, with no date or level in front.
	EXPECT_NE(std::string::npos, f.error_log().find("\"\nnote 1\n"));
}

TEST(LoggerNcsa, BackupModeHoldsBothLogs)
{
	NcsaFiles f("ncsa", true);
	Request   missing("GET /gone HTTP/1.1\r\n\r\n", http_not_found, 0);

	// Error writes normally reach the files at once, so empty files after both the write and a
	// flush show that backup mode holds the lines back.
	ASSERT_EQ(ret_ok, vantorel_logger_set_backup_mode(f.log, true));
	ASSERT_EQ(ret_ok, vantorel_logger_write_error(f.log, missing));
	ASSERT_EQ(ret_ok, vantorel_logger_flush(f.log));
	EXPECT_EQ("", f.access_log());
	EXPECT_EQ("", f.error_log());

	// Leaving backup mode writes out the held lines by itself; there is no flush before the
	// checks. The size of 0 is logged as "-", and so is the address that was never set.
	ASSERT_EQ(ret_ok, vantorel_logger_set_backup_mode(f.log, false));
	EXPECT_EQ("- - - [21/Dec/2026:12:49:15 +0100] \"GET /gone HTTP/1.1\" 404 -\n", f.access_log());
	EXPECT_EQ("[21/Dec/2026:12:49:15 +0100] [error] [client -] 404 \"GET /gone HTTP/1.1\"\n", f.error_log());
}

/* Loading "combined" registers "ncsa" in the same loader, once. */
TEST(LoggerCombined, BringsTheNcsaPluginIntoTheLoader)
{
	Logger first("combined", "logger = combined\n");
	ASSERT_EQ(ret_ok, first.made);
	vantorel_plugin_info_t *ncsa = NULL;
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_get_info(&first.loader, "ncsa", &ncsa));
	EXPECT_STREQ("ncsa", ncsa->name);
	// The cast relies on a "combined" logger being an "ncsa" logger structure with its `combined`
	// flag set.
	EXPECT_TRUE(VANTOREL_LOGGER_NCSA(first.logger)->combined);

	/* A second logger of the same loader: the same registration. */
	vantorel_plugin_info_t *info = NULL;
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_get(&first.loader, "combined", &info));
	vantorel_logger_t *second = NULL;
	// `instance` is stored under a general type and must be cast to the logger constructor's type
	// before the call.
	ASSERT_EQ(ret_ok, ((vantorel_logger_func_new_t)info->instance)(&second, NULL));
	vantorel_plugin_info_t *again = NULL;
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_get_info(&first.loader, "ncsa", &again));
	// Comparing pointers, not names, shows that the loader kept its entry and did not register a
	// new one.
	EXPECT_EQ(ncsa, again);
	// This logger was made by hand, outside the fixture, so the test frees it.
	vantorel_logger_free(second);
}

/* Two sites with "combined" loggers: each has its own logger and file,
 * and "ncsa" is registered once in the server's loader. */
TEST(LoggerCombined, ChosenByVirtualServers)
{
	TempDir          dir;
	std::string      first = dir.path() + "/first.log", second = dir.path() + "/second.log";
	ConfiguredServer server("vserver!1!nick = default\n"
	                        "vserver!1!document_root = /var/www\n"
	                        "vserver!1!logger = combined\n"
	                        "vserver!1!logger!access!type = file\n"
	                        "vserver!1!logger!access!filename = " + first + "\n"
	                        "vserver!2!nick = other\n"
	                        "vserver!2!document_root = /var/www\n"
	                        "vserver!2!logger = combined\n"
	                        "vserver!2!logger!access!type = file\n"
	                        "vserver!2!logger!access!filename = " + second + "\n");
	ASSERT_EQ(ret_ok, server.read);
	vantorel_plugin_info_t *ncsa = NULL;
	EXPECT_EQ(ret_ok, vantorel_plugin_loader_get_info(&server.srv->loader, "ncsa", &ncsa));

	set_clock(1766321355, 2026, 12, 21, 12, 49, 15, 60);
	for (const char *nick : {"default", "other"}) {
		vantorel_logger_t *logger = server.logger_of(nick);
		ASSERT_NE(nullptr, logger);
		EXPECT_STREQ("combined", logger->module.info->name);
		ASSERT_EQ(ret_ok, vantorel_logger_init(logger));
		Request r(page_head, http_ok, 1234);
		// The path carries the site's nick, so a line in the wrong file would show. The query is
		// emptied because the parsed "lang=en" would otherwise be part of the logged request.
		r.set(r->request, std::string("/") + nick);
		r.set(r->query_string, "");
		ASSERT_EQ(ret_ok, vantorel_logger_write_access(logger, r));
		ASSERT_EQ(ret_ok, vantorel_logger_flush(logger));
	}
	const std::string tail = " HTTP/1.1\" 200 1234 \"http://search.example.test/?q=docs\" \"Fetcher/2.1 (X11; Linux)\"\n";
	// Each whole file is compared, so a line from the other site would fail the check as well as a
	// missing one.
	EXPECT_EQ("- - - [21/Dec/2026:12:49:15 +0100] \"GET /default" + tail, read_file(first));
	EXPECT_EQ("- - - [21/Dec/2026:12:49:15 +0100] \"GET /other" + tail, read_file(second));
}

TEST(LoggerNcsa, WriterConfigurationErrorsFailTheConstructor)
{
	for (const char *plugin : {"ncsa", "combined"}) {
		// The logger is made inside the lambda so that the message printed during construction is
		// captured.
		std::string errors = stderr_of([&] {
			// Only the error log is configured, so its unknown writer type is enough to make
			// construction fail, with ret_error and no logger left behind.
			Logger log(plugin, std::string("logger = ") + plugin + "\nlogger!error!type = nowhere\n");
			EXPECT_EQ(ret_error, log.made);
			EXPECT_EQ(nullptr, log.logger);
		});
		EXPECT_NE(std::string::npos, errors.find("Unknown logger writer type 'nowhere'")) << plugin;
	}
}

} // namespace
