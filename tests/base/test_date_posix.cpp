/* HTTP date codec against Python's email.utils, run as a real process
 * on a table generated here: every month and week day, single-digit
 * days, two-digit and struct-tm years, the four accepted forms and
 * malformed texts. */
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
#include "tests/support/process.h"
#include "tests/support/support.h"

using namespace vantorel_test;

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

