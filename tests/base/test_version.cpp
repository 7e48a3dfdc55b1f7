/* Version texts at their five levels. */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/version.h"
#include "tests/support/support.h"

using vantorel_test::str;

namespace {

// Has to stay a string literal, because the table below joins it to its neighbours by literal
// concatenation.
#define PLATFORM "(" VANTOREL_TEST_PLATFORM_NAME ")"

struct Level {
	vantorel_server_token_t level;
	const char *simple;
	const char *full;
};

// Only the last level carries the b2352 suffix; the os level shows the bare 0.11.0 before the
// platform.
const Level levels[] = {
	{vantorel_version_product, "Vantorel",                     "Vantorel web server"},
	{vantorel_version_minor,   "Vantorel/0.11",                "Vantorel web server 0.11"},
	{vantorel_version_minimal, "Vantorel/0.11.0",              "Vantorel web server 0.11.0"},
	{vantorel_version_os,      "Vantorel/0.11.0 " PLATFORM, "Vantorel web server 0.11.0 " PLATFORM},
	{vantorel_version_full,    "Vantorel/0.11.0b2352 " PLATFORM,
	 "Vantorel web server 0.11.0b2352 " PLATFORM},
};

using Buffer = vantorel_test::Buf;

} // namespace

TEST(Version, TextsAppendAtEveryLevel)
{
	EXPECT_STREQ(vantorel_version, "0.11.0b2352");
	for (const Level &l : levels) {
		Buffer simple, full, port;
		// Text already in the buffer must survive, so the minor level gives "Server:
		// Vantorel/0.11".
		vantorel_buffer_add(&simple.b, "Server: ", 8);
		EXPECT_EQ(vantorel_version_add_simple(&simple.b, l.level), ret_ok);
		EXPECT_EQ(str(simple.b), std::string("Server: ") + l.simple);

		EXPECT_EQ(vantorel_version_add(&full.b, l.level), ret_ok);
		EXPECT_EQ(str(full.b), l.full);

		EXPECT_EQ(vantorel_version_add_w_port(&port.b, l.level, 8080), ret_ok);
		// The port follows the long form, as in "Vantorel web server 0.11, Port 8080" for the
		// minor level.
		EXPECT_EQ(str(port.b), std::string(l.full) + ", Port 8080");
	}
}

TEST(Version, UnknownLevelAppendsNothing)
{
	for (int bad : {-1, 5, 1000}) {
		auto level = static_cast<vantorel_server_token_t>(bad);
		Buffer b;
		vantorel_buffer_add(&b.b, "x", 1);

		testing::internal::CaptureStderr();
		// The simple form reports ret_ok even though it adds nothing; the other two return
		// ret_error.
		EXPECT_EQ(vantorel_version_add_simple(&b.b, level), ret_ok);
		EXPECT_EQ(vantorel_version_add(&b.b, level), ret_error);
		EXPECT_EQ(vantorel_version_add_w_port(&b.b, level, 80), ret_error);
		std::string err = testing::internal::GetCapturedStderr();

		// Checked after all three calls, so a stray ", Port 80" would show up here too.
		EXPECT_EQ(str(b.b), "x");
		// regex_match covers the whole capture: exactly one message per call, in call order, with
		// any source line number accepted.
		EXPECT_TRUE(std::regex_match(err, std::regex(
			"file version\\.cpp:[0-9]+ \\(vantorel_version_add_simple\\): this should not happen\n"
			"file version\\.cpp:[0-9]+ \\(vantorel_version_add\\): this should not happen\n"
			"file version\\.cpp:[0-9]+ \\(vantorel_version_add_w_port\\): this should not happen\n"))) << err;
	}
}
