/* Helpers of the vantorel-fetch tests: the tool run as a process, its
 * exit statuses, and peers of the host started on first use. */
#ifndef VANTOREL_TESTS_CLIENT_FETCH_TEST_H
#define VANTOREL_TESTS_CLIENT_FETCH_TEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/support.h"

namespace vantorel_test {

/* Exit statuses, as --help documents them. */
enum { ok = 0, usage = 1, bad_url = 2, no_connect = 3, timeout = 4, transfer = 5, http_error = 6, local = 7, tls = 8 };

inline std::string noise(size_t size)
{
	std::string s(size, '\0');
	uint64_t x = 0x9e3779b97f4a7c15ull;
	for (size_t i = 0; i < size; i++) {
		x = x * 6364136223846793005ull + 1442695040888963407ull;
		s[i] = char(x >> 56);
	}
	return s;
}

inline tool_result fetch(std::vector<std::string> args, int limit = 30)
{
	args.insert(args.begin(), fetch_program());
	tool_result r = run_tool(args, limit);
#ifdef _WIN32
	/* Standard error is a text stream on Windows: its line ends are CRLF
	 * there.  (A CR of the tool's own would still show as one.) */
	std::string err;
	for (size_t i = 0; i < r.err.size(); i++)
		if (!(r.err[i] == '\r' && i + 1 < r.err.size() && r.err[i + 1] == '\n'))
			err += r.err[i];
	r.err = err;
#endif
	return r;
}

/* A fixture made on first use: each test case runs in a process of its
 * own, and most need one peer, some none. */
template <typename T>
class Lazy {
public:
	explicit Lazy(std::function<T *()> make) : make_(std::move(make)) {}
	T &operator*() { return get(); }
	T *operator->() { return &get(); }
	void reset() { made_.reset(); }
private:
	T &get()
	{
		if (!made_)
			made_.reset(make_());
		return *made_;
	}
	std::function<T *()> make_;
	std::unique_ptr<T>   made_;
};

class Fetch : public testing::Test {
protected:
	static void TearDownTestSuite()
	{
		/* Peers first: the file server serves the directory. */
		proxy_.reset();
		custom_.reset();
		files_.reset();
		big_.reset();
		dir_.reset();
	}
	static inline Lazy<TempDir> dir_{[] {
		auto *dir = new TempDir();
		dir->write("hello.txt", "hello, world\n");
		dir->write("empty", "");
		return dir;
	}};
	static inline Lazy<std::string> big_{[] {
		/* Large enough for many reads; under Wine a quarter of it, which
		 * still takes seconds there. */
		auto *big = new std::string(noise(vantorel_test::bulk_transfers_are_slow() ? 16u << 20 : 64u << 20));
		std::ofstream(dir_->path() + "/big.bin", std::ios::binary).write(big->data(), std::streamsize(big->size()));
		return big;
	}};
	static inline Lazy<PythonPeer> files_{[] { return new PythonPeer({"static", dir_->path()}); }};
	static inline Lazy<PythonPeer> custom_{[] { return new PythonPeer({"custom"}); }};
	static inline Lazy<PythonPeer> proxy_{[] { return new PythonPeer({"proxy"}); }};
};

} // namespace vantorel_test

#endif
