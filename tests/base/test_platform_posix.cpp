/* The platform layer's Windows functions as POSIX builds provide them:
 * the temporary file template rewritten in place, and no stop signal. */
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include <unistd.h>

#include "base/platform.h"
#include "tests/support/support.h"

using vantorel_test::TempDir;
using vantorel_test::str;

namespace {

TEST(PlatformMkstemp, PosixTemplateIsRewrittenInPlace)
{
	TempDir dir;
	std::string templ = dir.path() + "/body_XXXXXX";
	vantorel_buffer_t name = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&name, templ.data(), templ.size());
	int fd = vantorel_win32_mkstemp(&name);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(templ.size(), name.len);
	EXPECT_EQ(0u, str(name).find(dir.path() + "/body_"));
	EXPECT_EQ(std::string::npos, str(name).find("XXXXXX"));
	close(fd);
	vantorel_buffer_mrproper(&name);

	/* A template in a directory that does not exist fails and is kept. */
	std::string missing = dir.path() + "/none/body_XXXXXX";
	vantorel_buffer_add(&name, missing.data(), missing.size());
	EXPECT_EQ(-1, vantorel_win32_mkstemp(&name));
	EXPECT_EQ(missing, str(name));
	vantorel_buffer_mrproper(&name);
}

TEST(PlatformShutdown, NothingSignalsTheStopOnPosix)
{
	for (time_t now : {(time_t)0, (time_t)1, (time_t)1000})
		EXPECT_FALSE(vantorel_win32_shutdown_signaled(now));
}

} // namespace
