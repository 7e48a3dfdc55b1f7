/* HTTP date codec: the RFC 1123 printer and the date parser, checked
 * against the C library's gmtime and strftime on every platform (and
 * against Python's email.utils where tests start processes:
 * test_date_posix.cpp). */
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
#include "tests/base/date_cases.h"
#include "tests/support/support.h"

using namespace vantorel_test;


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
