/* Helpers of the buffer tests: a buffer released at scope end, and a
 * pipe. */
#ifndef VANTOREL_TESTS_BASE_BUFFER_TEST_H
#define VANTOREL_TESTS_BASE_BUFFER_TEST_H

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
# include <io.h>
#endif

#include "base/buffer.h"
#include "tests/support/support.h"

namespace vantorel_test {

/* A buffer released at scope end. */
struct Buffer {
	vantorel_buffer_t b = VANTOREL_BUF_INIT;
	Buffer() = default;
	explicit Buffer(const std::string &s) { EXPECT_EQ(vantorel_buffer_add(&b, s.data(), s.size()), ret_ok); }
	~Buffer() { vantorel_buffer_mrproper(&b); }
	Buffer(const Buffer &) = delete;
	Buffer &operator=(const Buffer &) = delete;
	vantorel_buffer_t *operator&() { return &b; }
	vantorel_buffer_t *operator->() { return &b; }
	std::string text() const { return str(b); }
	bool terminated() const { return b.buf != nullptr && b.len < b.size && b.buf[b.len] == '\0'; }
};

/* A pipe whose ends are closed at scope end, or before. */
struct Pipe {
	int fd[2] = {-1, -1};
	Pipe()
	{
#ifdef _WIN32
		EXPECT_EQ(_pipe(fd, 4096, _O_BINARY), 0);
#else
		EXPECT_EQ(pipe(fd), 0);
#endif
	}
	~Pipe() { close_read(); close_write(); }
	void close_read() { if (fd[0] >= 0) close(fd[0]); fd[0] = -1; }
	void close_write() { if (fd[1] >= 0) close(fd[1]); fd[1] = -1; }
};

} // namespace vantorel_test

#endif
