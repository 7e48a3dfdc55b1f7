/* Look-ups of a hot file: the I/O cache (status and copy of an entry
 * that stays in the cache) against what a handler does without it, a
 * stat + open + mmap + munmap + close of the same file.  Both read the
 * first and the last byte of the view.  Prints both rates and the ratio. */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "base/bogotime.h"
#include "base/iocache.h"

namespace {

// Set by make_hot_file before the benchmarks run. Both of them open the file by this path, and
// remove_hot_file derives the directory from it.
std::string hot_file;

/* An 8 KiB page, the size of a typical small static file. */
bool make_hot_file()
{
	// mkdtemp writes the final name over the X's, so this has to be a writable array, not a
	// pointer to a literal.
	char dir_template[] = "/tmp/vantorel-bench-XXXXXX";
	if (mkdtemp(dir_template) == NULL)
		return false;
	hot_file = std::string(dir_template) + "/index.html";
	FILE *f = fopen(hot_file.c_str(), "wb");
	if (f == NULL)
		return false;
	std::vector<char> page(8192, 'x');
	fwrite(page.data(), 1, page.size(), f);
	fclose(f);
	return true;
}

void remove_hot_file()
{
	// Cuts at the last slash, leaving the directory that mkdtemp made. The file is unlinked first
	// because rmdir removes only empty directories.
	std::string dir = hot_file.substr(0, hot_file.rfind('/'));
	unlink(hot_file.c_str());
	rmdir(dir.c_str());
}

void BM_iocache_hot_entry(benchmark::State &state)
{
	vantorel_bogotime_init();
	vantorel_iocache_t *io = NULL;
	// The cache is created anew for each run of this function, so the first look-up has to bring
	// the file in and its cost falls into the timed loop.
	vantorel_iocache_new(&io);
	vantorel_buffer_t path = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&path, hot_file.data(), hot_file.size());
	const auto wanted = vantorel_iocache_info_t(iocache_stat | iocache_mmap);

	for (auto _ : state) {
		vantorel_iocache_entry_t *entry = NULL;
		if (vantorel_iocache_autoget(io, &path, wanted, &entry) != ret_ok) {
			state.SkipWithError("I/O cache look-up failed");
			// Leaves the loop rather than the function, so the path and the cache are still
			// released below.
			break;
		}
		const char *view = static_cast<const char *>(entry->mmaped);
		// For the 8192-byte file this reads bytes 0 and 8191, the same as the other benchmark
		// does. An empty file would make the index wrap.
		benchmark::DoNotOptimize(view[0] + view[entry->mmaped_len - 1] + entry->state.st_size);
		// Each successful look-up is paired with one unref; otherwise the entry would gain a
		// reference per iteration.
		vantorel_iocache_entry_unref(&entry);
	}
	state.SetItemsProcessed(int64_t(state.iterations()));
	vantorel_buffer_mrproper(&path);
	vantorel_iocache_free(io);
}

void BM_stat_open_mmap(benchmark::State &state)
{
	for (auto _ : state) {
		struct stat st;
		// The size has to be known before the mapping, since mmap takes it as its length.
		if (stat(hot_file.c_str(), &st) != 0) {
			state.SkipWithError("stat failed");
			break;
		}
		int fd = open(hot_file.c_str(), O_RDONLY | O_CLOEXEC);
		void *view = mmap(NULL, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
		// A failed open needs no test before mmap: descriptor -1 makes mmap fail too, and both
		// cases end here.
		if (fd < 0 || view == MAP_FAILED) {
			state.SkipWithError("open or mmap failed");
			break;
		}
		const char *bytes = static_cast<const char *>(view);
		benchmark::DoNotOptimize(bytes[0] + bytes[st.st_size - 1] + st.st_size);
		munmap(view, size_t(st.st_size));
		close(fd);
	}
	state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_iocache_hot_entry)->MinTime(0.4)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_stat_open_mmap)->MinTime(0.4)->Repetitions(3)->ReportAggregatesOnly(true);

class rate_reporter : public benchmark::ConsoleReporter {
public:
	// Filled from the median aggregates alone; the key is the plain function name that main asks
	// for.
	std::map<std::string, double> median_rate;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &run : runs) {
			if (run.aggregate_name != "median")
				continue;
			auto it = run.counters.find("items_per_second");
			if (it != run.counters.end())
				median_rate[run.run_name.function_name] = it->second.value;
		}
		ConsoleReporter::ReportRuns(runs);
	}
};

} // namespace

int main(int argc, char **argv)
{
	if (!make_hot_file()) {
		perror("bench_iocache: cannot create the test file");
		return 1;
	}
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	rate_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();
	// Comes after the runs, because the plain variant opens the file by its path in every
	// iteration.
	remove_hot_file();

	double cached = reporter.median_rate["BM_iocache_hot_entry"];
	double plain  = reporter.median_rate["BM_stat_open_mmap"];
	// A benchmark left out by a filter has no median and reads as 0, so no ratio is printed and
	// nothing is divided by zero.
	if (cached <= 0 || plain <= 0)
		return 0;
	printf("\nhot file, median of 3: I/O cache %.0f look-ups/s, stat+open+mmap+munmap+close %.0f/s, "
	       "ratio cache/plain %.1f\n", cached, plain, cached / plain);
	return 0;
}
