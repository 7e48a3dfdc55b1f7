/* A rule's regular-expression work per request: fetch the compiled
 * pattern from the table and match one request path, with the pattern
 * run as machine code against the interpreter.  Prints both rates and
 * the ratio. */
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/regex.h"
#include "base/regex_table.h"

namespace {

const char pattern[] = "^/(static|assets)/([a-z0-9_-]+/)*[a-z0-9_.-]+\\.(css|js|png|jpe?g|gif|svg|woff2?)$";
const char *paths[] = {
	"/static/css/site.min.css",
	"/assets/img/icons/logo-dark.svg",
	"/static/js/vendor/lib_2026.js",
	"/index.html",
	"/assets/fonts/body.woff2",
	"/static/../etc/passwd",
};

/* The table compiles with machine code; the interpreter side compiles the
 * same pattern without, and is fetched from a table of its own so both
 * pay the same look-up. */
void run(benchmark::State &state, bool jit)
{
	vantorel_regex_table_t *table = NULL;
	vantorel_regex_table_new(&table);
	vantorel_regex_t *interpreted = NULL;
	vantorel_regex_compile(pattern, VANTOREL_REGEX_NO_JIT, &interpreted, NULL, NULL);
	vantorel_regex_table_t *plain = NULL;
	vantorel_regex_table_new(&plain);
	vantorel_avl_add_ptr(&plain->cache, pattern, interpreted);

	std::vector<int> lengths;
	for (const char *p : paths)
		lengths.push_back(int(strlen(p)));

	size_t i = 0, matched = 0;
	int ovector[30];
	for (auto _ : state) {
		vantorel_regex_t *regex = NULL;
		if (vantorel_regex_table_get(jit ? table : plain, pattern, &regex) != ret_ok) {
			state.SkipWithError("table look-up failed");
			break;
		}
		size_t k = i++ % (sizeof(paths) / sizeof(paths[0]));
		matched += vantorel_regex_match(regex, paths[k], lengths[k], 0, ovector, 30) > 0;
	}
	benchmark::DoNotOptimize(matched);
	state.SetItemsProcessed(int64_t(state.iterations()));

	vantorel_regex_t *check = NULL;
	vantorel_regex_table_get(table, pattern, &check);
	if (jit && !vantorel_regex_is_jit(check))
		state.SetLabel("machine code not available: interpreter");
	vantorel_regex_table_free(table);
	vantorel_regex_table_free(plain);
}

void BM_regex_get_match_jit(benchmark::State &state) { run(state, true); }
void BM_regex_get_match_interpreter(benchmark::State &state) { run(state, false); }

BENCHMARK(BM_regex_get_match_jit)->MinTime(0.4)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_regex_get_match_interpreter)->MinTime(0.4)->Repetitions(3)->ReportAggregatesOnly(true);

class rate_reporter : public benchmark::ConsoleReporter {
public:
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
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	rate_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	double jit    = reporter.median_rate["BM_regex_get_match_jit"];
	double interp = reporter.median_rate["BM_regex_get_match_interpreter"];
	if (jit <= 0 || interp <= 0)
		return 0;
	printf("\nregex_table_get + one match, median of 3: machine code %.0f/s (%.1f ns), interpreter %.0f/s "
	       "(%.1f ns), ratio %.2f\n", jit, 1e9 / jit, interp, 1e9 / interp, jit / interp);
	return 0;
}
