/* The configuration reader on POSIX systems, where a path can be
 * neither a file nor a directory. */
#include "base/config_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/base/config_tree.h"

using vantorel_test::Tree;

TEST(ConfigReaderFiles, ADeviceIsNeitherFileNorDirectory)
{
	Tree t;
	testing::internal::CaptureStderr();
	EXPECT_EQ(t.parse_path("/dev/null"), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("file config_reader.cpp:"), std::string::npos) << err;
	EXPECT_NE(err.find(" (do_include): this should not happen\n"), std::string::npos) << err;
}
