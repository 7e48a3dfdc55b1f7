/* HTTP vocabulary: method, version and status-line conversions, and the
 * classes of statuses. */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "base/http.h"
#include "tests/support/support.h"

using vantorel_test::str;

namespace {

// Fetches a method's name through both outputs, so a wrong length shows up as a wrong string. The
// name has to be set even when the conversion fails, because the tests of unknown values read it
// back; the return code is handed over only when `ret` is given.
std::string method_name(vantorel_http_method_t m, ret_t *ret = nullptr)
{
	const char *name = nullptr;
	cuint_t len = 0;
	ret_t r = vantorel_http_method_to_string(m, &name, &len);
	if (ret)
		*ret = r;
	EXPECT_NE(name, nullptr);
	return std::string(name, len);
}

// Runs the look-up on a buffer of its own, released again before returning. `*m` holds whatever
// the look-up wrote, or the caller's own value if it wrote nothing, which is why callers choose
// their starting value with care.
ret_t method_from(const std::string &text, vantorel_http_method_t *m)
{
	vantorel_buffer_t buf = VANTOREL_BUF_INIT;
	// An empty text skips the add, so the "" case looks up a buffer still in its initial state.
	if (!text.empty()) {
		EXPECT_EQ(vantorel_buffer_add(&buf, text.data(), text.size()), ret_ok);
	}
	ret_t ret = vantorel_http_string_to_method(&buf, m);
	vantorel_buffer_mrproper(&buf);
	return ret;
}

} // namespace

TEST(HttpMethod, EveryFlagHasAWireNameThatReadsBackFromTheConfiguration)
{
	/* Wire names are the upper-case configuration names; reading each one
	 * back catches a table row out of place. */
	for (unsigned bit = 0; bit < 20; bit++) {
		// Each method is a single bit, from 1 for bit 0 to 0x80000 for bit 19; 0x100000 is the
		// first value outside and is tested as unknown below.
		auto m = static_cast<vantorel_http_method_t>(1u << bit);
		ret_t ret;
		std::string wire = method_name(m, &ret);
		ASSERT_EQ(ret, ret_ok) << bit;
		// An empty name would pass the character loop without a single check, so stop here.
		ASSERT_FALSE(wire.empty());
		std::string lower;
		for (char c : wire) {
			// The cast matters: the ctype functions are undefined for negative char values. Digits
			// and punctuation fail this check too.
			EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c))) << wire;
			lower += char(std::tolower(static_cast<unsigned char>(c)));
		}
		// Starts as unknown, so a look-up that leaves its output alone cannot pass for a match.
		vantorel_http_method_t back = http_unknown;
		EXPECT_EQ(method_from(lower, &back), ret_ok) << lower;
		EXPECT_EQ(back, m) << lower;
	}
	// The round trip alone would still pass if two names were swapped consistently in both
	// directions; these literals tie some flags to their actual words.
	EXPECT_EQ(method_name(http_get), "GET");
	EXPECT_EQ(method_name(http_options), "OPTIONS");
	EXPECT_EQ(method_name(http_unsubscribe), "UNSUBSCRIBE");
	EXPECT_EQ(method_name(http_mkcol), "MKCOL");
}

TEST(HttpMethod, ValuesThatAreNotOneMethodAreUnknown)
{
	// No method, two methods at once, the full mask, and single bits beyond the table: a value
	// converts only when it is exactly one known flag.
	const vantorel_http_method_t cases[] = {
		http_unknown,
		static_cast<vantorel_http_method_t>(http_get | http_post),
		http_all_methods,
		static_cast<vantorel_http_method_t>(0x100000),  /* first bit past the table */
		static_cast<vantorel_http_method_t>(0x8000000),
	};
	for (vantorel_http_method_t m : cases) {
		ret_t ret;
		EXPECT_EQ(method_name(m, &ret), "UNKNOWN") << std::hex << m;
		EXPECT_EQ(ret, ret_error);
	}

	/* The length is optional. */
	const char *name = nullptr;
	// Without a length the caller depends on the terminating zero, which the string comparisons
	// below need on the success and the failure path alike.
	EXPECT_EQ(vantorel_http_method_to_string(http_put, &name, NULL), ret_ok);
	EXPECT_STREQ(name, "PUT");
	EXPECT_EQ(vantorel_http_method_to_string(http_unknown, &name, NULL), ret_error);
	EXPECT_STREQ(name, "UNKNOWN");
}

TEST(HttpMethod, ConfigurationNamesCompareWholeAndIgnoringCase)
{
	// Nothing is trimmed, and a prefix fails in both directions: "ge" is too short for "get" and
	// "gets" too long. "unknown" is refused as well, although its upper-case form is what the
	// opposite conversion writes for a bad value.
	struct { const char *text; ret_t ret; vantorel_http_method_t method; } cases[] = {
		{"get",          ret_ok,        http_get},
		{"GeT",          ret_ok,        http_get},
		{"PROPPATCH",    ret_ok,        http_proppatch},
		{"subscribe",    ret_ok,        http_subscribe},
		{"UnSubscribe",  ret_ok,        http_unsubscribe},
		{"get ",         ret_not_found, http_unknown},
		{" get",         ret_not_found, http_unknown},
		{"ge",           ret_not_found, http_unknown},
		{"gets",         ret_not_found, http_unknown},
		{"propfin",      ret_not_found, http_unknown},
		{"",             ret_not_found, http_unknown},
		{"unknown",      ret_not_found, http_unknown},
	};
	for (const auto &c : cases) {
		// No row expects http_post, so a failed look-up must actually store http_unknown; leaving
		// the output untouched would fail.
		vantorel_http_method_t m = http_post;
		EXPECT_EQ(method_from(c.text, &m), c.ret) << '"' << c.text << '"';
		EXPECT_EQ(m, c.method) << '"' << c.text << '"';
	}
}

TEST(HttpVersion, KnownVersionsAndTheRest)
{
	// An unknown version returns an error but still yields printable text, so both outputs are
	// checked in every row.
	struct { int version; const char *text; ret_t ret; } cases[] = {
		{http_version_09,      "HTTP/0.9",     ret_ok},
		{http_version_10,      "HTTP/1.0",     ret_ok},
		{http_version_11,      "HTTP/1.1",     ret_ok},
		{http_version_unknown, "HTTP/Unknown", ret_error},
	};
	for (const auto &c : cases) {
		const char *text = nullptr;
		cuint_t len = 0;
		EXPECT_EQ(vantorel_http_version_to_string(static_cast<vantorel_http_version_t>(c.version), &text, &len), c.ret);
		ASSERT_NE(text, nullptr);
		// The first comparison checks the reported length, the second the terminating zero.
		EXPECT_EQ(std::string(text, len), c.text);
		EXPECT_STREQ(text, c.text);
	}
}

TEST(HttpStatus, EveryKnownLineStartsWithItsCode)
{
	/* Every three-digit value, all of which the status type can hold. */
	int known = 0;
	for (int code = 0; code <= http_code_max; code++) {
		const char *line = nullptr;
		ret_t ret = vantorel_http_code_to_string(static_cast<vantorel_http_t>(code), &line);
		ASSERT_NE(line, nullptr);
		// An unlisted code reports an error yet still sets the line, so callers have text to print
		// either way.
		if (ret != ret_ok) {
			EXPECT_EQ(ret, ret_error);
			EXPECT_STREQ(line, "500 Unknown error") << code;
			continue;
		}
		known++;
		// Four characters take in the space after the code: 404 must give "404 ", which catches a
		// line filed under another number.
		EXPECT_EQ(std::string(line).substr(0, 4), std::to_string(code) + " ") << line;
	}
	// Pins the size of the table. A status that dropped out would otherwise take the unknown
	// branch above and pass; adding one means raising this number.
	EXPECT_EQ(known, 33);
}

TEST(HttpStatus, LinesAreWrittenAsOnTheWire)
{
	// The comparison is exact, including capitals such as "too large" and "Bad gateway", so
	// rewording a line in the table has to be repeated here.
	struct { vantorel_http_t code; const char *line; } cases[] = {
		{http_ok,                       "200 OK"},
		{http_unauthorized,             "401 Authorization Required"},
		{http_moved_temporarily,        "302 Moved Temporarily"},
		{http_temporary_redirect,       "307 Temporary Redirect"},
		{http_permanent_redirect,       "308 Permanent Redirect"},
		{http_request_entity_too_large, "413 Request Entity too large"},
		{http_range_not_satisfiable,    "416 Requested range not satisfiable"},
		{http_not_acceptable,           "406 Not Acceptable"},
		{http_precondition_failed,      "412 Precondition Failed"},
		{http_expectation_failed,       "417 Expectation Failed"},
		{http_bad_gateway,              "502 Bad gateway"},
		{http_version_not_supported,    "505 HTTP Version Not Supported"},
	};
	for (const auto &c : cases) {
		const char *line = nullptr;
		EXPECT_EQ(vantorel_http_code_to_string(c.code, &line), ret_ok);
		EXPECT_STREQ(line, c.line);
	}
	const char *line = nullptr;
	EXPECT_EQ(vantorel_http_code_to_string(http_unset, &line), ret_error);
	EXPECT_STREQ(line, "500 Unknown error");
}

TEST(HttpStatus, CopyAppendsTheLine)
{
	vantorel_buffer_t buf = VANTOREL_BUF_INIT;
	// Nine bytes: the eight of "HTTP/1.1" and the space, without the terminating zero. The text
	// already there shows that the copy appends rather than replaces.
	ASSERT_EQ(vantorel_buffer_add(&buf, "HTTP/1.1 ", 9), ret_ok);
	EXPECT_EQ(vantorel_http_code_copy(http_not_found, &buf), ret_ok);
	EXPECT_EQ(str(buf), "HTTP/1.1 404 Not Found");
	vantorel_buffer_mrproper(&buf);
}

TEST(HttpStatus, CopyOfAnUnknownCodeStillWritesAWellFormedLine)
{
	vantorel_buffer_t buf = VANTOREL_BUF_INIT;
	ASSERT_EQ(vantorel_buffer_add(&buf, "HTTP/1.1 ", 9), ret_ok);

	// The copy logs the unknown code to stderr; capturing it keeps the test output quiet and lets
	// the message be checked.
	testing::internal::CaptureStderr();
	ret_t ret = vantorel_http_code_copy(static_cast<vantorel_http_t>(418), &buf);
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_EQ(ret, ret_error);
	// The copy writes its own fallback, which differs from the "500 Unknown error" that the string
	// conversion returns.
	EXPECT_EQ(str(buf), "HTTP/1.1 500 Internal Server Error");
	// rfind with position 0 can match only at the start, so this is a "begins with" test.
	EXPECT_EQ(err.rfind("http.cpp:", 0), 0u) << err;
	EXPECT_NE(err.find(": ERROR: Unknown HTTP status code 418\n"), std::string::npos) << err;
	vantorel_buffer_mrproper(&buf);
}

TEST(HttpStatus, ClassesOfEveryStatusTheEngineDecidesBy)
{
	constexpr cuint_t none = 0, bodiless = http_status_bodiless, redirection = http_status_redirection,
	                  failure = http_status_failure, unread = http_status_request_unread;
	struct Case {
		int     code;
		cuint_t bits;
	};
	// Rows sit on both sides of the range edges (99 and 100, 199 and 200, 299 and 300) and include
	// values no status has. Classes combine: 304 is a redirection without a body, 400 a failure
	// whose request is left unread. Being in the 4xx or 5xx range is not enough, as 418 and 506
	// show.
	const Case cases[] = {
		{0, none},           {99, none},
		{100, bodiless},     {101, bodiless},      {103, bodiless},            {199, bodiless},
		{200, none},         {204, bodiless},      {206, none},
		{299, none},         {300, redirection},   {301, redirection},         {304, redirection | bodiless},
		{307, redirection},  {308, none},
		{400, failure | unread}, {401, failure},   {404, failure},             {408, failure | unread},
		{411, failure | unread}, {413, failure | unread}, {414, failure | unread}, {416, failure},
		{417, failure},      {418, none},          {426, none},                {431, failure | unread},
		{500, failure},      {501, failure | unread}, {502, failure},          {505, failure | unread},
		{506, none},         {999, none},          {1000, none},               {-1, none},
	};
	for (const Case &c : cases) {
		vantorel_http_t code = static_cast<vantorel_http_t>(c.code);
		// Compares the whole mask, which is the only check of the unread bit; the predicates below
		// cover the others. An "error" is a redirection or a failure, so 304 is an error but not a
		// failure.
		EXPECT_EQ(vantorel_http_code_class(code), c.bits) << c.code;
		EXPECT_EQ(vantorel_http_code_is_error(code) != 0, (c.bits & (redirection | failure)) != 0) << c.code;
		EXPECT_EQ(vantorel_http_code_is_failure(code) != 0, (c.bits & failure) != 0) << c.code;
		EXPECT_EQ(vantorel_http_code_is_bodiless(code) != 0, (c.bits & bodiless) != 0) << c.code;
	}
}
