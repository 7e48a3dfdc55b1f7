/* Small helpers shared by the test suites. */
#ifndef VANTOREL_TESTS_SUPPORT_H
#define VANTOREL_TESTS_SUPPORT_H

#include <cstddef>
#include <ctime>
#include <string>
#include "base/buffer.h"

namespace vantorel_test {

/* The content of a buffer as a string (empty for a buffer without storage). */
inline std::string str(const vantorel_buffer_t &b)
{
	return b.buf ? std::string(b.buf, b.len) : std::string();
}

/* A buffer that releases its storage at scope end. */
struct Buf {
	vantorel_buffer_t b = VANTOREL_BUF_INIT;
	Buf() = default;
	explicit Buf(const std::string &text) { vantorel_buffer_add(&b, text.data(), text.size()); }
	~Buf() { vantorel_buffer_mrproper(&b); }
	Buf(const Buf &) = delete;
	Buf &operator=(const Buf &) = delete;
	vantorel_buffer_t *operator&() { return &b; }
	std::string s() const { return str(b); }
};

/* The broken-down time of `t` in UTC and in the local zone, through the
 * C library's thread-safe conversions on either platform. */
struct tm utc_time(time_t t);
struct tm local_time(time_t t);

/* Lower-case hexadecimal of `n` bytes. */
std::string to_hex(const unsigned char *p, size_t n);

#ifdef VANTOREL_TEST_HAVE_LIBCRYPTO
/* The SHA-256 of `data` in hexadecimal, from the system's crypto library. */
std::string sha256_hex(const std::string &data);
#endif

/* Whether `fd` names an open descriptor of this process. */
bool descriptor_is_open(int fd);

/* The whole content of the file at `path`; empty when it cannot be read. */
std::string read_file(const std::string &path);

/* A fresh directory for one test, removed with its content at scope end. */
class TempDir {
public:
	TempDir();
	~TempDir();
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
	const std::string &path() const { return path_; }
	/* Write `content` to path()/name and answer the full path. */
	std::string write(const std::string &name, const std::string &content) const;
private:
	std::string path_;
};

} // namespace vantorel_test

#endif
