/* The logger base (through the "testlog" plug-in) and the log writer:
 * configuration keys, partial and complete flushes, writing everything
 * pending before a close, backup mode.  What differs by platform (file
 * modes, rotation, the system log, commands) is in test_logger_posix.cpp
 * and test_logger_win32.cpp. */
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/server/logger_test.h"

using namespace vantorel_test;
namespace fs = std::filesystem;

// Sends lines through a log writer, directly or by way of a plug-in logger, and reads back the
// file or standard error they should reach. The order is configure, open, append, flush, release;
// the writer holds pending bytes in its buffer between these steps. A flush may write only part
// and return ret_eagain, while a release or the end of backup mode writes all that is left. The
// last test calls the logger base with no operations behind it.
TEST(LoggerWriter, Defaults)
{
	Writer writer;
	EXPECT_EQ(vantorel_logger_writer_syslog, writer.w.type);
	EXPECT_EQ(-1, writer.w.fd);
	EXPECT_EQ((size_t)32768, writer.w.max_bufsize);
	// `size` is the room the buffer has, not what is pending in it, so the room is there before
	// the first line.
	EXPECT_GE(writer.w.buffer.size, 32768u);
}

// The type starts as syslog and stays so when the key is missing or its value unknown. When only
// the file name or command is missing, the type has already changed by the time ret_error comes
// back. Values ignore letter case ("SysLog", "FILE") but keys do not: "w!Type" counts as missing.
TEST(LoggerWriter, ConfigurationKeys)
{
	struct {
		const char                    *lines;
		ret_t                          expected;
		vantorel_logger_writer_types_t type;
		const char                    *message;
	} cases[] = {
		{"", ret_ok, vantorel_logger_writer_syslog, "Logger writer type is needed"},
		{"w!type = SysLog\n", ret_ok, vantorel_logger_writer_syslog, ""},
		{"w!type = stderr\n", ret_ok, vantorel_logger_writer_stderr, ""},
		{"w!type = FILE\nw!filename = /tmp/x.log\n", ret_ok, vantorel_logger_writer_file, ""},
		{"w!type = exec\nw!command = logger -t web\n", ret_ok, vantorel_logger_writer_pipe, ""},
		{"w!type = file\n", ret_error, vantorel_logger_writer_file, "Logger writer (file): Couldn't read the filename"},
		{"w!type = exec\n", ret_error, vantorel_logger_writer_pipe, "Logger writer (exec): Couldn't read the command"},
		{"w!type = files\n", ret_error, vantorel_logger_writer_syslog, "Unknown logger writer type 'files'"},
		{"w!Type = stderr\n", ret_ok, vantorel_logger_writer_syslog, "Logger writer type is needed"},
	};
	for (const auto &c : cases) {
		Writer      writer;
		std::string err = stderr_of([&] { EXPECT_EQ(c.expected, writer.configure(c.lines)) << c.lines; });
		EXPECT_EQ(c.type, writer.w.type) << c.lines;
		// An empty message in the table means nothing at all may be printed. The return value
		// alone does not tell: a missing type returns ret_ok and still prints a message.
		if (c.message[0] != '\0')
			EXPECT_TRUE(contains(err, c.message)) << c.lines << err;
		else
			EXPECT_EQ("", err) << c.lines;
	}

	Writer file;
	file.configure("w!type = file\nw!filename = /var/log/site.log\n");
	EXPECT_EQ("/var/log/site.log", str(file.w.filename));
}

TEST(LoggerWriter, BufferSizeIsBounded)
{
	struct {
		const char *value;
		// A size above 4194304 is cut to it, a negative one becomes 0, and one in between is kept
		// as given.
		size_t      size;
	} cases[] = {{"10000000", 4194304}, {"-5", 0}, {"1000", 1000}};
	for (const auto &c : cases) {
		Writer writer;
		EXPECT_EQ(ret_ok, writer.configure(std::string("w!type = stderr\nw!bufsize = ") + c.value + "\n"));
		EXPECT_EQ(c.size, writer.w.max_bufsize) << c.value;
		EXPECT_GE((size_t)writer.w.buffer.size, c.size) << c.value;
	}
}

TEST(LoggerWriter, FileFlushWritesWholeBlocksOfWholeLinesFirst)
{
	TempDir     dir;
	std::string path = dir.path() + "/access.log";
	Writer      writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = file\nw!filename = " + path + "\n"));
	ASSERT_EQ(ret_ok, vantorel_logger_writer_open(&writer.w));
	EXPECT_GE(writer.w.fd, 0);

	std::string text = pending_bytes(10000);
	writer.append(text);
	// ret_eagain says that part of the text is written and the rest is still pending, so the
	// caller has to flush again.
	EXPECT_EQ(ret_eagain, vantorel_logger_writer_flush(&writer.w));
	/* Up to the last line end of the first two blocks: other processes
	 * appending to the file never split a line. */
	EXPECT_EQ(text.substr(0, text.rfind('\n', 8191) + 1), read_file(path));
	// The text size cancels out, which leaves written > 8192 - 16 = 8176. Stopping at a line end
	// may cost at most 15 bytes of the two blocks, so a flush that wrote much less would fail
	// here.
	EXPECT_LT(text.size() - read_file(path).size(), text.size() - 8192 + 16);
	EXPECT_EQ(ret_ok, vantorel_logger_writer_flush(&writer.w));
	EXPECT_EQ(text, read_file(path));
	EXPECT_EQ(ret_ok, vantorel_logger_writer_flush(&writer.w)) << "nothing pending";
}

// The same amount of text makes a single flush stop with ret_eagain in the test above, so the
// release has to go on until nothing is left.
TEST(LoggerWriter, ReleasingWritesEverythingPending)
{
	TempDir     dir;
	std::string path = dir.path() + "/access.log";
	std::string text = pending_bytes(10000);
	{
		Writer writer;
		ASSERT_EQ(ret_ok, writer.configure("w!type = file\nw!filename = " + path + "\n"));
		ASSERT_EQ(ret_ok, vantorel_logger_writer_open(&writer.w));
		writer.append(text);
		EXPECT_EQ(ret_ok, vantorel_logger_writer_mrproper(&writer.w));
		EXPECT_EQ(-1, writer.w.fd);
		vantorel_logger_writer_init(&writer.w); /* for the destructor */
	}
	EXPECT_EQ(text, read_file(path));
}

// The parent directory is missing, so opening for append cannot create the file. The descriptor
// must stay -1 after the failure.
TEST(LoggerWriter, FileThatCannotBeOpened)
{
	TempDir dir;
	Writer  writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = file\nw!filename = " + dir.path() + "/missing/dir/x.log\n"));
	std::string err = stderr_of([&] { EXPECT_EQ(ret_error, vantorel_logger_writer_open(&writer.w)); });
	EXPECT_TRUE(contains(err, "Couldn't open '" + dir.path() + "/missing/dir/x.log' for appending")) << err;
	EXPECT_EQ(-1, writer.w.fd);
}

TEST(LoggerWriter, StandardErrorIsNeverClosed)
{
	Writer writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = stderr\n"));
	ASSERT_EQ(ret_ok, vantorel_logger_writer_open(&writer.w));
	EXPECT_EQ(2, writer.w.fd);
	writer.append("to standard error\n");
	// The line was appended before the capture began and shows up inside it, so it was still
	// pending until this flush.
	std::string err = stderr_of([&] {
		EXPECT_EQ(ret_ok, vantorel_logger_writer_reopen(&writer.w));
		EXPECT_EQ(ret_ok, vantorel_logger_writer_flush(&writer.w));
	});
	EXPECT_EQ("to standard error\n", err) << "kept across the reopen";
	EXPECT_EQ(2, writer.w.fd);
	EXPECT_EQ(ret_ok, vantorel_logger_writer_mrproper(&writer.w));
	vantorel_logger_writer_init(&writer.w);

	struct stat st;
	// fstat fails on a closed descriptor, so 0 shows that neither the reopen nor the release
	// closed the one the whole process shares.
	EXPECT_EQ(0, fstat(2, &st)) << "descriptor 2 is still open";
}

TEST(Logger, PluginLoggerWritesLines)
{
	TempDir     dir;
	std::string path = dir.path() + "/site.log";
	TestLog     log("logger!type = file\nlogger!filename = " + path + "\n");
	ASSERT_NE(nullptr, log.logger);
	ASSERT_EQ(ret_ok, vantorel_logger_init(log.logger));

	Conn conn;
	vantorel_buffer_add(&conn->request, "/index.html", 11);
	conn->error_code = http_not_found;
	EXPECT_EQ(ret_ok, vantorel_logger_write_access(log.logger, conn.c));
	EXPECT_EQ(ret_ok, vantorel_logger_write_error(log.logger, conn.c));
	EXPECT_EQ(ret_ok, vantorel_logger_write_string(log.logger, "note %d %s\n", 7, "x"));
	EXPECT_EQ(ret_ok, vantorel_logger_flush(log.logger));
	// The three calls must appear in the order they were made. The 404 comes from the error_code
	// set on the connection above.
	EXPECT_EQ("access /index.html\nerror 404 /index.html\nnote 7 x\n", read_file(path));

	const char *name = NULL;
	EXPECT_EQ(ret_ok, vantorel_module_get_name(&log.logger->module, &name));
	EXPECT_STREQ("testlog", name);
}

TEST(Logger, BackupModeHoldsLinesUntilItEnds)
{
	TempDir     dir;
	std::string path = dir.path() + "/site.log";
	TestLog     log("logger!type = file\nlogger!filename = " + path + "\n");
	ASSERT_EQ(ret_ok, vantorel_logger_init(log.logger));

	EXPECT_EQ(ret_ok, vantorel_logger_set_backup_mode(log.logger, true));
	vantorel_boolean_t active = false;
	vantorel_logger_get_backup_mode(log.logger, &active);
	EXPECT_TRUE(active);
	/* More than the writer puts out in one block: ending backup mode
	 * writes all of it and says so. */
	std::string held = "held\n" + pending_bytes(20000);
	// The text goes in as an argument to "%s", so a percent sign in it would not be read as a
	// format.
	vantorel_logger_write_string(log.logger, "%s", held.c_str());
	// Under backup mode a flush reports ret_ok although it writes nothing; success here does not
	// mean the lines are in the file.
	EXPECT_EQ(ret_ok, vantorel_logger_flush(log.logger));
	EXPECT_EQ("", read_file(path));

	// This one call must write everything held: no flush follows before the file is read, and the
	// text is longer than the 8192 bytes one flush takes at most.
	EXPECT_EQ(ret_ok, vantorel_logger_set_backup_mode(log.logger, false));
	vantorel_logger_get_backup_mode(log.logger, &active);
	EXPECT_FALSE(active);
	EXPECT_EQ(held, read_file(path));
}

// No flush is called. The text is longer than two blocks of 4096, so the end of the scope has to
// write all of it, not just one flush's share.
TEST(Logger, ReleasingTheLoggerLosesNoLine)
{
	TempDir     dir;
	std::string path = dir.path() + "/site.log";
	std::string text = pending_bytes(9000);
	{
		TestLog log("logger!type = file\nlogger!filename = " + path + "\n");
		ASSERT_EQ(ret_ok, vantorel_logger_init(log.logger));
		vantorel_logger_write_string(log.logger, "%s", text.c_str());
	}
	EXPECT_EQ(text, read_file(path));
}

TEST(Logger, BaseDispatchWithoutOperations)
{
	// A missing logger is accepted and the line dropped with ret_ok, unlike a logger without
	// operations, which returns ret_error below.
	EXPECT_EQ(ret_ok, vantorel_logger_write_string(NULL, "ignored %d", 1));

	// Taken from the heap because vantorel_logger_free at the end disposes of it; the test has no
	// free() of its own.
	vantorel_logger_t *logger = (vantorel_logger_t *)malloc(sizeof(vantorel_logger_t));
	ASSERT_EQ(ret_ok, vantorel_logger_init_base(logger, NULL));
	// After vantorel_logger_init_base alone no operation is set, so each of these calls has to
	// notice that and return ret_error.
	EXPECT_EQ(ret_error, vantorel_logger_init(logger));
	EXPECT_EQ(ret_error, vantorel_logger_flush(logger));
	EXPECT_EQ(ret_error, vantorel_logger_reopen(logger));
	EXPECT_EQ(ret_error, vantorel_logger_write_access(logger, NULL));
	EXPECT_EQ(ret_error, vantorel_logger_write_error(logger, NULL));
	EXPECT_EQ(ret_error, vantorel_logger_write_string(logger, "x"));
	EXPECT_EQ(ret_error, vantorel_logger_set_backup_mode(logger, false)) << "the failed reopen is returned";
	// Entering backup mode needs no operation from the plug-in, so it succeeds where leaving it
	// failed. It must come before the next flush, which returned ret_error outside backup mode.
	EXPECT_EQ(ret_ok, vantorel_logger_set_backup_mode(logger, true));
	EXPECT_EQ(ret_ok, vantorel_logger_flush(logger)) << "backup mode skips the flush";
	EXPECT_EQ(ret_ok, vantorel_logger_free(logger));
}
