/* The server's identity on Windows: it cannot be changed. */
#include <gtest/gtest.h>

#include "tests/server/server_config_test.h"

using namespace vantorel_test;

TEST_F(Server, UserCannotBeChangedOnThisPlatform)
{
	EXPECT_EQ(read_keys({"user = somebody"}), ret_error);
	EXPECT_EQ(errors, "ERROR: User 'somebody' not found in the system\n");
}
