/* Tests of the request-body store: memory and file stores around the
 * threshold, reading back and pumping into real pipes, rewinds, bodies
 * longer than declared and the life of the temporary file. */
#include "base/post.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifdef _WIN32
# include <windows.h>
#endif

#include "tests/base/post_test.h"
#include "tests/support/support.h"

using namespace vantorel_test;

namespace {

/* A buffer released at scope end. */
using Buffer = vantorel_test::Buf;

/* ------------------------------------------------ filling and reading back */

struct RoundTrip {
	cint_t               size;
	vantorel_post_type_t type;
	std::vector<size_t>  pieces;
	cuint_t              read_max;
};

/* The case as its test name shows it. */
void PrintTo(const RoundTrip &c, std::ostream *out)
{
	*out << c.size << " bytes " << (c.type == post_in_tmp_file ? "in a file" : "in memory") << ", "
	     << c.pieces.size() << (c.pieces.size() == 1 ? " piece" : " pieces") << ", reads of " << c.read_max;
}

class PostRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

/* Every size around the threshold, filled in pieces that end at odd
 * places, comes back byte for byte: once read into a buffer, then again
 * after a rewind pumped through a pipe, then read once more. */
TEST_P(PostRoundTrip, ComesBackWholeTwiceAfterRewind)
{
	const RoundTrip &c    = GetParam();
	std::string      body = body_of(size_t(c.size));
	Post             post;

	ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, c.size));
	ASSERT_EQ(c.type, post->type);
	EXPECT_EQ(c.size == 0, vantorel_post_is_empty(&post) != 0);

	append_in_pieces(&post, body, c.pieces);
	EXPECT_EQ(c.size, post->received);
	EXPECT_TRUE(vantorel_post_got_all(&post));
	if (c.type == post_in_tmp_file) {
		EXPECT_EQ(0u, post->info.len) << "everything committed reaches the file";
		EXPECT_EQ(off_t(c.size), file_size(post->tmp_file.buf));
	}

	ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));
	EXPECT_EQ(c.size == 0 ? ret_ok : ret_eagain, vantorel_post_walk_finished(&post));
	EXPECT_TRUE(walk_read_all(&post, c.read_max) == body) << "first walk differs";
	EXPECT_EQ(ret_ok, vantorel_post_walk_finished(&post));

	ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));
	EXPECT_TRUE(pump_all(&post) == body) << "second walk differs";

	ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));
	EXPECT_TRUE(walk_read_all(&post, 65536) == body) << "third walk differs";
}

const std::vector<size_t> odd_pieces = {1, 2, 3, 4093, 5, 8191, 8193, 13, 32769};

INSTANTIATE_TEST_SUITE_P(Sizes, PostRoundTrip, ::testing::Values(
	RoundTrip{0,      post_in_memory,   odd_pieces, 1000},
	RoundTrip{1,      post_in_memory,   odd_pieces, 1000},
	RoundTrip{4097,   post_in_memory,   {1},        1},
	RoundTrip{32767,  post_in_memory,   odd_pieces, 999},
	RoundTrip{32768,  post_in_memory,   odd_pieces, 8191},
	RoundTrip{32768,  post_in_memory,   {32768},    32768},
	RoundTrip{32769,  post_in_tmp_file, odd_pieces, 999},
	RoundTrip{32769,  post_in_tmp_file, {32769},    8193},
	RoundTrip{40961,  post_in_tmp_file, {7},        4096},
	RoundTrip{100003, post_in_tmp_file, odd_pieces, 8192}));

/* The connection reads the socket straight into `info` and commits what
 * it read; the file store writes it out and keeps nothing staged. */
TEST(PostCommit, BytesPlacedInInfoAreCommitted)
{
	for (cint_t size : {1000, 50000}) {
		SCOPED_TRACE(size);
		std::string body = body_of(size_t(size));
		Post        post;
		ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, size));

		for (size_t at = 0; at < body.size(); at += 777) {
			size_t n = std::min<size_t>(777, body.size() - at);
			ASSERT_EQ(ret_ok, vantorel_buffer_add(&post->info, body.data() + at, n));
			ASSERT_EQ(ret_ok, vantorel_post_commit_buf(&post, n));
		}
		EXPECT_EQ(ret_ok, vantorel_post_commit_buf(&post, 0));
		EXPECT_EQ(size, post->received);
		ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));
		EXPECT_TRUE(walk_read_all(&post, 4000) == body);
	}
}

TEST(PostStore, ThresholdPicksTheStore)
{
	Post small, large;
	ASSERT_EQ(ret_ok, vantorel_post_set_len(&small, 32768));
	EXPECT_EQ(post_in_memory, small->type);
	EXPECT_EQ(0u, small->tmp_file.len);
	EXPECT_EQ(-1, small->tmp_file_fd);

	ASSERT_EQ(ret_ok, vantorel_post_set_len(&large, 32769));
	EXPECT_EQ(post_in_tmp_file, large->type);
	EXPECT_GE(large->tmp_file_fd, 0);
	std::string name = str(large->tmp_file);
#ifdef _WIN32
	/* The platform layer names the file, in the temporary directory:
	 * the template's /tmp need not exist on Windows. */
	char  dir[MAX_PATH + 1];
	DWORD dir_len = GetTempPathA(sizeof(dir), dir);
	ASSERT_GT(dir_len, 0u);
	EXPECT_EQ(0u, name.rfind(std::string(dir, dir_len), 0)) << name;
#else
	EXPECT_EQ(0u, name.rfind("/tmp/vantorel_post_", 0)) << name;
	EXPECT_EQ(std::string(VANTOREL_POST_TMP_TEMPLATE).size(), name.size());
	EXPECT_NE(VANTOREL_POST_TMP_TEMPLATE, name) << "the X's become a unique suffix";
#endif

	cint_t len = 0;
	EXPECT_EQ(ret_ok, vantorel_post_get_len(&large, &len));
	EXPECT_EQ(32769, len);
}

/* ------------------------------------------------------------ pumping */

/* A receiver that takes everything: one step per 8192-byte chunk. */
TEST(PostPump, FileBodyMovesInChunks)
{
	std::string body = body_of(40000);
	Post        post;
	ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, 40000));
	ASSERT_EQ(ret_ok, vantorel_post_append(&post, body.data(), body.size()));
	ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));

	Pipe pipe;
	ASSERT_GE(pipe.wr, 0);
	const std::vector<cint_t> steps = {8192, 8192, 8192, 8192, 7232};
	std::string               out;
	for (size_t i = 0; i < steps.size(); i++) {
		cint_t before = post->walk_offset;
		ret_t  ret    = vantorel_post_walk_to_fd(&post, pipe.wr, NULL, NULL);
		EXPECT_EQ(i + 1 < steps.size() ? ret_eagain : ret_ok, ret) << "step " << i;
		EXPECT_EQ(steps[i], post->walk_offset - before) << "step " << i;
		EXPECT_LE(post->info.len, cuint_t(VANTOREL_POST_FILE_CHUNK));
		out += read_exactly(pipe.rd, size_t(post->walk_offset - before));
	}
	EXPECT_TRUE(out == body);
	EXPECT_EQ(ret_ok, vantorel_post_walk_to_fd(&post, pipe.wr, NULL, NULL)) << "nothing left";
}

/* ---------------------------------------- bodies longer than declared */

struct OverflowCase {
	cint_t size;
	size_t extra;
	size_t piece;
};

void PrintTo(const OverflowCase &c, std::ostream *out)
{
	*out << c.size << " bytes and " << c.extra << " more, in pieces of " << c.piece;
}

class PostOverflow : public ::testing::TestWithParam<OverflowCase> {};

/* Bytes beyond the declared length belong to the next request: they are
 * neither stored nor handed out. */
TEST_P(PostOverflow, ExtraBytesAreRefused)
{
	const OverflowCase &c    = GetParam();
	std::string         sent = body_of(size_t(c.size) + c.extra);
	std::string         body = sent.substr(0, size_t(c.size));
	Post                post;
	ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, c.size));

	append_in_pieces(&post, sent, {c.piece});
	EXPECT_EQ(c.size, post->received);
	EXPECT_TRUE(vantorel_post_got_all(&post));
	if (post->type == post_in_memory)
		EXPECT_EQ(cuint_t(c.size), post->info.len);
	else
		EXPECT_EQ(off_t(c.size), file_size(post->tmp_file.buf));

	/* The socket path: more read into `info` than the body needs. */
	size_t before = post->info.len;
	ASSERT_EQ(ret_ok, vantorel_buffer_add(&post->info, "NEXT REQUEST", 12));
	EXPECT_EQ(ret_ok, vantorel_post_commit_buf(&post, 12));
	EXPECT_EQ(c.size, post->received);
	EXPECT_EQ(before, post->info.len);

	ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));
	EXPECT_TRUE(walk_read_all(&post, 10000) == body);
	EXPECT_EQ(ret_ok, vantorel_post_walk_finished(&post));
	ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));
	EXPECT_TRUE(pump_all(&post) == body);
}

INSTANTIATE_TEST_SUITE_P(Stores, PostOverflow, ::testing::Values(
	OverflowCase{0,     5,     5},
	OverflowCase{100,   1,     101},
	OverflowCase{100,   900,   7},
	OverflowCase{32768, 100,   32868},
	OverflowCase{40000, 1,     40001},
	OverflowCase{40000, 20000, 8191}));

/* An incomplete body is never reported as walked, whatever the store. */
TEST(PostWalk, IncompleteBodyIsNotFinished)
{
	for (cint_t size : {1000, 40000}) {
		SCOPED_TRACE(size);
		std::string half = body_of(size_t(size) / 2);
		Post        post;
		ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, size));
		ASSERT_EQ(ret_ok, vantorel_post_append(&post, half.data(), half.size()));
		EXPECT_FALSE(vantorel_post_got_all(&post));
		ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));

		Buffer out;
		for (int i = 0; i < 10; i++)
			EXPECT_EQ(ret_eagain, vantorel_post_walk_read(&post, &out, 65536));
		EXPECT_TRUE(str(out.b) == half);
		EXPECT_EQ(ret_eagain, vantorel_post_walk_finished(&post));
	}
}

/* A body of unknown length (chunked) is declared with its largest size,
 * filled, and then ended: it is complete at what arrived and reads back
 * exactly that, from memory and from the file alike. */
TEST(PostEndLen, BodyOfUnknownLengthEndsWhereItStopped)
{
	for (cint_t declared : {30000, 2000000}) {
		SCOPED_TRACE(declared);
		std::string body = body_of(12345);
		Post        post;
		ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, declared));
		ASSERT_EQ(ret_ok, vantorel_post_append(&post, body.data(), body.size()));
		EXPECT_FALSE(vantorel_post_got_all(&post));

		ASSERT_EQ(ret_ok, vantorel_post_end_len(&post));
		EXPECT_TRUE(vantorel_post_got_all(&post));
		cint_t len = 0;
		ASSERT_EQ(ret_ok, vantorel_post_get_len(&post, &len));
		EXPECT_EQ(len, cint_t(body.size()));

		/* Nothing more is taken once it ended. */
		ASSERT_EQ(ret_ok, vantorel_post_append(&post, "xyz", 3));
		ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));
		Buffer out;
		ret_t  ret = ret_eagain;
		for (int i = 0; i < 100 && ret == ret_eagain; i++)
			ret = vantorel_post_walk_read(&post, &out, 65536);
		EXPECT_EQ(ret, ret_ok);
		EXPECT_TRUE(str(out.b) == body);
	}
	Post undefined;
	EXPECT_EQ(ret_error, vantorel_post_end_len(&undefined));
}

/* A consumer that starts walking before the body is complete, then comes
 * back once it is, gets the body whole: the early walk must not move the
 * place where the arriving bytes are stored. */
TEST(PostWalk, WalkStartedBeforeTheBodyIsCompleteLosesNothing)
{
	for (cint_t size : {1000, 40000}) {
		SCOPED_TRACE(size);
		std::string body  = body_of(size_t(size));
		size_t      first = size_t(size) * 3 / 5;
		Post        post;
		ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, size));
		ASSERT_EQ(ret_ok, vantorel_post_append(&post, body.data(), first));

		ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));
		Buffer early;
		EXPECT_EQ(ret_eagain, vantorel_post_walk_read(&post, &early, 300));
		EXPECT_EQ(300u, early.b.len);
		std::string handed_out = str(early.b);
		{
			Pipe   pipe;
			cint_t before = post->walk_offset;
			EXPECT_EQ(ret_eagain, vantorel_post_walk_to_fd(&post, pipe.wr, NULL, NULL));
			handed_out += read_exactly(pipe.rd, size_t(post->walk_offset - before));
		}
		EXPECT_LE(handed_out.size(), first);
		EXPECT_TRUE(body.compare(0, handed_out.size(), handed_out) == 0) << "an early walk hands out the body's start";

		ASSERT_EQ(ret_ok, vantorel_post_append(&post, body.data() + first, body.size() - first));
		EXPECT_TRUE(vantorel_post_got_all(&post));
		if (post->type == post_in_tmp_file) {
			EXPECT_EQ(off_t(size), file_size(post->tmp_file.buf));
		}

		ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));
		EXPECT_TRUE(walk_read_all(&post, 4000) == body) << "read after the early walk differs";
		ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));
		EXPECT_TRUE(pump_all(&post) == body) << "pump after the early walk differs";
	}
}

/* A file that lost bytes after they were committed fails the walk. */
TEST(PostWalk, TruncatedFileIsAnError)
{
	std::string body = body_of(40000);
	Post        post;
	ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, 40000));
	ASSERT_EQ(ret_ok, vantorel_post_append(&post, body.data(), body.size()));
	ASSERT_EQ(0, ftruncate(post->tmp_file_fd, 10000));
	ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));

	Buffer out;
	ret_t  ret = ret_eagain;
	for (int i = 0; ret == ret_eagain && i < 10; i++)
		ret = vantorel_post_walk_read(&post, &out, 8192);
	EXPECT_EQ(ret_error, ret);
	EXPECT_EQ(ret_eagain, vantorel_post_walk_finished(&post));
}

/* ------------------------------------------------------------ failures */

/* A file that refuses writes is reported, not answered with ret_ok. */
TEST(PostFailure, WriteFailureIsReported)
{
	std::string body = body_of(1000);
	Post        post;
	ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, 40000));

	/* Put a read-only descriptor of the same file in the store's place. */
	int ro = open(post->tmp_file.buf, O_RDONLY);
	ASSERT_GE(ro, 0);
	ASSERT_GE(dup2(ro, post->tmp_file_fd), 0);
	close(ro);

	EXPECT_EQ(ret_error, vantorel_post_append(&post, body.data(), body.size()));
	EXPECT_EQ(0, post->received);
	ASSERT_EQ(ret_ok, vantorel_buffer_add(&post->info, "x", 1));
	EXPECT_EQ(ret_error, vantorel_post_commit_buf(&post, 1));
	EXPECT_EQ(0, post->received);
}

TEST(PostFailure, UndefinedStoreRefusesEverything)
{
	Post post;
	Pipe pipe;
	Buffer out;
	EXPECT_EQ(ret_error, vantorel_post_append(&post, "abc", 3));
	EXPECT_EQ(0u, post->info.len);
	EXPECT_EQ(ret_error, vantorel_post_walk_finished(&post));

	testing::internal::CaptureStderr();
	EXPECT_EQ(ret_error, vantorel_post_walk_read(&post, &out, 10));
	EXPECT_EQ(ret_error, vantorel_post_walk_to_fd(&post, pipe.wr, NULL, NULL));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(std::string::npos, err.find("this should not happen")) << err;

	EXPECT_EQ(ret_ok, vantorel_post_set_len(&post, 10));
	EXPECT_EQ(ret_error, vantorel_post_walk_to_fd(&post, -1, NULL, NULL));
}

TEST(PostFailure, BadLengthsAreRefused)
{
	Post post;
	testing::internal::CaptureStderr();
	EXPECT_EQ(ret_error, vantorel_post_set_len(&post, -1));
	EXPECT_EQ(post_undefined, post->type);

	ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, 40000));
	std::string first = str(post->tmp_file);
	EXPECT_EQ(ret_error, vantorel_post_set_len(&post, 50000)) << "a second declaration";
	EXPECT_EQ(40000, post->size);
	EXPECT_TRUE(str(post->tmp_file) == first);

	EXPECT_EQ(ret_error, vantorel_post_commit_buf(&post, 1)) << "more than `info` holds";
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(std::string::npos, err.find("assertion `len >= 0' failed")) << err;
}

/* ------------------------------------------------------ temporary file */

TEST(PostTmpFile, PrivateUniqueAndRemovedOnRelease)
{
	Post a, b;
	ASSERT_EQ(ret_ok, vantorel_post_set_len(&a, 40000));
	ASSERT_EQ(ret_ok, vantorel_post_set_len(&b, 40000));
	std::string name_a = str(a->tmp_file), name_b = str(b->tmp_file);
	EXPECT_NE(name_a, name_b);

	struct stat st;
	ASSERT_EQ(0, stat(name_a.c_str(), &st));
	EXPECT_TRUE(S_ISREG(st.st_mode));
#ifndef _WIN32
	EXPECT_EQ(0600, int(st.st_mode & 07777));
#endif

	ASSERT_EQ(ret_ok, vantorel_post_mrproper(&a));
	EXPECT_NE(0, stat(name_a.c_str(), &st));
	EXPECT_EQ(ENOENT, errno);
	EXPECT_EQ(-1, a->tmp_file_fd);
	EXPECT_EQ(nullptr, a->info.buf);
	EXPECT_EQ(nullptr, a->tmp_file.buf);
	EXPECT_EQ(0, stat(name_b.c_str(), &st)) << "the other store keeps its file";
}

/* A file that is already gone is reported and the release goes on. */
TEST(PostTmpFile, MissingFileIsReportedOnRelease)
{
	Post post;
	ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, 40000));
	std::string name = str(post->tmp_file);
	close(post->tmp_file_fd); /* an open file cannot be removed everywhere */
	post->tmp_file_fd = -1;
	ASSERT_EQ(0, unlink(name.c_str()));

	testing::internal::CaptureStderr();
	EXPECT_EQ(ret_ok, vantorel_post_mrproper(&post));
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(std::string::npos, err.find("Couldn't remove temporal post file '" + name + "'")) << err;
	/* The report says why, in the system's words. */
	EXPECT_NE(std::string::npos, err.find(strerror(ENOENT))) << err;
	EXPECT_EQ(std::string::npos, err.find("${errno}")) << err;
	EXPECT_EQ(-1, post->tmp_file_fd);
	EXPECT_EQ(nullptr, post->tmp_file.buf);
}

} // namespace
