/* Helpers of the request-body store tests: a store released at scope
 * end, bodies of every byte value, pipes, and ways to read a store back. */
#ifndef VANTOREL_TESTS_BASE_POST_TEST_H
#define VANTOREL_TESTS_BASE_POST_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
# include <io.h>
#endif

#include "base/post.h"
#include "tests/support/support.h"

namespace vantorel_test {

/* Every byte value, zeros included, in a pattern that does not repeat at
 * any of the sizes the store works with. */
inline std::string body_of(size_t n)
{
	std::string s(n, '\0');
	for (size_t i = 0; i < n; i++)
		s[i] = char((i * 131 + i / 251 + 7) & 0xff);
	return s;
}

/* A store released at scope end. */
struct Post {
	vantorel_post_t p;
	Post() { vantorel_post_init(&p); }
	~Post() { vantorel_post_mrproper(&p); }
	Post(const Post &) = delete;
	Post &operator=(const Post &) = delete;
	vantorel_post_t *operator&() { return &p; }
	vantorel_post_t *operator->() { return &p; }
};

/* A pipe with both ends closed at scope end. */
struct Pipe {
	int rd = -1, wr = -1;
	Pipe()
	{
		int fds[2];
#ifdef _WIN32
		int r = _pipe(fds, 1 << 17, _O_BINARY);
#else
		int r = pipe(fds);
#endif
		if (r == 0) {
			rd = fds[0];
			wr = fds[1];
		}
	}
	~Pipe()
	{
		if (rd >= 0) close(rd);
		if (wr >= 0) close(wr);
	}
	Pipe(const Pipe &) = delete;
	Pipe &operator=(const Pipe &) = delete;
};

inline std::string read_exactly(int fd, size_t n)
{
	std::string out(n, '\0');
	size_t got = 0;
	while (got < n) {
		auto r = read(fd, &out[got], static_cast<unsigned>(n - got));
		if (r <= 0)
			break;
		got += size_t(r);
	}
	out.resize(got);
	return out;
}

/* Appends `body` in pieces whose sizes cycle through `pieces`. */
inline void append_in_pieces(vantorel_post_t *post, const std::string &body, const std::vector<size_t> &pieces)
{
	size_t at = 0;
	for (size_t i = 0; at < body.size(); i++) {
		size_t n = std::min(pieces[i % pieces.size()], body.size() - at);
		ASSERT_EQ(ret_ok, vantorel_post_append(post, body.data() + at, n)) << "at " << at;
		at += n;
	}
}

/* Walks the store into a buffer, `max` bytes per call: every call but the
 * last answers ret_eagain, the last ret_ok. */
inline std::string walk_read_all(vantorel_post_t *post, cuint_t max)
{
	Buf out;
	size_t limit = size_t(post->size) / max + 4;
	for (size_t calls = 0; calls < limit; calls++) {
		ret_t ret = vantorel_post_walk_read(post, &out, max);
		if (ret == ret_ok)
			return str(out.b);
		EXPECT_EQ(ret_eagain, ret);
		if (ret != ret_eagain)
			break;
	}
	ADD_FAILURE() << "walk did not finish";
	return str(out.b);
}

/* Pumps the store into a pipe, reading back what each step wrote. */
inline std::string pump_all(vantorel_post_t *post)
{
	Pipe pipe;
	EXPECT_GE(pipe.wr, 0);
	std::string out;
	size_t limit = size_t(post->size) / VANTOREL_POST_FILE_CHUNK + 4;
	for (size_t steps = 0; steps < limit; steps++) {
		cint_t before = post->walk_offset;
		ret_t  ret    = vantorel_post_walk_to_fd(post, pipe.wr, NULL, NULL);
		out += read_exactly(pipe.rd, size_t(post->walk_offset - before));
		if (ret == ret_ok)
			return out;
		EXPECT_EQ(ret_eagain, ret);
		if (ret != ret_eagain)
			break;
	}
	ADD_FAILURE() << "pump did not finish";
	return out;
}

inline off_t file_size(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0 ? st.st_size : -1;
}

} // namespace vantorel_test

#endif
