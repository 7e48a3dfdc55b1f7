/* The request-body store pumping into pipes that take only part of a
 * write, which Linux can make by shrinking a pipe. */
#include "base/post.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "tests/base/post_test.h"
#include "tests/support/support.h"

using namespace vantorel_test;

namespace {

/* A buffer released at scope end. */
using Buffer = vantorel_test::Buf;

/* A non-blocking pipe shrunk to one page: a chunk only partly fits, the
 * next write fails with EAGAIN. */
struct SmallPipe : Pipe {
	size_t capacity = 0;
	SmallPipe()
	{
		fcntl(wr, F_SETPIPE_SZ, 4096);
		int cap  = fcntl(wr, F_GETPIPE_SZ);
		capacity = cap > 0 ? size_t(cap) : 0;
		fcntl(wr, F_SETFL, fcntl(wr, F_GETFL) | O_NONBLOCK);
		fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) | O_NONBLOCK);
	}
	std::string drain()
	{
		std::string out;
		char        chunk[4096];
		ssize_t     n;
		while ((n = read(rd, chunk, sizeof chunk)) > 0)
			out.append(chunk, size_t(n));
		return out;
	}
};

struct PartialCase {
	cint_t size;
	bool   names_wait;  /* a file store names the descriptor to wait on */
};

void PrintTo(const PartialCase &c, std::ostream *out)
{
	*out << c.size << " bytes";
}

class PostPartialWrite : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PostPartialWrite, ReceiverThatTakesLessLosesNothing)
{
	const PartialCase &c    = GetParam();
	std::string        body = body_of(size_t(c.size));
	Post               post;
	ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, c.size));
	ASSERT_EQ(ret_ok, vantorel_post_append(&post, body.data(), body.size()));
	ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));

	SmallPipe pipe;
	ASSERT_GT(pipe.capacity, 0u);
	ASSERT_LT(pipe.capacity, size_t(VANTOREL_POST_FILE_CHUNK));

	std::string out;
	int         partial_writes = 0, refusals = 0;
	ret_t       ret            = ret_eagain;
	for (int steps = 0; ret == ret_eagain && steps < 10000; steps++) {
		int    wait_fd = -7, wait_mode = -7;
		cint_t before  = post->walk_offset;
		ret = vantorel_post_walk_to_fd(&post, pipe.wr, &wait_fd, &wait_mode);
		cint_t moved = post->walk_offset - before;

		if (moved == 0) {
			ASSERT_EQ(ret_eagain, ret);
			refusals++;
			if (c.names_wait) {
				EXPECT_EQ(pipe.wr, wait_fd);
				EXPECT_EQ(1, wait_mode);
			} else {
				EXPECT_EQ(-7, wait_fd);
				EXPECT_EQ(-7, wait_mode);
			}
			out += pipe.drain();
		} else if (post->type == post_in_tmp_file ? post->info.len > 0 : post->walk_offset < c.size) {
			partial_writes++; /* part of what was offered stayed behind */
		}
	}
	ASSERT_EQ(ret_ok, ret);
	out += pipe.drain();

	EXPECT_GT(partial_writes, 0);
	EXPECT_GT(refusals, 0);
	EXPECT_EQ(body.size(), out.size());
	EXPECT_TRUE(out == body) << "contents differ";
}

INSTANTIATE_TEST_SUITE_P(Stores, PostPartialWrite, ::testing::Values(
	PartialCase{30000, false},
	PartialCase{70001, true}));

/* A rewind in the middle of a pump forgets what was staged for the
 * interrupted walk: the next walk starts with the first byte. */
TEST(PostRewind, DropsBytesStagedByTheInterruptedWalk)
{
	std::string body = body_of(50000);
	Post        post;
	ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, 50000));
	ASSERT_EQ(ret_ok, vantorel_post_append(&post, body.data(), body.size()));
	ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));

	{
		SmallPipe pipe;
		ASSERT_EQ(ret_eagain, vantorel_post_walk_to_fd(&post, pipe.wr, NULL, NULL));
		ASSERT_EQ(ret_eagain, vantorel_post_walk_to_fd(&post, pipe.wr, NULL, NULL));
		ASSERT_GT(post->info.len, 0u) << "part of the chunk is still staged";
	}

	ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));
	EXPECT_EQ(0, post->walk_offset);
	EXPECT_TRUE(pump_all(&post) == body);
}

/* Reading into a buffer after a pump was interrupted hands out the staged
 * bytes first, so the two walks never disagree about the position. */
TEST(PostRewind, ReadAfterInterruptedPumpKeepsTheOrder)
{
	std::string body = body_of(45000);
	Post        post;
	ASSERT_EQ(ret_ok, vantorel_post_set_len(&post, 45000));
	ASSERT_EQ(ret_ok, vantorel_post_append(&post, body.data(), body.size()));
	ASSERT_EQ(ret_ok, vantorel_post_walk_reset(&post));

	std::string out;
	{
		SmallPipe pipe;
		ASSERT_EQ(ret_eagain, vantorel_post_walk_to_fd(&post, pipe.wr, NULL, NULL));
		ASSERT_GT(post->info.len, 0u) << "part of the chunk is still staged";
		out = pipe.drain();
	}
	/* Bytes read from the socket after the body belong to the next
	 * request; they must not push the staged ones into the file. */
	cuint_t staged = post->info.len;
	ASSERT_EQ(ret_ok, vantorel_buffer_add(&post->info, "NEXT REQUEST", 12));
	EXPECT_EQ(ret_ok, vantorel_post_commit_buf(&post, 12));
	EXPECT_EQ(45000, post->received);
	EXPECT_EQ(staged, post->info.len);
	EXPECT_EQ(off_t(45000), file_size(post->tmp_file.buf));

	Buffer rest;
	ret_t  ret = ret_eagain;
	for (int i = 0; ret == ret_eagain && i < 100; i++)
		ret = vantorel_post_walk_read(&post, &rest, 5000);
	EXPECT_EQ(ret_ok, ret);
	EXPECT_TRUE(out + str(rest.b) == body);
}

} // namespace
