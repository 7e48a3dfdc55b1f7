/* The log writer on Windows: an open file cannot be renamed, the system
 * log is the event log, and commands are not available. */
#include <string>

#include <gtest/gtest.h>

#include "tests/server/logger_test.h"

using namespace vantorel_test;

/* An open file cannot be renamed here: a reopen goes on in the same
 * file, with what was pending. */
TEST(LoggerWriter, ReopenKeepsPendingLinesForTheReopenedFile)
{
	TempDir     dir;
	std::string path    = dir.path() + "/access.log";
	Writer      writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = file\nw!filename = " + path + "\n"));
	ASSERT_EQ(ret_ok, vantorel_logger_writer_open(&writer.w));
	writer.append("before\n");
	ASSERT_EQ(ret_ok, vantorel_logger_writer_flush(&writer.w));

	std::string pending = pending_bytes(5000);
	writer.append(pending);
	EXPECT_EQ(ret_ok, vantorel_logger_writer_reopen(&writer.w));
	writer.append("after\n");
	while (vantorel_logger_writer_flush(&writer.w) == ret_eagain) {}
	EXPECT_EQ("before\n" + pending + "after\n", read_file(path));
}

TEST(LoggerWriter, SystemLogIsTheEventLog)
{
	check_system_log(true);
}

TEST(LoggerWriter, CommandsAreNotAvailable)
{
	Writer writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = exec\nw!command = logger\n"));
	std::string err = stderr_of([&] { EXPECT_EQ(ret_no_sys, vantorel_logger_writer_open(&writer.w)); });
	EXPECT_TRUE(contains(err, "not available")) << err;
	EXPECT_EQ(-1, writer.w.fd);
}

