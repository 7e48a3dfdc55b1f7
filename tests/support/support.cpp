#include "tests/support/support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace fs = std::filesystem;

namespace vantorel_test {

TempDir::TempDir()
{
	std::random_device rd;
	std::mt19937_64 gen(rd());
	fs::path base = fs::temp_directory_path();
	for (int attempt = 0; attempt < 100; attempt++) {
		fs::path p = base / ("vantorel-test-" + std::to_string(gen() % 100000000ULL));
		std::error_code ec;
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
	fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &content) const
{
	std::string full = path_ + "/" + name;
	std::ofstream out(full, std::ios::binary);
	out << content;
	return full;
}

} // namespace vantorel_test
