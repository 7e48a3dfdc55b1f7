/* Runs a fuzz target over the files of its corpus once, without fuzzing:
 * the seeds and every input that once found a fault are checked on each
 * test run, by the ordinary compilers and under the sanitizers. */
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool replay_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		fprintf(stderr, "cannot read %s\n", path.c_str());
		return false;
	}
	std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	/* A copy of exactly the input's size, so that the sanitizers see any
	 * read beyond its end. */
	std::vector<uint8_t> data(bytes.begin(), bytes.end());
	/* Like the fuzzer, an empty input comes with a valid pointer. */
	data.reserve(1);
	LLVMFuzzerTestOneInput(data.data(), data.size());
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	int replayed = 0;
	for (int i = 1; i < argc; i++) {
		std::string path = argv[i];
		DIR *dir = opendir(path.c_str());
		if (dir == nullptr) {
			if (!replay_file(path))
				return 1;
			replayed++;
			continue;
		}
		std::vector<std::string> names;
		while (struct dirent *entry = readdir(dir))
			if (entry->d_name[0] != '.')
				names.push_back(entry->d_name);
		closedir(dir);
		for (const std::string &name : names) {
			if (!replay_file(path + "/" + name))
				return 1;
			replayed++;
		}
	}
	if (replayed == 0) {
		fprintf(stderr, "no input to replay\n");
		return 1;
	}
	printf("%d inputs replayed\n", replayed);
	return 0;
}
