/* Tracing: module selection, the line format and its options. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "base/init.h"
#include "base/trace.h"
#include "tests/support/support.h"

using vantorel_test::str;

namespace {

// An ASSERT in a helper ends the helper and not the test that called it, so after a failure here
// the caller still goes on.
void set_modules(const char *text)
{
	vantorel_buffer_t b;
	vantorel_buffer_fake(&b, text, static_cast<cuint_t>(std::strlen(text)));
	ASSERT_EQ(vantorel_trace_set_modules(&b), ret_ok);
}

/* What one trace point prints on the standard output. */
std::string traced(const char *entry)
{
	testing::internal::CaptureStdout();
	EXPECT_EQ(vantorel_trace_do_trace(entry, "conn.cpp", 42, "vantorel_conn_step", "value=%d %s\n", 7, "end"),
	          ret_ok);
	return testing::internal::GetCapturedStdout();
}

const char plain_line[] = "          conn.cpp:0042 (            vantorel_conn_step): value=7 end\n";

class Trace : public testing::Test {
protected:
	// The selection outlives a test, so resetting it keeps one test's modules and options out of
	// the next.
	void TearDown() override { set_modules("none"); }
};

} // namespace

TEST_F(Trace, Selection)
{
	struct Case { const char *modules; const char *entry; bool selected; };
	// Names are compared whole: "conn" selects neither "con" nor "connection". Commas and blanks
	// both separate the modules of a list.
	const Case cases[] = {
		{"handler_file,io",     "handler_file", true},
		{"handler_file,io",     "handler",      false},   /* first occurrence followed by "_" */
		{"handler,handler_file", "handler",     true},
		{"conn post",           "post",         true},
		{"conn post",           "conn",         true},
		{"conn",                "con",          false},
		{"conn",                "connection",   false},
		{"conn,post",           "thread,post",  true},    /* any of the entry's names */
		{"conn,post",           "thread,io",    false},
		{"all",                 "anything",     true},
		{"post,all",            "anything",     true},
		{"",                    "conn",         false},
		{"none",                "none",         false},   /* the empty list */
		{"NoNe",                "none",         false},
		{"none,conn",           "conn",         true},    /* "none" only as the whole text */
	};
	for (const Case &c : cases) {
		set_modules(c.modules);
		EXPECT_EQ(traced(c.entry), c.selected ? plain_line : "") << c.modules << " / " << c.entry;
	}
}

TEST_F(Trace, ListIsKeptVerbatim)
{
	vantorel_buffer_t *list = NULL;
	EXPECT_EQ(vantorel_trace_get_trace(NULL), ret_not_found);

	set_modules("handler_file, Thread ,time");
	// The pointer is fetched once and read again after later changes, so it has to keep naming the
	// live list.
	ASSERT_EQ(vantorel_trace_get_trace(&list), ret_ok);
	ASSERT_NE(list, nullptr);
	EXPECT_EQ(str(*list), "handler_file, Thread ,time");

	/* Handing the list back to itself keeps it. */
	EXPECT_EQ(vantorel_trace_set_modules(list), ret_ok);
	EXPECT_EQ(str(*list), "handler_file, Thread ,time");

	// The word, in any case, empties the list instead of being stored in it.
	set_modules("NONE");
	EXPECT_EQ(list->len, 0u);

	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_trace_set_modules(NULL), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("assertion `modules != NULL' failed"), std::string::npos);
}

TEST_F(Trace, TimePrefixIsTheLocalTime)
{
	set_modules("all,time");
	// The clock may move to the next second while tracing, so the time is taken on both sides and
	// each second in between is tried below.
	time_t before = time(NULL);
	std::string line = traced("conn");
	time_t after = time(NULL);

	std::smatch m;
	// Groups 1 to 6 are the date and time, group 7 the rest of the line. The newline is spelled
	// out because a dot doesn't match it.
	ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(\[(\d\d)/(\d\d)/(\d{4}):(\d\d):(\d\d):(\d\d)\] (.*\n))")))
		<< line;
	EXPECT_EQ(m[7].str(), plain_line);

	bool matches_a_moment = false;
	for (time_t t = before; t <= after; t++) {
		char expected[32];
		struct tm local = vantorel_test::local_time(t);
		std::strftime(expected, sizeof expected, "[%d/%m/%Y:%H:%M:%S]", &local);
		matches_a_moment |= line.compare(0, std::strlen(expected), expected) == 0;
	}
	EXPECT_TRUE(matches_a_moment) << line;

	/* A new list without the word switches the prefix off again. */
	set_modules("all");
	EXPECT_EQ(traced("conn"), plain_line);
}

TEST_F(Trace, ThreadPrefix)
{
	set_modules("handler_file,thread");
	std::string line = traced("handler_file");
	// The text between the braces isn't fixed, so only its presence is checked; the prefix is then
	// cut after "} " to compare the rest.
	EXPECT_TRUE(std::regex_match(line, std::regex(R"(\{[^}]+\} (.*\n))"))) << line;
	EXPECT_EQ(line.substr(line.find("} ") + 2), plain_line);
}

TEST_F(Trace, SyslogKeepsTheStandardOutputClean)
{
	/* The same entry is traced: it is the word that moves the line. */
	set_modules("all,syslog");
	EXPECT_EQ(traced("conn"), "");
	set_modules("all");
	EXPECT_EQ(traced("conn"), plain_line);
	set_modules("conn,syslog");
	EXPECT_EQ(traced("conn"), "");
}

TEST_F(Trace, InitReadsTheEnvironment)
{
#ifdef _WIN32
	_putenv_s("VANTOREL_TRACE", "handler_file,thread");
#else
	setenv("VANTOREL_TRACE", "handler_file,thread", 1);
#endif
	EXPECT_EQ(vantorel_trace_init(), ret_ok);
	vantorel_buffer_t *list = NULL;
	ASSERT_EQ(vantorel_trace_get_trace(&list), ret_ok);
	EXPECT_EQ(str(*list), "handler_file,thread");

	/* Unset, the variable leaves the selection as it was. */
#ifdef _WIN32
	_putenv_s("VANTOREL_TRACE", "");
#else
	unsetenv("VANTOREL_TRACE");
#endif
	// On Windows an empty value removes the variable, so both branches arrive here with it unset.
	// The list fetched earlier is read again without a second lookup.
	EXPECT_EQ(vantorel_trace_init(), ret_ok);
	EXPECT_EQ(str(*list), "handler_file,thread");
}
