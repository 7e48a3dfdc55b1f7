/* Files by descriptor: bytes go in and out untranslated, and offsets
 * beyond 4 GiB hold on every platform. */
#include "base/file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include <fcntl.h>

#include "tests/support/support.h"

using vantorel_test::read_file;
using vantorel_test::TempDir;

namespace {

TEST(File, BytesGoThroughUntranslated)
{
	TempDir dir;
	std::string path = dir.path() + "/data";
	// The explicit length 20 keeps the zero byte and the tail after it; built from the literal
	// alone, the string would stop after 15 characters. CR LF and 0x1a are bytes that a text-mode
	// descriptor may translate or take for the end of the file.
	const std::string bytes("line\nnext\r\nend\x1a\0tail", 20);

	int fd = vantorel_file_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0640);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(vantorel_file_write(fd, bytes.data(), bytes.size()), cllong_t(bytes.size()));
	EXPECT_EQ(vantorel_file_close(fd), 0);
	EXPECT_EQ(read_file(path), bytes);

	fd = vantorel_file_open(path.c_str(), O_RDONLY, 0);
	ASSERT_GE(fd, 0);
	char back[64] = {};
	EXPECT_EQ(vantorel_file_read(fd, back, sizeof(back)), cllong_t(bytes.size()));
	EXPECT_EQ(std::string(back, bytes.size()), bytes);
	EXPECT_EQ(vantorel_file_read(fd, back, sizeof(back)), 0) << "the end of the file";
	EXPECT_EQ(vantorel_file_close(fd), 0);

	/* Appending adds at the end, whatever the position. */
	fd = vantorel_file_open(path.c_str(), O_WRONLY | O_APPEND, 0);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(vantorel_file_seek(fd, 0, SEEK_SET), 0);
	EXPECT_EQ(vantorel_file_write(fd, "+", 1), 1);
	EXPECT_EQ(vantorel_file_close(fd), 0);
	EXPECT_EQ(read_file(path), bytes + "+");
}

TEST(File, OffsetsBeyondFourGiB)
{
	TempDir dir;
	std::string path = dir.path() + "/sparse";
	// The cast comes before the shift because shifting a 32-bit int by 32 is undefined. The result
	// is 4294967312; an offset cut to 32 bits would come back as 16.
	const cllong_t far = (cllong_t(1) << 32) + 16;

	int fd = vantorel_file_open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(vantorel_file_seek(fd, far, SEEK_SET), far);
	// One byte at far makes the file far + 1 bytes long, so the seek to the end gives 4294967313
	// and one step back lands on the 'x'.
	ASSERT_EQ(vantorel_file_write(fd, "x", 1), 1);
	EXPECT_EQ(vantorel_file_seek(fd, 0, SEEK_END), far + 1);
	EXPECT_EQ(vantorel_file_seek(fd, -1, SEEK_CUR), far);
	char c = 0;
	EXPECT_EQ(vantorel_file_read(fd, &c, 1), 1);
	EXPECT_EQ(c, 'x');
	EXPECT_EQ(vantorel_file_close(fd), 0);
}

TEST(File, FailuresAnswerMinusOne)
{
	TempDir dir;
	// Cleared first, so that ENOENT below must come from this open.
	errno = 0;
	EXPECT_EQ(vantorel_file_open((dir.path() + "/missing/file").c_str(), O_RDONLY, 0), -1);
	EXPECT_EQ(errno, ENOENT);
	EXPECT_EQ(vantorel_file_open(NULL, O_RDONLY, 0), -1);
	EXPECT_EQ(vantorel_file_open((dir.path() + "/new").c_str(), O_RDONLY, 0), -1) << "no O_CREAT, no file";

	/* A descriptor opened for reading refuses writes. */
	std::string path = dir.path() + "/read-only";
	// O_CREAT makes the file although the descriptor cannot write, so the last check can show that
	// the refused write left it empty.
	int fd = vantorel_file_open(path.c_str(), O_RDONLY | O_CREAT, 0600);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(vantorel_file_write(fd, "x", 1), -1);
	EXPECT_EQ(vantorel_file_close(fd), 0);
	EXPECT_EQ(read_file(path), "");
}

} // namespace
