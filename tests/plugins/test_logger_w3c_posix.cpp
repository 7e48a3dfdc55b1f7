/* The "w3c" logger where an open file can be moved away: a rotation on
 * POSIX systems (Windows refuses to rename an open file). */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/plugins/w3c_fixture.h"

using namespace vantorel_test;

/* Reopening after the file was moved away starts a new file, which gets
 * its own header; the moved one keeps its lines. */
TEST(LoggerW3c, AFileStartedByARotationGetsItsOwnHeader)
{
	W3cFile f;
	Request one("GET /one HTTP/1.1\r\n\r\n");
	ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, one));
	ASSERT_EQ(ret_ok, vantorel_logger_flush(f.log));

	std::string rotated = f.path + ".1";
	ASSERT_EQ(0, std::rename(f.path.c_str(), rotated.c_str()));
	Request two("GET /two HTTP/1.1\r\n\r\n");
	ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, two));
	ASSERT_EQ(ret_ok, vantorel_logger_reopen(f.log));
	Request three("GET /three HTTP/1.1\r\n\r\n");
	ASSERT_EQ(ret_ok, vantorel_logger_write_access(f.log, three));
	ASSERT_EQ(ret_ok, vantorel_logger_flush(f.log));
	EXPECT_EQ(std::string(header_lines) + "12:49:15 GET /one\n", read_file(rotated));
	/* The line pending at the reopen comes after the new file's header. */
	EXPECT_EQ(std::string(header_lines) + "12:49:15 GET /two\n12:49:15 GET /three\n", f.content());
}
