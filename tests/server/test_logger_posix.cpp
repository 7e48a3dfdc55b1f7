/* The log writer where POSIX systems differ: file modes and descriptors
 * closed on exec, rotation by renaming an open file, the system log's
 * socket, and commands fed through their standard input. */
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/server/logger_test.h"

using namespace vantorel_test;

TEST(LoggerWriter, FileIsPrivateAndClosedOnExec)
{
	TempDir     dir;
	std::string path = dir.path() + "/access.log";
	Writer      writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = file\nw!filename = " + path + "\n"));
	ASSERT_EQ(ret_ok, vantorel_logger_writer_open(&writer.w));
	struct stat st;
	ASSERT_EQ(0, stat(path.c_str(), &st));
	EXPECT_EQ(0640u, st.st_mode & 0777u);
	EXPECT_EQ(FD_CLOEXEC, fcntl(writer.w.fd, F_GETFD) & FD_CLOEXEC);
}

/* A reopen follows a rotation: what is pending goes to the file it
 * opens, never to the one moved away (which may be gone by then). */
TEST(LoggerWriter, ReopenKeepsPendingLinesForTheReopenedFile)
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
	ASSERT_EQ(0, rename(path.c_str(), rotated.c_str()));
	EXPECT_EQ(ret_ok, vantorel_logger_writer_reopen(&writer.w));
	writer.append("after\n");
	while (vantorel_logger_writer_flush(&writer.w) == ret_eagain) {}
	EXPECT_EQ("before\n", read_file(rotated));
	EXPECT_EQ(pending + "after\n", read_file(path));
}

TEST(LoggerWriter, SystemLogIsOpenedOrRefusedClearly)
{
	bool reachable = false;
	/* What the C library reaches: the log socket. */
	struct sockaddr_un address;
	memset(&address, 0, sizeof(address));
	address.sun_family = AF_UNIX;
	strcpy(address.sun_path, "/dev/log");
	for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
		int fd = socket(AF_UNIX, type, 0);
		reachable = reachable || connect(fd, (struct sockaddr *)&address, sizeof(address)) == 0;
		close(fd);
	}
	check_system_log(reachable);
}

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

/* Rotation under backup mode: the log is moved away and the old file
 * removed while the lines are held; ending backup mode writes them to
 * the new file. */
TEST(Logger, LinesHeldInBackupModeLandInTheNewFile)
{
	TempDir     dir;
	std::string path = dir.path() + "/access.log";
	TestLog     log("logger!type = file\nlogger!filename = " + path + "\n");
	ASSERT_EQ(ret_ok, vantorel_logger_init(log.logger));

	ASSERT_EQ(ret_ok, vantorel_logger_set_backup_mode(log.logger, true));
	vantorel_logger_write_string(log.logger, "held\n");
	EXPECT_EQ(ret_ok, vantorel_logger_flush(log.logger));
	ASSERT_EQ(0, rename(path.c_str(), (path + ".1").c_str()));
	ASSERT_EQ(0, remove((path + ".1").c_str()));

	EXPECT_EQ(ret_ok, vantorel_logger_set_backup_mode(log.logger, false));
	EXPECT_EQ("held\n", read_file(path));
}
