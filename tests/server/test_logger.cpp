/* The logger base (through the "testlog" plug-in) and the log writer:
 * configuration keys, partial and complete flushes, writing everything
 * pending before a close or reopen, backup mode, the system log, and
 * commands fed through their standard input. */
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef _WIN32
# include <sys/socket.h>
# include <sys/un.h>
# include <sys/wait.h>
#endif

#include "server/logger.h"
#include "server/logger_writer.h"
#include "tests/server/server_test.h"

using namespace vantorel_test;
namespace fs = std::filesystem;

namespace {

/* A writer configured from "key = value" lines under "w". */
struct Writer {
	vantorel_logger_writer_t w;
	Writer() { vantorel_logger_writer_init(&w); }
	~Writer() { vantorel_logger_writer_mrproper(&w); }
	Writer(const Writer &)            = delete;
	Writer &operator=(const Writer &) = delete;

	ret_t configure(const std::string &lines)
	{
		Tree tree;
		EXPECT_EQ(ret_ok, tree.parse("w = 1\n" + lines));
		vantorel_config_node_t *node = NULL;
		EXPECT_EQ(ret_ok, vantorel_config_node_get(&tree.root, "w", &node));
		return vantorel_logger_writer_configure(&w, node);
	}

	void append(const std::string &text)
	{
		vantorel_buffer_t *buf = NULL;
		vantorel_logger_writer_get_buf(&w, &buf);
		vantorel_buffer_add(buf, text.data(), text.size());
	}
};

std::string pending_bytes(size_t n)
{
	std::string text;
	for (size_t i = 0; text.size() < n; i++)
		text += "line " + std::to_string(i) + "\n";
	text.resize(n - 1);
	return text + "\n";
}

/* A logger of the "testlog" plug-in over a writer configured by `lines`. */
struct TestLog {
	Loader             loader;
	vantorel_logger_t *logger = NULL;
	explicit TestLog(const std::string &lines)
	{
		vantorel_plugin_info_t *info = NULL;
		EXPECT_EQ(ret_ok, vantorel_plugin_loader_get_kind(&loader, "logger", "testlog", vantorel_logger,
		                                                  vantorel_plugin_uses_instance, &info));
		Tree tree;
		EXPECT_EQ(ret_ok, tree.parse("logger = testlog\n" + lines));
		vantorel_config_node_t *node = NULL;
		EXPECT_EQ(ret_ok, vantorel_config_node_get(&tree.root, "logger", &node));
		EXPECT_EQ(ret_ok, ((vantorel_logger_func_new_t)info->instance)(&logger, node));
	}
	~TestLog()
	{
		if (logger != NULL)
			vantorel_logger_free(logger);
	}
};

} // namespace

TEST(LoggerWriter, Defaults)
{
	Writer writer;
	EXPECT_EQ(vantorel_logger_writer_syslog, writer.w.type);
	EXPECT_EQ(-1, writer.w.fd);
	EXPECT_EQ((size_t)32768, writer.w.max_bufsize);
	EXPECT_GE(writer.w.buffer.size, 32768u);
}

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
	EXPECT_EQ(ret_eagain, vantorel_logger_writer_flush(&writer.w));
	/* Up to the last line end of the first two blocks: other processes
	 * appending to the file never split a line. */
	EXPECT_EQ(text.substr(0, text.rfind('\n', 8191) + 1), read_file(path));
	EXPECT_LT(text.size() - read_file(path).size(), text.size() - 8192 + 16);
	EXPECT_EQ(ret_ok, vantorel_logger_writer_flush(&writer.w));
	EXPECT_EQ(text, read_file(path));
	EXPECT_EQ(ret_ok, vantorel_logger_writer_flush(&writer.w)) << "nothing pending";

#ifndef _WIN32
	struct stat st;
	ASSERT_EQ(0, stat(path.c_str(), &st));
	EXPECT_EQ(0640u, st.st_mode & 0777u);
	EXPECT_EQ(FD_CLOEXEC, fcntl(writer.w.fd, F_GETFD) & FD_CLOEXEC);
#endif
}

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

TEST(LoggerWriter, ReopenWritesPendingLinesToTheOldFileFirst)
{
	TempDir     dir;
	std::string path    = dir.path() + "/access.log";
	std::string rotated = dir.path() + "/access.log.1";
	Writer      writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = file\nw!filename = " + path + "\n"));
	ASSERT_EQ(ret_ok, vantorel_logger_writer_open(&writer.w));
	writer.append("before\n");
	ASSERT_EQ(ret_ok, vantorel_logger_writer_flush(&writer.w));

	std::string pending = pending_bytes(5000);
	writer.append(pending);
#ifdef _WIN32
	/* An open file cannot be renamed here: reopen the same file. */
	EXPECT_EQ(ret_ok, vantorel_logger_writer_reopen(&writer.w));
	writer.append("after\n");
	EXPECT_EQ(ret_ok, vantorel_logger_writer_flush(&writer.w));
	EXPECT_EQ("before\n" + pending + "after\n", read_file(path));
#else
	ASSERT_EQ(0, rename(path.c_str(), rotated.c_str()));
	EXPECT_EQ(ret_ok, vantorel_logger_writer_reopen(&writer.w));
	writer.append("after\n");
	EXPECT_EQ(ret_ok, vantorel_logger_writer_flush(&writer.w));
	EXPECT_EQ("before\n" + pending, read_file(rotated));
	EXPECT_EQ("after\n", read_file(path));
#endif
}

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
	std::string err = stderr_of([&] { EXPECT_EQ(ret_ok, vantorel_logger_writer_reopen(&writer.w)); });
	EXPECT_EQ("to standard error\n", err) << "written before the reopen";
	EXPECT_EQ(2, writer.w.fd);
	EXPECT_EQ(ret_ok, vantorel_logger_writer_mrproper(&writer.w));
	vantorel_logger_writer_init(&writer.w);

	struct stat st;
	EXPECT_EQ(0, fstat(2, &st)) << "descriptor 2 is still open";
}

TEST(LoggerWriter, SystemLogIsOpenedOrRefusedClearly)
{
	bool reachable = true;
#ifndef _WIN32
	/* What the C library reaches: the log socket. */
	struct sockaddr_un address;
	memset(&address, 0, sizeof(address));
	address.sun_family = AF_UNIX;
	strcpy(address.sun_path, "/dev/log");
	reachable = false;
	for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
		int fd = socket(AF_UNIX, type, 0);
		reachable = reachable || connect(fd, (struct sockaddr *)&address, sizeof(address)) == 0;
		close(fd);
	}
#endif
	Writer writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = syslog\n"));
	std::string err = stderr_of([&] {
		EXPECT_EQ(reachable ? ret_ok : ret_error, vantorel_logger_writer_open(&writer.w));
	});
	EXPECT_EQ(reachable, (bool)writer.w.syslog_open);
	if (reachable) {
		EXPECT_EQ("", err);
		writer.append("vantorel test line\n");
		EXPECT_EQ(ret_ok, vantorel_logger_writer_flush(&writer.w));
		EXPECT_EQ(0u, writer.w.buffer.len);
	} else {
		EXPECT_TRUE(contains(err, "Couldn't open the system log")) << err;
		EXPECT_TRUE(contains(err, "Logger writer (syslog): the system log cannot be reached")) << err;
	}
}

#ifndef _WIN32

TEST(LoggerWriter, CommandReadsTheLinesFromItsInput)
{
	TempDir     dir;
	std::string path = dir.path() + "/piped.log";
	std::string text = pending_bytes(10000);
	{
		Writer writer;
		ASSERT_EQ(ret_ok, writer.configure("w!type = exec\nw!command =  dd  of=" + path + " status=none\n"));
		ASSERT_EQ(ret_ok, vantorel_logger_writer_open(&writer.w));
		EXPECT_GT(writer.w.pid, 0);
		EXPECT_EQ(FD_CLOEXEC, fcntl(writer.w.fd, F_GETFD) & FD_CLOEXEC);
		writer.append(text);
		EXPECT_EQ(ret_eagain, vantorel_logger_writer_flush(&writer.w));
		/* Releasing writes the rest, closes the pipe and waits for dd. */
		EXPECT_EQ(ret_ok, vantorel_logger_writer_mrproper(&writer.w));
		EXPECT_EQ(-1, writer.w.pid);
		vantorel_logger_writer_init(&writer.w);
	}
	EXPECT_EQ(text, read_file(path));
}

TEST(LoggerWriter, CommandInheritsNoOtherDescriptor)
{
	int probe[2];
	ASSERT_EQ(0, pipe(probe)); /* inheritable on purpose */
	Writer writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = exec\nw!command = cat\n"));
	ASSERT_EQ(ret_ok, vantorel_logger_writer_open(&writer.w));

	/* With our write end closed, only the command could still hold one:
	 * the read end then sees the end of the pipe at once. */
	close(probe[1]);
	fcntl(probe[0], F_SETFL, O_NONBLOCK);
	char byte;
	EXPECT_EQ(0, read(probe[0], &byte, 1)) << "the command holds a descriptor of ours";
	close(probe[0]);
}

TEST(LoggerWriter, CommandsThatNeedAShellOrDoNotExist)
{
	struct {
		const char *command;
		const char *message;
	} cases[] = {
		{"cat > /tmp/x", "needs a shell; write the command as plain words"},
		{"logger 'a b'", "needs a shell"},
		{"tee $HOME/x", "needs a shell"},
		{"tee a | cat", "needs a shell"},
		{"LANG=C logger", "needs a shell"},
		{"   ", "the command is empty"},
		{"/nonexistent/vantorel-logger -x", "Couldn't start '/nonexistent/vantorel-logger': No such file or directory"},
	};
	for (const auto &c : cases) {
		Writer writer;
		ASSERT_EQ(ret_ok, writer.configure(std::string("w!type = exec\nw!command = ") + c.command + "\n"));
		std::string err = stderr_of([&] { EXPECT_EQ(ret_error, vantorel_logger_writer_open(&writer.w)) << c.command; });
		EXPECT_TRUE(contains(err, c.message)) << c.command << ": " << err;
		EXPECT_EQ(-1, writer.w.fd);
		EXPECT_EQ(-1, writer.w.pid);
	}
}

TEST(LoggerWriter, CommandThatWentAwayGivesAnErrorNotASignal)
{
	Writer writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = exec\nw!command = true\n"));
	ASSERT_EQ(ret_ok, vantorel_logger_writer_open(&writer.w));
	siginfo_t info;
	ASSERT_EQ(0, waitid(P_PID, (id_t)writer.w.pid, &info, WEXITED | WNOWAIT)) << "wait for it to end, unreaped";

	writer.append("nobody reads this\n");
	EXPECT_EQ(ret_error, vantorel_logger_writer_flush(&writer.w));
	EXPECT_EQ(0u, writer.w.buffer.len) << "the refused lines are dropped";
	EXPECT_EQ(ret_ok, vantorel_logger_writer_reopen(&writer.w)) << "the command is started again";
	EXPECT_GT(writer.w.pid, 0);
}

#else

TEST(LoggerWriter, CommandsAreNotAvailable)
{
	Writer writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = exec\nw!command = logger\n"));
	std::string err = stderr_of([&] { EXPECT_EQ(ret_no_sys, vantorel_logger_writer_open(&writer.w)); });
	EXPECT_TRUE(contains(err, "not available")) << err;
	EXPECT_EQ(-1, writer.w.fd);
}

#endif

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
	vantorel_logger_write_string(log.logger, "held\n");
	EXPECT_EQ(ret_ok, vantorel_logger_flush(log.logger));
	EXPECT_EQ("", read_file(path));

	EXPECT_EQ(ret_ok, vantorel_logger_set_backup_mode(log.logger, false));
	vantorel_logger_get_backup_mode(log.logger, &active);
	EXPECT_FALSE(active);
	EXPECT_EQ("held\n", read_file(path));
}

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
	EXPECT_EQ(ret_ok, vantorel_logger_write_string(NULL, "ignored %d", 1));

	vantorel_logger_t *logger = (vantorel_logger_t *)malloc(sizeof(vantorel_logger_t));
	ASSERT_EQ(ret_ok, vantorel_logger_init_base(logger, NULL));
	EXPECT_EQ(ret_error, vantorel_logger_init(logger));
	EXPECT_EQ(ret_error, vantorel_logger_flush(logger));
	EXPECT_EQ(ret_error, vantorel_logger_reopen(logger));
	EXPECT_EQ(ret_error, vantorel_logger_write_access(logger, NULL));
	EXPECT_EQ(ret_error, vantorel_logger_write_error(logger, NULL));
	EXPECT_EQ(ret_error, vantorel_logger_write_string(logger, "x"));
	EXPECT_EQ(ret_error, vantorel_logger_set_backup_mode(logger, false)) << "the failed reopen is returned";
	EXPECT_EQ(ret_ok, vantorel_logger_set_backup_mode(logger, true));
	EXPECT_EQ(ret_ok, vantorel_logger_flush(logger)) << "backup mode skips the flush";
	EXPECT_EQ(ret_ok, vantorel_logger_free(logger));
}
