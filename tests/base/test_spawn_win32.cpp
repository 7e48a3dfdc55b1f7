/* Commands fed through their standard input are not offered on Windows:
 * every operation says so. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "tests/support/support.h"

using vantorel_test::Buf;


TEST(Spawn, NotAvailable)
{
	Buf words;
	int count = 0, fd = -1, pid = -1;
	EXPECT_EQ(ret_no_sys, vantorel_spawn_split("logger", &words, &count));
	EXPECT_EQ(ret_no_sys, vantorel_spawn_writer("logger", &fd, &pid));
	EXPECT_EQ(-1, fd);
}
