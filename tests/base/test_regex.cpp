/* Tests of the regular expressions and their table: matches agree with the
 * engine's own test program on a table of patterns and subjects, with
 * machine code and with the interpreter (the cases are in
 * regex_cases.txt); the match vector's layout; the
 * table compiles each exact text once, keeps patterns that differ in
 * letter case apart, reports a pattern that does not compile and tries
 * it again on the next request. */
#include "base/regex.h"
#include "base/regex_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/support.h"

namespace {

/* One pattern of tests/base/regex_cases.txt with its subjects. */
struct PatternCase {
	std::string              line;      /* as written, with its delimiters */
	std::string              pattern;
	std::vector<std::string> subjects;
};

/* What pcre2test printed for one subject: "No match", or the lines
 * " N: text" of the whole match and the groups. */
using Result = std::vector<std::string>;

std::vector<std::string> lines_of(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::vector<std::string> lines;
	std::string line;
	while (std::getline(in, line)) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		lines.push_back(line);
	}
	return lines;
}

std::vector<PatternCase> read_cases()
{
	std::vector<PatternCase> cases;
	for (const auto &line : lines_of(std::string(VANTOREL_TEST_SOURCE_DIR) + "/tests/base/regex_cases.txt")) {
		if (line.empty() || line[0] == '#')
			continue;
		if (line.rfind("    ", 0) == 0) {
			if (!cases.empty())
				cases.back().subjects.push_back(line.substr(4));
			continue;
		}
		cases.push_back({line, line.substr(1, line.size() - 2), {}});
	}
	return cases;
}

/* pcre2test's output echoes each pattern and each subject, and follows
 * every subject with its result lines. */
bool read_reference(const std::vector<PatternCase> &cases, std::vector<std::vector<Result>> *results)
{
	std::vector<std::string> lines = lines_of(VANTOREL_TEST_REGEX_REFERENCE);
	size_t i = 0;
	for (const auto &pc : cases) {
		while (i < lines.size() && lines[i] != pc.line)
			i++;
		if (i++ >= lines.size())
			return false;
		std::vector<Result> per_subject;
		for (size_t s = 0; s < pc.subjects.size(); s++) {
			if (i >= lines.size() || lines[i] != "    " + pc.subjects[s])
				return false;
			i++;
			Result r;
			while (i < lines.size() && !lines[i].empty() &&
			       (s + 1 >= pc.subjects.size() || lines[i] != "    " + pc.subjects[s + 1]))
				r.push_back(lines[i++]);
			per_subject.push_back(r);
		}
		results->push_back(per_subject);
	}
	return true;
}

/* The same result, formatted from our match. */
Result our_result(const vantorel_regex_t *regex, const std::string &subject)
{
	int ovector[3 * 32];
	int rc = vantorel_regex_match(regex, subject.data(), int(subject.size()), 0, ovector, 3 * 32);
	if (rc == VANTOREL_REGEX_NOMATCH)
		return {"No match"};
	if (rc <= 0)
		return {"error " + std::to_string(rc)};
	Result r;
	for (int g = 0; g < rc; g++) {
		char index[8];
		snprintf(index, sizeof(index), "%2d: ", g);
		if (ovector[2 * g] < 0)
			r.push_back(std::string(index) + "<unset>");
		else
			r.push_back(std::string(index) + subject.substr(size_t(ovector[2 * g]),
			                                                 size_t(ovector[2 * g + 1] - ovector[2 * g])));
	}
	return r;
}

std::string joined(const Result &r)
{
	std::string out;
	for (const auto &l : r)
		out += l + "\n";
	return out;
}

class RegexTable : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(vantorel_regex_table_new(&table_), ret_ok); }
	void TearDown() override { vantorel_regex_table_free(table_); }
	vantorel_regex_table_t *table_ = nullptr;
};

} // namespace

/* The reference answers come from pcre2test on the build machine; the
 * Windows build checks its own cross-built engine against them. */
TEST(Regex, AgreesWithTheEngineTestProgram)
{
	std::vector<PatternCase> cases = read_cases();
	ASSERT_GE(cases.size(), 30u);
	std::vector<std::vector<Result>> expected;
	ASSERT_TRUE(read_reference(cases, &expected)) << "unreadable " << VANTOREL_TEST_REGEX_REFERENCE;

	size_t compared = 0, subjects = 0;
	for (size_t c = 0; c < cases.size(); c++) {
		const PatternCase &pc = cases[c];
		subjects += pc.subjects.size();
		for (int options : {VANTOREL_REGEX_DEFAULT, VANTOREL_REGEX_NO_JIT}) {
			vantorel_regex_t *regex = NULL;
			ASSERT_EQ(vantorel_regex_compile(pc.pattern.c_str(), options, &regex, NULL, NULL), ret_ok)
				<< pc.pattern;
			for (size_t s = 0; s < pc.subjects.size(); s++) {
				EXPECT_EQ(joined(our_result(regex, pc.subjects[s])), joined(expected[c][s]))
					<< "pattern " << pc.pattern << ", subject " << pc.subjects[s]
					<< (options ? " (interpreter)" : " (machine code)");
				compared++;
			}
			vantorel_regex_free(regex);
		}
	}
	EXPECT_EQ(compared, 2 * subjects);
}

TEST(Regex, MachineCodeWhereThePlatformHasIt)
{
	vantorel_regex_t *jit = NULL, *interpreted = NULL;
	ASSERT_EQ(vantorel_regex_compile("^/a(b+)c", VANTOREL_REGEX_DEFAULT, &jit, NULL, NULL), ret_ok);
	ASSERT_EQ(vantorel_regex_compile("^/a(b+)c", VANTOREL_REGEX_NO_JIT, &interpreted, NULL, NULL), ret_ok);
#if defined(__x86_64__) || defined(__i386__)
	EXPECT_TRUE(vantorel_regex_is_jit(jit));
#endif
	EXPECT_FALSE(vantorel_regex_is_jit(interpreted));
	EXPECT_EQ(vantorel_regex_capture_count(jit), 1);
	vantorel_regex_free(jit);
	vantorel_regex_free(interpreted);
}

TEST(Regex, MatchVectorLayout)
{
	vantorel_regex_t *regex = NULL;
	ASSERT_EQ(vantorel_regex_compile("(a)(b)(c)", VANTOREL_REGEX_DEFAULT, &regex, NULL, NULL), ret_ok);
	const char *subject = "xxabc";

	int big[30];
	EXPECT_EQ(vantorel_regex_match(regex, subject, 5, 0, big, 30), 4);
	EXPECT_EQ(big[0], 2);
	EXPECT_EQ(big[1], 5);
	EXPECT_EQ(big[6], 4);
	EXPECT_EQ(big[7], 5);

	/* Room for two pairs only: 0, and the first pairs are filled. */
	int small[6] = {-7, -7, -7, -7, -7, -7};
	EXPECT_EQ(vantorel_regex_match(regex, subject, 5, 0, small, 6), 0);
	EXPECT_EQ(small[0], 2);
	EXPECT_EQ(small[3], 3);
	EXPECT_EQ(small[4], -7);   /* scratch third untouched */

	EXPECT_EQ(vantorel_regex_match(regex, subject, 5, 0, NULL, 0), 0);
	EXPECT_EQ(vantorel_regex_match(regex, subject, 5, 3, big, 30), VANTOREL_REGEX_NOMATCH);
	EXPECT_EQ(vantorel_regex_match(regex, subject, 5, 6, big, 30), VANTOREL_REGEX_ERROR);
	EXPECT_EQ(vantorel_regex_match(regex, subject, -1, 0, big, 30), VANTOREL_REGEX_ERROR);
	EXPECT_EQ(vantorel_regex_match(NULL, subject, 5, 0, big, 30), VANTOREL_REGEX_ERROR);

	/* Bytes, not text: a zero byte in the subject is an ordinary byte. */
	vantorel_regex_t *zero = NULL;
	ASSERT_EQ(vantorel_regex_compile("a\\x00b", VANTOREL_REGEX_DEFAULT, &zero, NULL, NULL), ret_ok);
	EXPECT_EQ(vantorel_regex_match(zero, "xa\0b", 4, 0, big, 30), 1);
	vantorel_regex_free(zero);
	vantorel_regex_free(regex);
}

TEST(Regex, CompileErrorTextAndOffset)
{
	vantorel_regex_t *regex = NULL;
	vantorel_buffer_t error = VANTOREL_BUF_INIT;
	int offset = -1;
	EXPECT_EQ(vantorel_regex_compile("ab[c", VANTOREL_REGEX_DEFAULT, &regex, &error, &offset), ret_error);
	EXPECT_EQ(regex, nullptr);
	EXPECT_EQ(vantorel_test::str(error), "missing terminating ] for character class");
	EXPECT_EQ(offset, 4);
	vantorel_buffer_mrproper(&error);
}

TEST_F(RegexTable, SameTextCompiledOnce)
{
	vantorel_regex_t *a = NULL, *b = NULL;
	ASSERT_EQ(vantorel_regex_table_get(table_, "^/images/.*\\.png$", &a), ret_ok);
	ASSERT_EQ(vantorel_regex_table_get(table_, "^/images/.*\\.png$", &b), ret_ok);
	EXPECT_EQ(a, b);
	EXPECT_EQ(vantorel_regex_table_add(table_, "^/images/.*\\.png$"), ret_ok);
	size_t len = 0;
	vantorel_avl_len(&table_->cache, &len);
	EXPECT_EQ(len, 1u);
}

TEST_F(RegexTable, PatternsDifferingInCaseAreDifferentPatterns)
{
	vantorel_regex_t *lower = NULL, *upper = NULL;
	ASSERT_EQ(vantorel_regex_table_get(table_, "^/admin", &lower), ret_ok);
	ASSERT_EQ(vantorel_regex_table_get(table_, "^/ADMIN", &upper), ret_ok);
	EXPECT_NE(lower, upper);

	int ov[30];
	EXPECT_GT(vantorel_regex_match(lower, "/admin", 6, 0, ov, 30), 0);
	EXPECT_EQ(vantorel_regex_match(lower, "/ADMIN", 6, 0, ov, 30), VANTOREL_REGEX_NOMATCH);
	EXPECT_GT(vantorel_regex_match(upper, "/ADMIN", 6, 0, ov, 30), 0);
	EXPECT_EQ(vantorel_regex_match(upper, "/admin", 6, 0, ov, 30), VANTOREL_REGEX_NOMATCH);
}

TEST_F(RegexTable, CompileFailureIsReportedAndTriedAgain)
{
	for (int attempt = 0; attempt < 2; attempt++) {
		testing::internal::CaptureStderr();
		vantorel_regex_t *regex = NULL;
		EXPECT_EQ(vantorel_regex_table_get(table_, "(", &regex), ret_error);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(regex, nullptr);

		const std::string prefix = "regex_table.cpp:";
		const std::string rest = ": ERROR: regex <<(>>: \"missing closing parenthesis\", offset 1\n";
		ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
		ASSERT_GT(err.size(), prefix.size() + rest.size());
		EXPECT_EQ(err.substr(err.size() - rest.size()), rest) << err;
		std::string line = err.substr(prefix.size(), err.size() - prefix.size() - rest.size());
		EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << err;
	}
	size_t len = 0;
	vantorel_avl_len(&table_->cache, &len);
	EXPECT_EQ(len, 0u);   /* nothing stored for a failed pattern */
	EXPECT_EQ(vantorel_regex_table_add(table_, ""), ret_error);
}
