/* Head parser against the system's http_parser library.
 *
 * Both sides parse the same mix of heads from memory: a browser GET with
 * cookies, a short command-line GET, a form POST that announces a body and
 * a response head.  Each side finds the end of the head and records where
 * every header name and value lies, without copying: ours into its header
 * record, http_parser through callbacks that store the spans in a fixed
 * array.  The program prints both rates in heads per second and the ratio
 * ours/theirs. */
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <http_parser.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/header.h"

namespace {

// The text is NUL-terminated and both sides take its length with strlen, so a sample cannot hold a
// NUL byte. The type picks the parser mode on both sides.
struct sample_head {
	const char            *text;
	vantorel_header_type_t type;
};

// A head added here has to end with its blank line and hold at most 64 header lines, or
// their_side::parse returns -1 and main stops before measuring. The bodies announced by the POST
// and the response are not part of the text.
const sample_head sample_heads[] = {
	{"GET /articles/2026/12/parsing-http-heads.html?ref=front&utm_source=feed HTTP/1.1\r\n"
	 "Host: www.example.org\r\n"
	 "Connection: keep-alive\r\n"
	 "Cache-Control: max-age=0\r\n"
	 "Upgrade-Insecure-Requests: 1\r\n"
	 "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36\r\n"
	 "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
	 "Sec-Fetch-Site: same-origin\r\n"
	 "Sec-Fetch-Mode: navigate\r\n"
	 "Sec-Fetch-User: ?1\r\n"
	 "Sec-Fetch-Dest: document\r\n"
	 "Referer: https://www.example.org/articles/\r\n"
	 "Accept-Encoding: gzip, deflate, br\r\n"
	 "Accept-Language: en-GB,en-US;q=0.9,en;q=0.8,de;q=0.7\r\n"
	 "Cookie: session=4f9a0c2d8e7b6a5f4e3d2c1b0a998877; theme=dark; consent=analytics%3Dno%26ads%3Dno; _ga=GA1.2.1234567890.1700000000\r\n"
	 "If-None-Match: \"5f3e-62a1b2c3d4e5f\"\r\n"
	 "\r\n",
	 header_type_request},
	{"GET /download/release-2.4.tar.gz HTTP/1.1\r\n"
	 "Host: files.example.net\r\n"
	 "User-Agent: fetch/8.5.0\r\n"
	 "Accept: */*\r\n"
	 "\r\n",
	 header_type_request},
	{"POST /api/v1/comments HTTP/1.1\r\n"
	 "Host: www.example.org\r\n"
	 "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\r\n"
	 "Accept: application/json\r\n"
	 "Accept-Language: en-US,en;q=0.5\r\n"
	 "Accept-Encoding: gzip, deflate, br\r\n"
	 "Content-Type: application/x-www-form-urlencoded; charset=UTF-8\r\n"
	 "Content-Length: 342\r\n"
	 "Origin: https://www.example.org\r\n"
	 "Connection: keep-alive\r\n"
	 "Cookie: session=4f9a0c2d8e7b6a5f4e3d2c1b0a998877\r\n"
	 "\r\n",
	 header_type_request},
	{"HTTP/1.1 200 OK\r\n"
	 "Date: Mon, 21 Dec 2026 09:30:00 GMT\r\n"
	 "Server: vantorel\r\n"
	 "Content-Type: text/html; charset=utf-8\r\n"
	 "Content-Length: 18734\r\n"
	 "Last-Modified: Sun, 20 Dec 2026 18:02:11 GMT\r\n"
	 "ETag: \"5f3e-62a1b2c3d4e5f\"\r\n"
	 "Cache-Control: public, max-age=600\r\n"
	 "Vary: Accept-Encoding\r\n"
	 "Connection: keep-alive\r\n"
	 "\r\n",
	 header_type_response},
};

constexpr size_t sample_count = sizeof sample_heads / sizeof sample_heads[0];

/* ------------------------------------------------------------ ours */

struct our_head {
	vantorel_buffer_t input;
	vantorel_header_t header;
};

// Holds one filled input and one header record per sample, set up before the timed loop so that
// only cleaning, parsing and counting are measured.
struct our_side {
	our_head heads[sample_count];

	our_side()
	{
		for (size_t i = 0; i < sample_count; i++) {
			vantorel_buffer_init(&heads[i].input);
			vantorel_buffer_add(&heads[i].input, sample_heads[i].text, strlen(sample_heads[i].text));
			// The type is given once. parse() cleans the record but does not set the type again,
			// so it has to last through every clean.
			vantorel_header_init(&heads[i].header, sample_heads[i].type);
		}
	}
	~our_side()
	{
		for (our_head &h : heads) {
			vantorel_header_mrproper(&h.header);
			vantorel_buffer_mrproper(&h.input);
		}
	}

	/* Headers recorded, slots and list together. */
	int parse(our_head &h)
	{
		vantorel_http_t error;
		// The same record is parsed into on each round, so what the previous round stored has to
		// go first. This cost is part of our rate, as http_parser_init is part of theirs.
		vantorel_header_clean(&h.header);
		if (vantorel_header_parse(&h.header, &h.input, &error) != ret_ok)
			return -1;
		// Known headers sit in fixed slots, the others in a list, and the sum is what http_parser
		// counts as fields. For the short GET with Host, User-Agent and Accept both must come to
		// 3.
		int n = h.header.unknowns_len;
		// Offset 0 can mark an empty slot because the head's first line starts there, never a
		// header.
		for (const vantorel_header_entry_t &slot : h.header.header)
			n += slot.info_off != 0;
		return n;
	}
};

/* ------------------------------------------------------------ theirs */

struct span {
	// Points into the sample text, which is static and outlives the record. The span is not
	// NUL-terminated, so it is meaningless without its length.
	const char *at;
	size_t      len;
};

struct header_span {
	span name;
	span value;
};

/* What the callbacks record for one head: the target and every header. */
struct their_record {
	span        url;
	header_span headers[64];
	int         count;
	bool        complete;
};

// A response head has no target, so this is not called for it and url keeps the span of an earlier
// request; parse() does not reset it.
int on_url(http_parser *p, const char *at, size_t len)
{
	static_cast<their_record *>(p->data)->url = {at, len};
	return 0;
}

// Opens a new entry per call. That is right only because parse() hands over the whole head at
// once: with input in pieces, http_parser may report one name in several calls, and each would
// count as a header.
int on_header_field(http_parser *p, const char *at, size_t len)
{
	their_record *r = static_cast<their_record *>(p->data);
	// A non-zero return makes http_parser stop with an error, so a 65th header turns into -1 from
	// parse() instead of a write past the array.
	if (r->count == 64)
		return 1;
	r->headers[r->count].name  = {at, len};
	// The array is reused from head to head, so the old value is wiped until on_header_value fills
	// it in.
	r->headers[r->count].value = {nullptr, 0};
	r->count++;
	return 0;
}

int on_header_value(http_parser *p, const char *at, size_t len)
{
	their_record *r = static_cast<their_record *>(p->data);
	// http_parser reports a name before its value, so count is at least 1 here.
	r->headers[r->count - 1].value = {at, len};
	return 0;
}

int on_headers_complete(http_parser *p)
{
	static_cast<their_record *>(p->data)->complete = true;
	return 0;
}

// One parser and one record serve all heads in turn. The lengths are measured ahead to keep strlen
// out of the timed loop; our side has them in its buffers.
struct their_side {
	http_parser_settings settings;
	http_parser          parser;
	their_record         record;
	size_t               lengths[sample_count];

	their_side()
	{
		http_parser_settings_init(&settings);
		settings.on_url              = on_url;
		settings.on_header_field     = on_header_field;
		settings.on_header_value     = on_header_value;
		settings.on_headers_complete = on_headers_complete;
		for (size_t i = 0; i < sample_count; i++)
			lengths[i] = strlen(sample_heads[i].text);
	}

	int parse(size_t i)
	{
		// Needed for each head: after the POST the parser still waits for 342 body bytes and would
		// take the next head for them.
		http_parser_init(&parser, sample_heads[i].type == header_type_response ? HTTP_RESPONSE : HTTP_REQUEST);
		parser.data     = &record;
		record.count    = 0;
		record.complete = false;
		size_t used = http_parser_execute(&parser, &settings, sample_heads[i].text, lengths[i]);
		// A head cut short can be consumed whole without an error, which is why complete is tested
		// besides the byte count and the error code.
		if (used != lengths[i] || HTTP_PARSER_ERRNO(&parser) != HPE_OK || !record.complete)
			return -1;
		return record.count;
	}
};

/* ------------------------------------------------------------ benchmarks */

void BM_vantorel_header(benchmark::State &state)
{
	our_side ours;
	for (auto _ : state) {
		for (our_head &h : ours.heads) {
			int n = ours.parse(h);
			benchmark::DoNotOptimize(n);
		}
	}
	// One iteration parses all four heads, so 1000 iterations count as 4000 items and
	// items_per_second reads as heads per second.
	state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(sample_count));
}

void BM_http_parser(benchmark::State &state)
{
	their_side theirs;
	for (auto _ : state) {
		for (size_t i = 0; i < sample_count; i++) {
			int n = theirs.parse(i);
			benchmark::DoNotOptimize(n);
			// Nothing reads the stored spans, so the record is passed on to keep the work of
			// storing them from being optimized away.
			benchmark::DoNotOptimize(theirs.record);
		}
	}
	state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(sample_count));
}

// The median needs the repetitions, and the closing line in main says "median of 3", so the two
// have to change together.
BENCHMARK(BM_vantorel_header)->MinTime(0.4)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_http_parser)->MinTime(0.4)->Repetitions(3)->ReportAggregatesOnly(true);

/* Keeps the median rate of each benchmark for the closing ratio. */
class rate_reporter : public benchmark::ConsoleReporter {
public:
	/* Colours only on a terminal: a log or a pipe gets plain text. */
	rate_reporter() : ConsoleReporter(isatty(fileno(stdout)) ? OO_ColorTabular : OO_Tabular) {}

	// Keyed by the bare function name, without the suffixes that settings such as MinTime add to
	// the printed name, so main can look it up by that name.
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
		// The base class does the printing; without this call the table would stay empty.
		ConsoleReporter::ReportRuns(runs);
	}
};

/* Both sides must agree on every head before their speeds mean anything. */
bool sides_agree()
{
	our_side   ours;
	their_side theirs;
	for (size_t i = 0; i < sample_count; i++) {
		int a = ours.parse(ours.heads[i]);
		int b = theirs.parse(i);
		// The test for a negative count is needed because two failures, -1 and -1, would pass as
		// agreement. Only the counts are compared, not the spans.
		if (a < 0 || a != b) {
			fprintf(stderr, "head %zu: ours found %d headers, http_parser %d\n", i, a, b);
			return false;
		}
	}
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	if (!sides_agree())
		return 1;

	// Takes the flags it knows out of argv, so what is left afterwards is unrecognized.
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;

	rate_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	// operator[] yields 0 for a name without a median, which the test below catches before the
	// division.
	double ours   = reporter.median_rate["BM_vantorel_header"];
	double theirs = reporter.median_rate["BM_http_parser"];
	if (ours <= 0 || theirs <= 0)
		return 0;  /* a filter left one side out */

	printf("\nhead parser, median of 3: vantorel %.0f heads/s, http_parser %.0f heads/s, ratio ours/theirs %.2f\n",
	       ours, theirs, ours / theirs);
	return 0;
}
