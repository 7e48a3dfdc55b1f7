/*
 * Turns times, bytes and files into values that tests can compare, and manages a scratch
 * directory. TempDir creates the directory in its constructor, write puts files into it, and the
 * destructor removes the whole tree.
 */
#include "tests/support/support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef VANTOREL_TEST_HAVE_LIBCRYPTO
# include <openssl/evp.h>
#endif

namespace fs = std::filesystem;

namespace vantorel_test {

struct tm utc_time(time_t t)
{
	struct tm tm{};
#ifdef _WIN32
	gmtime_s(&tm, &t);
#else
	gmtime_r(&t, &tm);
#endif
	return tm;
}

struct tm local_time(time_t t)
{
	struct tm tm{};
#ifdef _WIN32
	localtime_s(&tm, &t);
#else
	localtime_r(&t, &tm);
#endif
	return tm;
}

std::string to_hex(const unsigned char *p, size_t n)
{
	static const char digits[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		// High four bits first: 0x3f gives '3', then 'f'.
		s += digits[p[i] >> 4];
		s += digits[p[i] & 15];
	}
	return s;
}

#ifdef VANTOREL_TEST_HAVE_LIBCRYPTO
std::string sha256_hex(const std::string &data)
{
	unsigned char md[EVP_MAX_MD_SIZE];
	unsigned int  len = 0;
	EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
	return to_hex(md, len);
}
#endif

std::string read_file(const std::string &path)
{
	// Binary mode keeps line ends as they are stored, on Windows too.
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

TempDir::TempDir()
{
	std::random_device rd;
	std::mt19937_64 gen(rd());
	fs::path base = fs::temp_directory_path();
	for (int attempt = 0; attempt < 100; attempt++) {
		fs::path p = base / ("vantorel-test-" + std::to_string(gen() % 100000000ULL));
		std::error_code ec;
		// False for a name that already exists, so a directory is never shared; the next attempt
		// draws another number.
		if (fs::create_directory(p, ec)) {
			path_ = p.generic_string();
			return;
		}
	}
	throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir()
{
	std::error_code ec;
	// The error_code form keeps a failed removal from throwing out of the destructor.
	fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
	std::string full = path_ + "/" + name;
	// The stream closes on return, so the content is written out before the caller uses the path.
	std::ofstream out(full, std::ios::binary);
	out << content;
	return full;
}

} // namespace vantorel_test
