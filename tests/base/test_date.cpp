/* HTTP date codec: the RFC 1123 printer and the date parser.
 *
 * On Linux both are checked against Python's email.utils, run as a real
 * process on a table generated here: every month and week day, single-digit
 * days, two-digit and struct-tm years, the four accepted forms and
 * malformed texts.  Everywhere (Windows included) they are checked against
 * the C library's gmtime and strftime. */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/dtm.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

using vantorel_test::utc_time;

namespace {

std::string printed(const struct tm &tm)
{
	char area[VANTOREL_DTM_SIZE_GMTTM_BUF];
	size_t n = vantorel_dtm_gmttm2str(area, sizeof area, &tm);
	return std::string(area, n);
}

template <typename... Args>
std::string fmt(const char *format, Args... args)
{
	char text[128];
	std::snprintf(text, sizeof text, format, args...);
	return text;
}

const char *const long_wdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char *const long_months[] = {"January", "February", "March", "April", "May", "June", "July",
                                   "August", "September", "October", "November", "December"};

/* Moments spread over every month, week day and the whole accepted range:
 * the first and last second, leap days, single- and two-digit days. */
std::vector<time_t> sample_moments()
{
	std::vector<time_t> moments = {0, 784111777, 951782400 /* 2000-02-29 */, 2114380799 /* 2036-12-31 23:59:59 */};
	/* steps of 291 days and a bit from 1970 to 2036: months, days and week days rotate */
	for (int i = 0; i < 84; i++)
		moments.push_back(static_cast<time_t>(86400LL * 291 * i + 3600LL * (i % 24) + 61LL * i));
	return moments;
}

} // namespace

TEST(DtmNames, TablesAndOutOfRange)
{
	const char *const wdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
	for (int i = 0; i < 7; i++)
		EXPECT_STREQ(vantorel_dtm_wday_name(i), wdays[i]);
	const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
	for (int i = 0; i < 12; i++)
		EXPECT_STREQ(vantorel_dtm_month_name(i), months[i]);
	for (int bad : {-1, 7, 1000})
		EXPECT_STREQ(vantorel_dtm_wday_name(bad), "???");
	for (int bad : {-1, 12, -1000})
		EXPECT_STREQ(vantorel_dtm_month_name(bad), "???");
}

TEST(DtmPrint, AreaSize)
{
	struct tm tm = utc_time(784111777);
	char area[64];

	std::memset(area, 'x', sizeof area);
	EXPECT_EQ(vantorel_dtm_gmttm2str(area, 29, &tm), 0u);
	EXPECT_EQ(area[0], '\0');

	std::memset(area, 'x', sizeof area);
	EXPECT_EQ(vantorel_dtm_gmttm2str(area, 30, &tm), 29u);
	EXPECT_STREQ(area, "Sun, 06 Nov 1994 08:49:37 GMT");

	EXPECT_EQ(vantorel_dtm_gmttm2str(area, sizeof area, NULL), 0u);
	EXPECT_EQ(area[0], '\0');
	EXPECT_EQ(vantorel_dtm_gmttm2str(NULL, 30, &tm), 0u);
}

/* Fields beyond their range still give the fixed shape, each written
 * modulo its digits, and nothing overflows on the way (a 32-bit long
 * cannot hold the year of the largest tm_year). */
TEST(DtmPrint, FieldsOutOfRangeKeepTheShape)
{
	struct Case { int year, mday, hour, wday, mon; const char *text; };
	const Case cases[] = {
		{INT_MAX,      6,   8,  0, 10, "Sun, 06 Nov 5547 08:49:37 GMT"},   /* year 2147485547 */
		{INT_MAX - 1899, 6, 8,  0, 10, "Sun, 06 Nov 3648 08:49:37 GMT"},
		{-1905,        6,   8,  0, 10, "Sun, 06 Nov 0000 08:49:37 GMT"},
		{94,           123, -1, 9, -1, "???, 23 ??? 1994 00:49:37 GMT"},
	};
	for (const Case &c : cases) {
		struct tm tm = utc_time(784111777);
		tm.tm_year = c.year;
		tm.tm_mday = c.mday;
		tm.tm_hour = c.hour;
		tm.tm_wday = c.wday;
		tm.tm_mon  = c.mon;
		EXPECT_EQ(printed(tm), c.text) << c.year;
	}
}

/* The C library's own RFC 1123 text and its own broken-down time. */
TEST(DtmPrint, MatchesStrftimeAndParsesBack)
{
	for (time_t t : sample_moments()) {
		struct tm tm = utc_time(t);
		char expected[64];
		ASSERT_GT(std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm), 0u);
		std::string text = printed(tm);
		EXPECT_EQ(text, expected) << t;
		EXPECT_EQ(vantorel_dtm_str2time(text.c_str()), t) << text;
	}
}

/* Each accepted form, generated from the C library's broken-down time,
 * reads back as the moment it came from. */
TEST(DtmParse, EveryFormRoundTrips)
{
	for (time_t t : sample_moments()) {
		struct tm tm = utc_time(t);
		const char *wd = vantorel_dtm_wday_name(tm.tm_wday);
		const char *mon = vantorel_dtm_month_name(tm.tm_mon);
		int year = 1900 + tm.tm_year, yy = year % 100;
		const std::string forms[] = {
			fmt("%s, %d %s %d %02d:%02d:%02d GMT", wd, tm.tm_mday, mon, year, tm.tm_hour, tm.tm_min, tm.tm_sec),
			fmt("%s, %02d-%s-%02d %02d:%02d:%02d GMT", long_wdays[tm.tm_wday], tm.tm_mday, mon, yy, tm.tm_hour, tm.tm_min, tm.tm_sec),
			fmt("%s %s %2d %02d:%02d:%02d %d", wd, mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, year),
			fmt("%s %s %2d %02d:%02d:%02d GMT %d", wd, long_months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, year),
			fmt("%02d-%s-%d %02d:%02d:%02d GMT", tm.tm_mday, mon, tm.tm_year, tm.tm_hour, tm.tm_min, tm.tm_sec),
			fmt("%02d:%02d:%02d GMT %d-%s-%02d", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday, mon, yy),
		};
		for (const std::string &text : forms)
			EXPECT_EQ(vantorel_dtm_str2time(text.c_str()), t) << text;
	}
}

TEST(DtmParse, DocumentedCases)
{
	struct Case { const char *text; time_t expected; };
	const Case cases[] = {
		/* the three standard forms of one moment, and the two variants */
		{"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
		{"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
		{"Sun Nov  6 08:49:37 1994", 784111777},
		{"Sun Nov  6 08:49:37 GMT 1994", 784111777},
		{"06-Nov-94 08:49:37 GMT", 784111777},
		{"08:49:37 GMT 06-Nov-94", 784111777},
		{" \t Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
		/* the week day is a name, not a check */
		{"Fri, 06 Nov 1994 08:49:37 GMT", 784111777},
		/* range */
		{"Wed, 31 Dec 1969 23:59:59 GMT", -1},
		{"Thu, 01 Jan 1970 00:00:00 GMT", 0},
		{"Wed, 31 Dec 2036 23:59:59 GMT", 2114380799},
		{"Thu, 01 Jan 2037 00:00:00 GMT", -1},
		{"Thursday, 01-Jan-37 00:00:00 GMT", -1},
		{"Wednesday, 31-Dec-36 23:59:59 GMT", 2114380799},
		/* names too short */
		{"Su, 06 Nov 1994 08:49:37 GMT", -1},
		{"Sun, 06 No 1994 08:49:37 GMT", -1},
		/* RFC 1123 needs its zone; asctime needs none */
		{"Sun, 06 Nov 1994 08:49:37", -1},
		/* a fifth year digit in the forms that end with the year */
		{"Sun Nov  6 08:49:37 19940", -1},
		{"08:49:37 GMT 06-Nov-19940", -1},
		{NULL, -1},
	};
	for (const Case &c : cases)
		EXPECT_EQ(vantorel_dtm_str2time(c.text), c.expected) << (c.text ? c.text : "(null)");
}

/* Texts that lenient readers (Python's email.utils among them) take but
 * that HTTP does not allow. */
const char *const refused[] = {
	"Su, 06 Nov 1994 08:49:37 GMT",      /* two-letter week day */
	"Xyz, 06 Nov 1994 08:49:37 GMT",     /* no week day at all */
	"Sun, 06 Nov 1994 08:49:37",         /* no zone */
	"Sun, 06 Nov 1994 08:49:37 +0000",   /* numeric zone */
	"Sun, 06 Nov 1994 08:49:37 gmt",
	"Sun, 06 Nov 1994 08:49:37 GM",
	"Sun, 06 Nov 1994 08:49 GMT",        /* no seconds */
	"Sun, 06 Nov 1994 8:49:37 GMT",      /* one-digit hour */
	"Sun, 06 Nov 1994 08:4:37 GMT",      /* one-digit minute */
	"Sun,06 Nov 1994 08:49:37 GMT",      /* no space after the comma */
	"Sun 06 Nov 1994 08:49:37 GMT",      /* RFC 1123 without its comma */
	"Sun Nov  6 08:49:37 19945",         /* fifth year digit */
};

TEST(DtmParse, RefusesWhatHttpForbids)
{
	for (const char *text : refused)
		EXPECT_EQ(vantorel_dtm_str2time(text), -1) << text;
}

#ifndef _WIN32

namespace {

/* One question for the peer: a date text to parse (with the text Python is
 * to parse in its place when it does not read that form), or a moment to
 * print. */
struct Row {
	std::string text;
	std::string python_text;
};

/* The dates of the table, each in every form, written independently of
 * the code under test from the C library's broken-down time. */
std::vector<Row> generated_rows()
{
	std::vector<Row> rows;
	for (time_t t : sample_moments()) {
		struct tm tm = utc_time(t);
		const char *wd = vantorel_dtm_wday_name(tm.tm_wday);
		const char *mon = vantorel_dtm_month_name(tm.tm_mon);
		int year = 1900 + tm.tm_year, yy = year % 100;
		std::string rfc1123 = fmt("%s, %02d %s %d %02d:%02d:%02d GMT", wd, tm.tm_mday, mon, year, tm.tm_hour, tm.tm_min, tm.tm_sec);
		rows.push_back({rfc1123, ""});
		rows.push_back({fmt("%s, %d %s %d %02d:%02d:%02d GMT", long_wdays[tm.tm_wday], tm.tm_mday, long_months[tm.tm_mon], year, tm.tm_hour, tm.tm_min, tm.tm_sec), ""});
		rows.push_back({fmt("%s, %02d-%s-%02d %02d:%02d:%02d GMT", long_wdays[tm.tm_wday], tm.tm_mday, mon, yy, tm.tm_hour, tm.tm_min, tm.tm_sec), ""});
		rows.push_back({fmt("%s %s %2d %02d:%02d:%02d %d", wd, mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, year), ""});
		rows.push_back({fmt("%s %s %2d %02d:%02d:%02d GMT %d", wd, mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, year), ""});
		rows.push_back({fmt("%02d-%s-%02d %02d:%02d:%02d GMT", tm.tm_mday, mon, yy, tm.tm_hour, tm.tm_min, tm.tm_sec), ""});
		/* Python does not read the time-first form nor struct tm years */
		rows.push_back({fmt("%02d:%02d:%02d GMT %02d-%s-%02d", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday, mon, yy), rfc1123});
		rows.push_back({fmt("%02d-%s-%d %02d:%02d:%02d GMT", tm.tm_mday, mon, tm.tm_year, tm.tm_hour, tm.tm_min, tm.tm_sec), rfc1123});
	}

	/* The two-digit-year rule at its edges, and years outside the range. */
	for (int yy : {0, 1, 36, 37, 68, 69, 70, 71, 99})
		rows.push_back({fmt("Sunday, 06-Nov-%02d 08:49:37 GMT", yy), ""});
	for (int year : {1899, 1900, 1901, 1969, 1970, 2036, 2037, 2100, 9999})
		rows.push_back({fmt("Sun, 06 Nov %d 08:49:37 GMT", year), ""});

	/* Fields at and past their limits; a day past its month's end counts on. */
	const char *const limits[] = {
		"Sun, 31 Feb 1994 23:59:59 GMT", "Sun, 29 Feb 2000 12:00:00 GMT", "Sun, 29 Feb 2001 12:00:00 GMT",
		"Sun, 01 Mar 2000 00:00:00 GMT", "Sun, 00 Nov 1994 08:49:37 GMT", "Sun, 32 Nov 1994 08:49:37 GMT",
		"Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 23:60:00 GMT", "Sun, 06 Nov 1994 23:59:60 GMT",
		"SUN, 06 NOV 1994 08:49:37 GMT", "sunday, 06-nov-94 08:49:37 GMT", "Sun,   06 Nov 1994   08:49:37 GMT",
		"\tSun, 06 Nov 1994 08:49:37 GMT",
	};
	for (const char *text : limits)
		rows.push_back({text, ""});

	/* Texts neither reads as a date. */
	const char *const malformed[] = {
		"", "   ", "garbage", "Sun, 06 No 1994 08:49:37 GMT", "Sun, 06 Sept 1994 08:49:37 GMT",
		"Sun, 06 Nov", "Sun, 06 Nov 1994", "1994-11-06T08:49:37Z",
		"Sun Nov  6 08:49:37", "06-Nov-94 08:49:37",
	};
	for (const char *text : malformed)
		rows.push_back({text, ""});

	/* Old agents' variants that we read and Python does not: it is asked
	 * for the plain date instead. */
	rows.push_back({"Sun, 06 - Nov - 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"});
	rows.push_back({"Sun, 06 -Nov- 94 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT"});
	rows.push_back({"Sun, 06 Nov 1994 08:49:37GMT", "Sun, 06 Nov 1994 08:49:37 GMT"});
	rows.push_back({"08:49:37 GMT 06-Nov-94 trailing", "Sun, 06 Nov 1994 08:49:37 GMT"});
	return rows;
}


const char peer_script[] = R"PY(
import calendar, email.utils, sys
for line in open(sys.argv[1], encoding="latin-1"):
    kind, arg = line.rstrip("\n").split("\t", 1)
    if kind == "F":
        print(email.utils.formatdate(int(arg), usegmt=True))
        continue
    t = email.utils.parsedate_tz(arg)
    if t is None:
        print("None")
    else:
        print(t[0], t[1], t[2], t[3], t[4], t[5], calendar.timegm(t[:6]))
)PY";

/* Run the peer over the questions, one answer line per question. */
std::vector<std::string> ask_python(const std::vector<std::string> &questions)
{
	vantorel_test::TempDir dir;
	std::string script = dir.write("peer.py", peer_script);
	std::string input;
	for (const std::string &q : questions)
		input += q + "\n";
	std::string input_path = dir.write("questions.txt", input);

	vantorel_test::process_result run = vantorel_test::run_process({"python3", script, input_path});
	std::vector<std::string> answers;
	std::istringstream lines(run.out);
	std::string s;
	while (std::getline(lines, s))
		answers.push_back(s);
	EXPECT_EQ(run.exit_code, 0) << "python3 " << script << " " << input_path;
	return answers;
}

/* What we must answer for a date Python read: its moment when the date lies
 * within the fields and years we accept, -1 otherwise. */
time_t expected_from(const std::string &answer)
{
	if (answer == "None")
		return -1;
	std::istringstream in(answer);
	long long year, month, day, hour, min, sec, moment;
	in >> year >> month >> day >> hour >> min >> sec >> moment;
	if (in.fail())
		ADD_FAILURE() << "unreadable answer: " << answer;
	bool ok = year >= 1970 && year <= 2036 && month >= 1 && month <= 12 && day >= 1 && day <= 31 &&
	          hour >= 0 && hour <= 23 && min >= 0 && min <= 59 && sec >= 0 && sec <= 59;
	return ok ? static_cast<time_t>(moment) : -1;
}

} // namespace

TEST(DtmPeer, ParsesLikePythonEmailUtils)
{
	std::vector<Row> rows = generated_rows();
	std::vector<std::string> questions;
	for (const Row &r : rows)
		questions.push_back("P\t" + (r.python_text.empty() ? r.text : r.python_text));

	std::vector<std::string> answers = ask_python(questions);
	ASSERT_EQ(answers.size(), questions.size()) << "python3 must be installed";

	size_t accepted = 0;
	for (size_t i = 0; i < rows.size(); i++) {
		time_t expected = expected_from(answers[i]);
		accepted += expected != -1;
		EXPECT_EQ(vantorel_dtm_str2time(rows[i].text.c_str()), expected)
			<< "'" << rows[i].text << "', python: " << answers[i];
	}
	/* The table is mostly real dates: a peer that reads nothing proves nothing. */
	EXPECT_GT(accepted, rows.size() / 2);
}

TEST(DtmPeer, PrintsLikePythonFormatdate)
{
	std::vector<time_t> moments = sample_moments();
	std::vector<std::string> questions;
	for (time_t t : moments)
		questions.push_back("F\t" + std::to_string(static_cast<long long>(t)));

	std::vector<std::string> answers = ask_python(questions);
	ASSERT_EQ(answers.size(), moments.size()) << "python3 must be installed";
	for (size_t i = 0; i < moments.size(); i++)
		EXPECT_EQ(printed(utc_time(moments[i])), answers[i]) << moments[i];
}

#endif /* !_WIN32 */
