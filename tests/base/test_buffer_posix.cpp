/* The buffer reading from descriptors on POSIX systems: a non-blocking
 * pipe, and a directory read as a file. */
#include "base/buffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "tests/base/buffer_test.h"
#include "tests/support/support.h"

using vantorel_test::Buffer;
using vantorel_test::Pipe;

namespace {

TEST(BufferRead, WouldBlockAndReportedErrors)
{
	Pipe p;
	ASSERT_EQ(fcntl(p.fd[0], F_SETFL, O_NONBLOCK), 0);
	Buffer b;
	size_t got = 0;
	EXPECT_EQ(vantorel_buffer_read_from_fd(&b, p.fd[0], 10, &got), ret_eagain);

	/* Reading a directory is an error the caller hears about, with the
	 * system's own text for it. */
	vantorel_test::TempDir dir;
	int fd = open(dir.path().c_str(), O_RDONLY);
	ASSERT_GE(fd, 0);
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_buffer_read_from_fd(&b, fd, 10, &got), ret_error);
	std::string messages = testing::internal::GetCapturedStderr();
	close(fd);
	std::string expected = ": read(" + std::to_string(fd) + ", 10,..): '" + strerror(EISDIR) + "'\n";
	EXPECT_NE(messages.find(expected), std::string::npos) << messages;
	EXPECT_EQ(messages.find("${errno}"), std::string::npos);
	EXPECT_EQ(messages.rfind("buffer.cpp:", 0), 0u) << messages;
}

} // namespace
