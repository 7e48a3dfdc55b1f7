/* Small helpers shared by the test suites. */
#ifndef VANTOREL_TESTS_SUPPORT_H
#define VANTOREL_TESTS_SUPPORT_H

#include <string>
#include "base/buffer.h"

namespace vantorel_test {

/* The content of a buffer as a string (empty for a buffer without storage). */
inline std::string str(const vantorel_buffer_t &b)
{
	return b.buf ? std::string(b.buf, b.len) : std::string();
}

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
