/* The main function of every test program.
 *
 * GoogleTest's own main passes when a program holds no test at all, which
 * is how a suite compiled away on one platform would pass unseen.  Here a
 * program without a single test fails instead. */
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	if (testing::UnitTest::GetInstance()->total_test_count() == 0) {
		fprintf(stderr, "%s: this program holds no test\n", argc > 0 ? argv[0] : "test");
		return 1;
	}
	return RUN_ALL_TESTS();
}
