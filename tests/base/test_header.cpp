/* Head parser: end of head, request and status lines, header lines, the
 * refusals HTTP/1.1 asks of a server, and hostile input. */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/header.h"
#include "tests/support/support.h"

using vantorel_test::str;
using namespace std::string_literals;

namespace {

// Replaces the buffer's content and passes the size along, so zero bytes inside the text reach the
// parser. The function has to return void because a failing ASSERT returns from it; that return
// does not stop the caller.
void set_text(vantorel_buffer_t *buf, const std::string &text)
{
	vantorel_buffer_clean(buf);
	ASSERT_EQ(vantorel_buffer_add(buf, text.data(), text.size()), ret_ok);
}

/* One header record over one input buffer, as a connection holds them. */
class Head : public ::testing::Test {
protected:
	vantorel_buffer_t  input = VANTOREL_BUF_INIT;
	vantorel_header_t *hdr   = nullptr;
	vantorel_http_t    error = http_unset;

	void SetUp() override { ASSERT_EQ(vantorel_header_new(&hdr, header_type_request), ret_ok); }
	void TearDown() override
	{
		vantorel_header_free(hdr);
		vantorel_buffer_mrproper(&input);
	}

	// Parses in one step, with no search for the end of the head before it: cleaning sets the
	// recorded head length to 0, and the parser then finds the end itself. The type is set on each
	// call because cleaning leaves the old one in place, so a reply parsed earlier in a test would
	// otherwise decide how the next text is read.
	ret_t parse(const std::string &text, vantorel_header_type_t type = header_type_request)
	{
		vantorel_header_clean(hdr);
		hdr->type = type;
		set_text(&input, text);
		error = http_unset;
		return vantorel_header_parse(hdr, &input, &error);
	}

	/* Parse a request line followed by a minimal header. */
	ret_t parse_line(const std::string &line)
	{
		return parse(line + "\r\nHost: h\r\n\r\n");
	}

	// Unlike parse(), this does not clean the record, so a test with several cases cleans between
	// them; otherwise the head length found for one text would still be there for the next. tail
	// is the count of newest bytes the caller says are unsearched.
	ret_t has_header(const std::string &text, cuint_t tail)
	{
		set_text(&input, text);
		return vantorel_header_has_header(hdr, &input, tail);
	}

	// Gives the value of a header that has its own slot. The marker "<absent>" keeps a missing
	// header apart from an empty string, and the string is built from pointer and length, so it
	// ends where the value ends and not at a zero byte.
	std::string known(vantorel_common_header_t h)
	{
		char *info = nullptr;
		cuint_t len = 0;
		if (vantorel_header_get_known(hdr, h, &info, &len) != ret_ok)
			return "<absent>";
		return std::string(info, len);
	}

	// Same as known(), but for the headers kept in the list of others, looked up by name. The
	// lookup matches prefixes, so a short name can answer with a longer header.
	std::string unknown(const std::string &name)
	{
		char *info = nullptr;
		cuint_t len = 0;
		if (vantorel_header_get_unknown(hdr, name.data(), cuint_t(name.size()), &info, &len) != ret_ok)
			return "<absent>";
		return std::string(info, len);
	}

	std::string with_args()
	{
		char *req = nullptr;
		cuint_t len = 0;
		if (vantorel_header_get_request_w_args(hdr, &req, &len) != ret_ok)
			return "<none>";
		return std::string(req, len);
	}

	using copy_fn = ret_t (*)(vantorel_header_t *, vantorel_buffer_t *);
	// Runs one of the copy functions into a fresh buffer and checks its result against expect. The
	// text is returned after a failure as well, which lets a test show that a refused copy added
	// nothing.
	std::string copied(copy_fn fn, ret_t expect = ret_ok)
	{
		vantorel_buffer_t out = VANTOREL_BUF_INIT;
		EXPECT_EQ(fn(hdr, &out), expect);
		std::string s = str(out);
		vantorel_buffer_mrproper(&out);
		return s;
	}

	std::vector<std::pair<std::string, std::string>> unknowns_seen()
	{
		std::vector<std::pair<std::string, std::string>> seen;
		// The lambda captures nothing, since only then does it convert to a plain function
		// pointer; the vector travels through the data argument instead. Name and value are copied
		// into strings at once, so the result does not depend on the buffers handed to the
		// callback.
		auto collect = [](vantorel_buffer_t *name, vantorel_buffer_t *value, void *data) -> ret_t {
			auto *v = static_cast<std::vector<std::pair<std::string, std::string>> *>(data);
			v->emplace_back(str(*name), str(*value));
			return ret_ok;
		};
		EXPECT_EQ(vantorel_header_foreach_unknown(hdr, collect, &seen), ret_ok);
		return seen;
	}
};

/* ------------------------------------------------------------ end of head */

TEST_F(Head, EndIsWhicheverTerminatorComesFirst)
{
	/* A pipelined second request must never be folded into the first. */
	struct { std::string text; cuint_t len; } cases[] = {
		{"GET /a HTTP/1.1\nHost: a\n\nGET /b HTTP/1.1\r\nHost: b\r\n\r\n",   25},
		{"GET /a HTTP/1.1\r\nHost: a\r\n\r\nGET /b HTTP/1.1\nHost: b\n\n",   28},
		{"GET /a HTTP/1.0\n\n",                                                17},
		{"GET /a HTTP/1.0\r\n\n",                                              18},
		{"GET /a HTTP/1.0\r\n\r\nbody\r\n\r\n",                                19},
		/* LF CR LF is an empty line too, whatever ended the line before. */
		{"GET /a HTTP/1.1\r\nHost: x\n\r\nGET /b HTTP/1.1\r\nConnection: close\r\n\r\n", 27},
		{"GET /a HTTP/1.0\n\r\n",                                              18},
	};
	// The tail covers the whole text, so each search starts at the first byte. In the first case
	// the line, the Host line and the blank line take 16 + 8 + 1 = 25 bytes; a search that tried
	// CR LF CR LF before LF LF would run on to the end of the second request.
	for (const auto &c : cases) {
		vantorel_header_clean(hdr);
		ASSERT_EQ(has_header(c.text, cuint_t(c.text.size())), ret_ok) << c.text;
		EXPECT_EQ(hdr->input_header_len, c.len) << c.text;
	}

	/* The parse of the first request sees only its own head. */
	ASSERT_EQ(parse("GET /a HTTP/1.1\nHost: a\n\nGET /b HTTP/1.1\r\nHost: b\r\n\r\n"), ret_ok);
	EXPECT_EQ(with_args(), "/a");
	EXPECT_EQ(known(header_host), "a");
	EXPECT_EQ(hdr->unknowns_len, 0);
	cuint_t len = 0;
	// The length was found by the parse itself here, as parse() makes no separate search, and it
	// must agree with the 25 of the first case above.
	EXPECT_EQ(vantorel_header_get_length(hdr, &len), ret_ok);
	EXPECT_EQ(len, 25u);
}

TEST_F(Head, CompletenessIsFoundByteByByteWithASmallTail)
{
	/* Each call searches only the newest bytes; the head must be found
	 * exactly when its last byte arrives, for both terminators. */
	for (std::string text : {"GET / HTTP/1.1\r\nHost: x\r\nAccept: */*\r\n\r\n"s,
	                         "GET / HTTP/1.1\nHost: x\nAccept: */*\n\n"s}) {
		vantorel_header_clean(hdr);
		vantorel_buffer_clean(&input);
		for (size_t i = 0; i < text.size(); i++) {
			ASSERT_EQ(vantorel_buffer_add(&input, &text[i], 1), ret_ok);
			// With a tail of 1 the newest byte alone counts as unsearched, yet a terminator is up
			// to four bytes long. The search therefore has to step back over bytes already seen,
			// or it would miss the end in this loop.
			ret_t ret = vantorel_header_has_header(hdr, &input, 1);
			if (i + 1 < text.size()) {
				ASSERT_EQ(ret, ret_not_found) << i;
			} else {
				ASSERT_EQ(ret, ret_ok);
				EXPECT_EQ(hdr->input_header_len, text.size());
			}
		}
		// No clean in between: the parse carries on from the head length that the last search
		// stored in the record, as a connection does after its reads.
		ASSERT_EQ(vantorel_header_parse(hdr, &input, &error), ret_ok);
		EXPECT_EQ(known(header_accept), "*/*");
	}
}

TEST_F(Head, LeadingBlankLinesAreToleratedUpToEight)
{
	ASSERT_EQ(parse("\r\n\r\nGET /x HTTP/1.1\r\nHost: a\r\n\r\n"), ret_ok);
	EXPECT_EQ(with_args(), "/x");
	// The blank lines are removed from the buffer itself and not merely skipped, so offsets count
	// from the method.
	EXPECT_EQ(str(input).substr(0, 3), "GET");

	// The limit counts bytes, not lines: four CR LF pairs are eight bytes and pass. One more CR
	// makes nine and is refused below, as are nine bare line feeds, although those are nine lines
	// and the pairs were four.
	EXPECT_EQ(has_header("\r\n\r\n\r\n\r\nGET / HTTP/1.1\r\n\r\n", 100), ret_ok);
	EXPECT_EQ(str(input), "GET / HTTP/1.1\r\n\r\n");

	vantorel_header_clean(hdr);
	EXPECT_EQ(has_header("\r\n\r\n\r\n\r\n\rGET / HTTP/1.1\r\n\r\n", 100), ret_error);

	// googletest allows one capture of stderr at a time, so each capture is fetched before the
	// next one starts.
	testing::internal::CaptureStderr();
	EXPECT_EQ(parse("\n\n\n\n\n\n\n\n\nGET / HTTP/1.1\r\n\r\n"), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(error, http_bad_request);
	EXPECT_NE(err.find(": ERROR: Too many initial CRLF:\n===\n"), std::string::npos) << err;
}

TEST_F(Head, OnlyLineBreaksOrCarriageReturnsAreIncompleteThenRefused)
{
	struct { std::string text; ret_t ret; } cases[] = {
		{"\r\n\r\n\r\n\r\n",            ret_not_found},
		{"\n\n\n\n\n\n\n\n",            ret_not_found},
		{"\r\r\r\r\r\r\r\r",            ret_not_found},
		{"\r\r\r\r\r\r\r\r\r",          ret_error},
		{std::string(5000, '\r'),       ret_error},
		{"GET /",                       ret_not_found},
		{"GET / HTTP/1.1\r\n\r",        ret_not_found},
		{"GET / HTTP/1.1\n\r",          ret_not_found},
		{"",                            ret_not_found},
	};
	for (const auto &c : cases) {
		vantorel_header_clean(hdr);
		// Up to eight line-break bytes may still be followed by a request, so the answer is to
		// wait; the ninth settles it. A head ending in LF CR is also incomplete, since the next
		// byte can be the LF that closes the blank line.
		EXPECT_EQ(has_header(c.text, cuint_t(c.text.size())), c.ret) << c.text.size();
		// The length has to stay 0 on both results, because the parser takes another value as the
		// end of a head already found.
		EXPECT_EQ(hdr->input_header_len, 0u);
	}
}

TEST_F(Head, ResponseHeadEndsAtItsBlankLineAndKeepsTheFirstLineBreak)
{
	hdr->type = header_type_response;
	// The four bytes of the tail are exactly "body", so the terminator lies wholly before them, at
	// bytes 21 to 24 of 29. Finding it needs a step back of four bytes.
	EXPECT_EQ(has_header("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody", 4), ret_ok);
	// The status line takes 17 bytes and "A: b" with its line break 6, which makes 23; the two
	// bytes of the blank line are left out. A request head counts them.
	EXPECT_EQ(hdr->input_header_len, 23u);

	/* Bare line feeds end a reply head too; the head keeps the first. */
	vantorel_header_clean(hdr);
	// The count is 16 + 5 = 21, one less than the 22 a request would give. That also shows that
	// cleaning kept the response type set above.
	EXPECT_EQ(has_header("HTTP/1.1 200 OK\nA: b\n\nbody", 100), ret_ok);
	EXPECT_EQ(hdr->input_header_len, 21u);

	/* Header-only heads still end at CRLF CRLF alone. */
	vantorel_header_clean(hdr);
	hdr->type = header_type_basic;
	EXPECT_EQ(has_header("A: b\n\nbody", 100), ret_not_found);

	hdr->type = static_cast<vantorel_header_type_t>(3);  /* past the last type */
	testing::internal::CaptureStderr();
	EXPECT_EQ(has_header("HTTP/1.1 200 OK\r\n\r\n", 100), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("this should not happen"), std::string::npos);
}

TEST_F(Head, ParseReportsShortAndUnterminatedInput)
{
	testing::internal::CaptureStderr();
	// Three bytes are too few to be looked at as a head, so this is reported as an empty header.
	// The next text is long enough but has no blank line, and takes the other path, whose message
	// quotes the input.
	EXPECT_EQ(parse("GET"), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(error, http_bad_request);
	EXPECT_NE(err.find(": ERROR: Calling vantorel_header_parse() with an empty header\n"), std::string::npos) << err;

	testing::internal::CaptureStderr();
	EXPECT_EQ(parse("GET / HTTP/1.1\r\nHost: a\r\n"), ret_error);
	err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(error, http_bad_request);
	EXPECT_NE(err.find(": ERROR: EOH not found:\n===\nGET / HTTP/1.1\r\nHost: a\r\n===\n"), std::string::npos) << err;

	/* A head length that no longer fits the buffer is refused, not read. */
	set_text(&input, "GET / HTTP/1.1\r\n\r\n");
	vantorel_header_clean(hdr);
	// The buffer holds 18 bytes. A length set beforehand makes the parser skip its own search, so
	// it must check the value against the buffer before it reads up to it.
	hdr->input_header_len = 4000;
	EXPECT_EQ(vantorel_header_parse(hdr, &input, &error), ret_error);
}

/* ------------------------------------------------------------ request line */

TEST_F(Head, RequestLinesThatParse)
{
	struct {
		std::string line;
		vantorel_http_method_t method;
		vantorel_http_version_t version;
		std::string path, with_args, query;
	} cases[] = {
		{"GET /index.html HTTP/1.1",            http_get,         http_version_11, "/index.html", "/index.html",   "<none>"},
		{"POST /form?a=1&b=2 HTTP/1.0",         http_post,        http_version_10, "/form",       "/form?a=1&b=2", "a=1&b=2"},
		{"GET /? HTTP/1.1",                     http_get,         http_version_11, "/",           "/?",            "<none>"},
		{"GET /a?b?c HTTP/1.1",                 http_get,         http_version_11, "/a",          "/a?b?c",        "b?c"},
		{"OPTIONS * HTTP/1.1",                  http_options,     http_version_11, "*",           "*",             "<none>"},
		{"UNSUBSCRIBE /x HTTP/1.1",             http_unsubscribe, http_version_11, "/x",          "/x",            "<none>"},
		{"PROPPATCH /p HTTP/1.1",               http_proppatch,   http_version_11, "/p",          "/p",            "<none>"},
		{"PUT /p HTTP/1.1",                     http_put,         http_version_11, "/p",          "/p",            "<none>"},
		{"GET \t  /spaced \t HTTP/1.0",         http_get,         http_version_10, "/spaced",     "/spaced",       "<none>"},
		{"GET /\xc3\xa9t\xc3\xa9 HTTP/1.1",     http_get,         http_version_11, "/\xc3\xa9t\xc3\xa9", "/\xc3\xa9t\xc3\xa9", "<none>"},
		{"GET http://example.org/x?y HTTP/1.1", http_get,         http_version_11, "/x",          "/x?y",          "y"},
		{"GET http://h:8080/ HTTP/1.1",         http_get,         http_version_11, "/",           "/",             "<none>"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		ASSERT_EQ(parse_line(c.line), ret_ok);
		EXPECT_EQ(hdr->method, c.method);
		EXPECT_EQ(hdr->version, c.version);
		EXPECT_EQ(copied(vantorel_header_copy_request), c.path);
		EXPECT_EQ(with_args(), c.with_args);
		vantorel_buffer_t q = VANTOREL_BUF_INIT;
		ret_t ret = vantorel_header_copy_query_string(hdr, &q);
		// The query starts after the first question mark, so "/a?b?c" gives "b?c". A question mark
		// with nothing behind it gives ret_not_found, the same as no query, although the target
		// with arguments still shows "/?".
		EXPECT_EQ(ret == ret_ok ? str(q) : "<none>", c.query);
		if (ret != ret_ok) {
			EXPECT_EQ(ret, ret_not_found);
		}
		vantorel_buffer_mrproper(&q);
	}
}

TEST_F(Head, AbsoluteTargetGivesTheHostAndAPathOnly)
{
	ASSERT_EQ(parse("GET http://example.org/x?y HTTP/1.1\r\nHost: other\r\n\r\n"), ret_ok);
	// The target fills the Host slot first, so the Host line that follows finds it taken and goes
	// to the other headers, the way a repeated Cookie does.
	EXPECT_EQ(known(header_host), "example.org");
	EXPECT_EQ(with_args(), "/x?y");
	EXPECT_EQ(copied(vantorel_header_copy_request_w_args), "/x?y");
	EXPECT_EQ(copied(vantorel_header_copy_version), "HTTP/1.1");
	/* The Host line yields to the target and is kept with the others. */
	EXPECT_EQ(unknown("Host"), "other");

	// The host of the target does not count as a Host line: one line beside it is accepted, but
	// two are still refused, even though neither would fill the slot.
	EXPECT_EQ(parse("GET http://example.org/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"), ret_error);
	EXPECT_EQ(error, http_bad_request);
}

TEST_F(Head, CopiesDecodePercentEscapes)
{
	ASSERT_EQ(parse_line("GET /a%20b?c%20d HTTP/1.1"), ret_ok);
	EXPECT_EQ(copied(vantorel_header_copy_request), "/a b");
	// The copy of the whole target decodes the query as well, while the copy of the query alone,
	// further down, leaves "c%20d" escaped. A caller that splits arguments needs the escaped form,
	// since a decoded "&" could not be told from a separator.
	EXPECT_EQ(copied(vantorel_header_copy_request_w_args), "/a b?c d");
	EXPECT_EQ(copied(vantorel_header_copy_method), "GET");
	EXPECT_EQ(copied(vantorel_header_copy_version), "HTTP/1.1");

	/* Copies append to what the destination holds. */
	vantorel_buffer_t out = VANTOREL_BUF_INIT;
	ASSERT_EQ(vantorel_buffer_add(&out, "x=", 2), ret_ok);
	EXPECT_EQ(vantorel_header_copy_query_string(hdr, &out), ret_ok);
	EXPECT_EQ(str(out), "x=c%20d");
	vantorel_buffer_mrproper(&out);
}

TEST_F(Head, RequestLinesThatAreRefused)
{
	struct { std::string line; vantorel_http_t status; } cases[] = {
		{"get / HTTP/1.1",                  http_not_implemented},
		{"GET\t/ HTTP/1.1",                 http_not_implemented},
		{"BREW /pot HTTP/1.1",              http_not_implemented},
		{"GETS / HTTP/1.1",                 http_not_implemented},
		{"\x80\xff\xfe\x01 / HTTP/1.1",     http_not_implemented},
		{"GET /",                           http_bad_request},
		{"GET /  ",                         http_bad_request},
		{"GET / HTTP/1.1\r",                http_bad_request},
		{"GET / HTTP/2.0",                  http_version_not_supported},
		{"GET / HTTP/0.9",                  http_version_not_supported},
		{"GET / HTTP/1.1 ",                 http_bad_request},
		{"GET / HTTP/1.x",                  http_bad_request},
		{"GET / HTTP/11",                   http_bad_request},
		{"GET / http/1.1",                  http_bad_request},
		{"GET / HTTP/1.1 extra",            http_bad_request},
		{"GET  ",                           http_bad_request},
		{"GET ",                            http_bad_request},
		{"GET /a\x01z HTTP/1.1",            http_bad_request},
		{"GET /a\x7fz HTTP/1.1",            http_bad_request},
		{"GET /a\0z HTTP/1.1"s,             http_bad_request},
		{"GET /a\rz HTTP/1.1",              http_bad_request},
		{"GET http://.example.org/ HTTP/1.1", http_bad_request},
		{"GET http:///x HTTP/1.1",          http_bad_request},
		{"GET http://example.org HTTP/1.1", http_bad_request},
		{"GET http:// HTTP/1.1",            http_bad_request},
		{"GET http://h?x/y HTTP/1.1",       http_bad_request},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(parse_line(c.line), ret_error);
		EXPECT_EQ(error, c.status);
	}

	/* An empty or line-feed-first head is a bad request too. */
	EXPECT_EQ(parse("\r\nX\r\n\r\n"), ret_error);
	EXPECT_EQ(error, http_bad_request);
}

/* ------------------------------------------------------------ header lines */

TEST_F(Head, KnownHeadersFillTheirSlotsInAnyLetterCase)
{
	struct { vantorel_common_header_t slot; const char *name; const char *value; } cases[] = {
		{header_accept,            "accept",            "text/html"},
		{header_accept_charset,    "ACCEPT-CHARSET",    "utf-8"},
		{header_accept_encoding,   "Accept-Encoding",   "gzip, br"},
		{header_accept_language,   "accept-Language",   "en-GB,en;q=0.9"},
		{header_authorization,     "Authorization",     "Basic dXNlcjpwYXNz"},
		{header_connection,        "connection",        "keep-alive"},
		{header_content_length,    "Content-length",    "0"},
		{header_cookie,            "Cookie",            "a=1; b=2"},
		{header_host,              "HOST",              "example.org:8080"},
		{header_if_modified_since, "If-Modified-Since", "Sat, 29 Oct 1994 19:43:31 GMT"},
		{header_if_none_match,     "If-None-Match",     "\"xyzzy\""},
		{header_if_range,          "If-Range",          "\"abc\""},
		{header_keepalive,         "Keep-Alive",        "300"},
		{header_location,          "Location",          "/elsewhere"},
		{header_range,             "range",             "bytes=0-99"},
		{header_referer,           "Referer",           "http://example.org/"},
		{header_upgrade,           "Upgrade",           "TLS/1.0"},
		{header_user_agent,        "User-Agent",        "test/1.0 (x)"},
	};
	// All the known headers go into one head, so a value put in the wrong slot shows up as a
	// mismatch in the loop below. The names vary in case to show that matching ignores it.
	std::string head = "GET / HTTP/1.1\r\n";
	for (const auto &c : cases)
		head += std::string(c.name) + ": " + c.value + "\r\n";
	head += "\r\n";

	ASSERT_EQ(parse(head), ret_ok);
	for (const auto &c : cases) {
		EXPECT_EQ(vantorel_header_has_known(hdr, c.slot), ret_ok) << c.name;
		EXPECT_EQ(known(c.slot), c.value) << c.name;
	}
	EXPECT_EQ(hdr->unknowns_len, 0);

	/* Names that only look like known ones are other headers. */
	ASSERT_EQ(parse("GET / HTTP/1.1\r\nHosts: a\r\nAccept-: b\r\nRang: c\r\n\r\n"), ret_ok);
	EXPECT_EQ(vantorel_header_has_known(hdr, header_host), ret_not_found);
	EXPECT_EQ(vantorel_header_has_known(hdr, header_accept), ret_not_found);
	EXPECT_EQ(vantorel_header_has_known(hdr, header_range), ret_not_found);
	EXPECT_EQ(hdr->unknowns_len, 3);

	vantorel_buffer_t out = VANTOREL_BUF_INIT;
	EXPECT_EQ(vantorel_header_copy_known(hdr, header_host, &out), ret_not_found);
	EXPECT_EQ(vantorel_header_copy_unknown(hdr, "Rang", 4, &out), ret_ok);
	EXPECT_EQ(str(out), "c");
	vantorel_buffer_mrproper(&out);
}

TEST_F(Head, ValuesAreTrimmedAndNamesKeptAsWritten)
{
	ASSERT_EQ(parse("GET / HTTP/1.1\r\n"
	                "X-Tight:value\r\n"
	                "X-Loose: \t   value \t \r\n"
	                "Accept:text/plain\r\n"
	                "\r\n"), ret_ok);
	// Blanks on both sides of a value are dropped, and none is required after the colon. Accept is
	// not in this list because it went to its own slot, which leaves two entries in the order of
	// their lines.
	auto seen = unknowns_seen();
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0], std::make_pair("X-Tight"s, "value"s));
	EXPECT_EQ(seen[1], std::make_pair("X-Loose"s, "value"s));
	EXPECT_EQ(known(header_accept), "text/plain");
}

TEST_F(Head, LinesWithoutValueAreIgnored)
{
	ASSERT_EQ(parse("GET / HTTP/1.1\r\n"
	                "Empty:\r\n"
	                "Blank:  \t \r\n"
	                "Accept:\r\n"
	                "X-Kept: yes\r\n"
	                "\r\n"), ret_ok);
	// An empty value leaves the slot unset, so code that finds a known header can count on at
	// least one byte. Host and the headers that frame the body are stricter: an empty one refuses
	// the whole request.
	EXPECT_EQ(vantorel_header_has_known(hdr, header_accept), ret_not_found);
	auto seen = unknowns_seen();
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0], std::make_pair("X-Kept"s, "yes"s));
}

TEST_F(Head, RepeatedHeadersFirstOneWinsTheSlot)
{
	ASSERT_EQ(parse("GET / HTTP/1.1\r\nCookie: a=1\r\nHost: h\r\ncookie: b=2\r\n\r\n"), ret_ok);
	EXPECT_EQ(known(header_cookie), "a=1");
	// The later line is not lost or joined to the first; it is kept among the other headers under
	// its own name, and is found although it was written in lower case.
	EXPECT_EQ(unknown("Cookie"), "b=2");
}

TEST_F(Head, HeadsThatHttp11RequiresAServerToRefuse)
{
	const char *cases[] = {
		"Host: a\r\nHost: a\r\n",
		"Host: a\r\nhost: b\r\n",
		"Host: a\r\nHOST:\r\n",
		"Content-Length: 5\r\nContent-Length: 5\r\n",
		"Content-Length: 5\r\ncontent-length: 6\r\n",
		"Content-Length:\r\nContent-Length: 6\r\n",
		"Host : a\r\n",
		"X-Custom\t: a\r\n",
		"Content-Length : 5\r\n",
		"Content-Length: 2147483648\r\n",
		"Content-Length: 99999999999999999999999999999999\r\n",
		"Content-Length: -99999999999\r\n",
	};
	for (const char *c : cases) {
		SCOPED_TRACE(c);
		// Each case brings its own line breaks and the last CR LF closes the head. Repeats are
		// refused even when the values agree, and an empty line counts as one of the two.
		// 2147483648 is one more than the largest length accepted for a request.
		EXPECT_EQ(parse("POST /upload HTTP/1.1\r\n"s + c + "\r\n"), ret_error);
		EXPECT_EQ(error, http_bad_request);
	}

	/* The largest length a body can have, and leading zeros, are fine. */
	ASSERT_EQ(parse("POST / HTTP/1.1\r\nContent-Length: 2147483647\r\n\r\n"), ret_ok);
	EXPECT_EQ(known(header_content_length), "2147483647");
	// The limit is on the value and not on the number of digits: the zeros do not count as
	// overflow, and the slot keeps them as written.
	ASSERT_EQ(parse("POST / HTTP/1.1\r\nContent-Length: 0000000000000000000000042\r\n\r\n"), ret_ok);
	EXPECT_EQ(known(header_content_length), "0000000000000000000000042");
}

TEST_F(Head, FoldedReplyValueKeepsItsLineBreak)
{
	ASSERT_EQ(parse("HTTP/1.1 200 OK\r\nX-Long: first\r\n  second\r\n\tthird\r\nAccept: a\r\n\r\n",
	                header_type_response), ret_ok);
	// The value is a span of the input, from its first byte to the last of the folded lines, so
	// the breaks and the blanks behind them are part of it. Code that prints or forwards it has to
	// expect line breaks inside. A request with such a line is refused.
	EXPECT_EQ(unknown("X-Long"), "first\r\n  second\r\n\tthird");
	EXPECT_EQ(known(header_accept), "a");

	/* Never in what frames the body. */
	EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n 2\r\n\r\n", header_type_response), ret_error);
	EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n\r\n", header_type_response), ret_error);
}

/* Each request head has one reading: the bytes a front end could read as
 * something else (another line break, another header, another request)
 * are refused. */
TEST_F(Head, RequestHeadsWithOneReadingOnly)
{
	struct { std::string fields; vantorel_http_t status; } refused[] = {
		{"X-A: a\rb\r\n",                     http_bad_request},  /* bare CR in a value */
		{"X-A: a\r\r\n",                      http_bad_request},
		{"\rX-A: a\r\n",                      http_bad_request},  /* bare CR starting a line */
		{"X-A: a\r\n\rX-B: b\r\n",             http_bad_request},
		{"X-A: a\0b\r\n"s,                    http_bad_request},  /* NUL */
		{"X\0A: a\r\n"s,                      http_bad_request},
		{"X-A: a\x07\r\n",                    http_bad_request},  /* other control bytes */
		{"X-A: \x7f\r\n",                     http_bad_request},
		{"X A: a\r\n",                         http_bad_request},  /* not a token */
		{"X\tA: a\r\n",                       http_bad_request},
		{"X-Invalid[]: a\r\n",                 http_bad_request},
		{"X\"A: a\r\n",                        http_bad_request},
		{": no name\r\n",                      http_bad_request},
		{"NoColonHere\r\n",                    http_bad_request},
		{"X-A: a\r\n folded\r\n",              http_bad_request},  /* obs-fold */
		{"Content-Length: 1\r\n\t2\r\n",        http_bad_request},
		{" X-A: a\r\n",                        http_bad_request},  /* blank before the first field */
		{"Content-Length:\r\n",                http_bad_request},  /* empty framing */
		{"Content-Length:  \t \r\n",           http_bad_request},
		{"Transfer-Encoding:\r\n",             http_bad_request},
		{"Host: a b\r\n",                      http_bad_request},  /* not a host */
		{"Host: a\x01\r\n",                   http_bad_request},
		{"Host: a/b\r\n",                      http_bad_request},
		{"Host: a@b\r\n",                      http_bad_request},
		{"Host:\r\n",                          http_bad_request},
	};
	for (const auto &c : refused) {
		SCOPED_TRACE(c.fields);
		// Cases with a zero byte carry the s suffix, since a plain literal would end there and
		// test something else. Putting the line break behind fields closes the head, so a refusal
		// comes from the bytes of the case and not from a missing end.
		EXPECT_EQ(parse("POST / HTTP/1.1\r\n" + c.fields + "\r\n"), ret_error);
		EXPECT_EQ(error, c.status);
	}

	/* Chunked framing on a 1.0 request: a 1.0 peer may read the body as
	 * the next request. */
	EXPECT_EQ(parse("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n"), ret_error);
	EXPECT_EQ(error, http_bad_request);
	// The same header on a 1.1 request passes, which shows that the version caused the refusal
	// above.
	EXPECT_EQ(parse("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), ret_ok);

	/* What stays fine: bare LF line ends, tabs and obs-text in values,
	 * every token byte in a name, a host with a port or an IP literal. */
	ASSERT_EQ(parse("GET / HTTP/1.1\nHost: [::1]:8080\nX-A:\tb\tc\xe9\n!#$%&'*+-.^_`|~09az: v\n\n"), ret_ok);
	EXPECT_EQ(known(header_host), "[::1]:8080");
	// The tab after the colon is trimmed as a leading blank; the one between b and c belongs to
	// the value and stays.
	EXPECT_EQ(unknown("X-A"), "b\tc\xe9");
	EXPECT_EQ(unknown("!#$%&'*+-.^_`|~09az"), "v");
}

TEST_F(Head, HigherMinorVersionsAreServedAsHttp11)
{
	for (const char *v : {"HTTP/1.2", "HTTP/1.9"}) {
		ASSERT_EQ(parse_line("GET / "s + v), ret_ok) << v;
		// The record keeps 1.1 and not the number sent, so later code has just two versions to
		// tell apart.
		EXPECT_EQ(hdr->version, http_version_11);
	}
}

TEST_F(Head, TooManyHeaderLinesAre431)
{
	std::string fields;
	for (int i = 0; i < 100; i++)
		fields += "X-" + std::to_string(i) + ": v\r\n";
	// Exactly 100 lines fit; the refusal below comes with the 101st and has a status of its own,
	// so a client can tell too many headers from a malformed head.
	ASSERT_EQ(parse("GET / HTTP/1.1\r\n" + fields + "\r\n"), ret_ok);
	EXPECT_EQ(hdr->unknowns_len, 100);
	EXPECT_EQ(parse("GET / HTTP/1.1\r\n" + fields + "X-Last: v\r\n\r\n"), ret_error);
	EXPECT_EQ(error, http_request_header_fields_too_large);
}

TEST_F(Head, OtherHeadersAreFoundByCaseInsensitivePrefix)
{
	ASSERT_EQ(parse("GET / HTTP/1.1\r\nAb: colon\r\nX-Custom-Thing: v\r\nX-Other: w\r\n\r\n"), ret_ok);
	// The name asked for may be shorter than the header's, and the first line that begins with it
	// wins: "X-" gives "v" from X-Custom-Thing, not "w" from X-Other. A name longer than the
	// header's does not match. Callers who need one exact header should ask for its full name.
	EXPECT_EQ(unknown("x-c"), "v");
	EXPECT_EQ(unknown("X-CUSTOM-THING"), "v");
	EXPECT_EQ(unknown("X-"), "v");
	EXPECT_EQ(unknown("X-Custom-Thing-More"), "<absent>");
	EXPECT_EQ(unknown("X-Nothing"), "<absent>");
	/* A name never matches across its colon into the value. */
	EXPECT_EQ(unknown("Ab:"), "<absent>");
	EXPECT_EQ(unknown("Ab: colon"), "<absent>");
}

TEST_F(Head, ManyOtherHeadersKeepTheirOrderAcrossReuse)
{
	/* A reply head has no limit on its lines, only the reader's on bytes. */
	std::string head = "HTTP/1.1 200 OK\r\n";
	// 300 lines is well past the 100 a request may have, and enough to make the array of other
	// headers grow.
	for (int i = 0; i < 300; i++)
		head += "X-H" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
	head += "\r\n";

	// The second round parses the same head into the used record. Entries must be written from the
	// start again; appending to the old ones would give 600.
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(parse(head, header_type_response), ret_ok);
		auto seen = unknowns_seen();
		ASSERT_EQ(seen.size(), 300u);
		for (int i = 0; i < 300; i++)
			ASSERT_EQ(seen[i], std::make_pair("X-H" + std::to_string(i), "v" + std::to_string(i)));
		EXPECT_EQ(unknown("X-H299"), "v299");
	}

	/* Cleaning keeps the room: a kept-alive connection's next head with
	 * fewer other headers reuses the same array. */
	const vantorel_header_unknown_entry_t *room = hdr->unknowns;
	ASSERT_EQ(parse("GET / HTTP/1.1\r\nX-A: 1\r\nX-B: 2\r\n\r\n"), ret_ok);
	EXPECT_EQ(hdr->unknowns, room);
	EXPECT_EQ(hdr->unknowns_len, 2);
	EXPECT_EQ(unknown("X-B"), "2");
	// Entries past the second may still hold spans from the earlier reply, and X-H10 at index 10
	// would match this prefix. The search has to stop at unknowns_len, not at the size of the
	// array.
	EXPECT_EQ(unknown("X-H1"), "<absent>");
}

TEST_F(Head, ParsingLeavesTheInputAsItWas)
{
	std::string text = "GET /a?b HTTP/1.1\r\nHost: h\r\nX: y\r\n\r\nGET /next HTTP/1.1\r\n\r\n";
	ASSERT_EQ(parse(text), ret_ok);
	// The next request stays behind the parsed head. Parsing consumes nothing, so whoever owns the
	// buffer has to remove the head, using the recorded length.
	EXPECT_EQ(str(input), text);
	EXPECT_EQ(parse("GET /a?b HTTP/9.9\r\nHost: h\r\n\r\n"), ret_error);
	// A refused head is left whole too, so it can still be quoted in an error message.
	EXPECT_EQ(str(input), "GET /a?b HTTP/9.9\r\nHost: h\r\n\r\n");
}

TEST_F(Head, CleanMakesTheRecordReadyForTheNextRequest)
{
	ASSERT_EQ(parse("POST /a?q HTTP/1.0\r\nHost: h\r\nX: y\r\n\r\n"), ret_ok);
	vantorel_header_clean(hdr);
	EXPECT_EQ(hdr->type, header_type_request);
	// Cleaning keeps the type and the link to the input buffer, and resets what the last head
	// filled in. The buffer has to outlive this link or be replaced by the next parse.
	EXPECT_EQ(hdr->input_buffer, &input);
	EXPECT_EQ(hdr->input_header_len, 0u);
	EXPECT_EQ(hdr->method, http_unknown);
	EXPECT_EQ(hdr->version, http_version_unknown);
	EXPECT_EQ(hdr->unknowns_len, 0);
	EXPECT_EQ(vantorel_header_has_known(hdr, header_host), ret_not_found);
	EXPECT_EQ(with_args(), "<none>");
	// After a clean the copies fail with ret_error and add nothing, which is a different answer
	// from the ret_not_found of a request without a query.
	EXPECT_EQ(copied(vantorel_header_copy_request, ret_error), "");
	EXPECT_EQ(copied(vantorel_header_copy_method, ret_error), "");
	EXPECT_EQ(copied(vantorel_header_copy_version, ret_error), "");

	ASSERT_EQ(parse("GET /b HTTP/1.1\r\nHost: other\r\n\r\n"), ret_ok);
	EXPECT_EQ(known(header_host), "other");
	EXPECT_EQ(unknown("X"), "<absent>");
}

/* ------------------------------------------------------------ responses */

TEST_F(Head, StatusLines)
{
	struct { std::string line; ret_t ret; vantorel_http_t status; vantorel_http_version_t version; } cases[] = {
		{"HTTP/1.1 404 Not Found",  ret_ok,    http_not_found,             http_version_11},
		{"HTTP/1.0 200 OK, thanks", ret_ok,    http_ok,                    http_version_10},
		{"HTTP/1.1 204 No Content", ret_ok,    http_no_content,            http_version_11},
		/* Codes nobody here knows still come through as their numbers. */
		{"HTTP/1.1 999 Whatever",   ret_ok,    static_cast<vantorel_http_t>(999), http_version_11},
		{"HTTP/1.1 599 Whatever",   ret_ok,    static_cast<vantorel_http_t>(599), http_version_11},
		/* An empty reason phrase is valid, with or without its blank. */
		{"HTTP/1.0 200",            ret_ok,    http_ok,                    http_version_10},
		{"HTTP/1.1 418 ",           ret_ok,    static_cast<vantorel_http_t>(418), http_version_11},
		{"HTTP/1.1 207 ",           ret_ok,    static_cast<vantorel_http_t>(207), http_version_11},
		{"HTTP/1.1 451",            ret_ok,    static_cast<vantorel_http_t>(451), http_version_11},
		{"HTTP/1.1 20",             ret_error, http_bad_request,           http_version_unknown},
		{"HTTP/1.1 2000 OK",        ret_error, http_bad_request,           http_version_unknown},
		{"HTTP/2.0 200 OK Fine",    ret_error, http_version_not_supported, http_version_unknown},
		{"HTTP/1.x 200 OK Fine",    ret_error, http_bad_request,           http_version_unknown},
		{"HTTP/1.1 2x0 Whatever",   ret_error, http_bad_request,           http_version_unknown},
		{"HTTP/1.1 \0\0\0 Whatever"s, ret_error, http_bad_request,         http_version_unknown},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		// The code must be exactly three digits, followed by a blank or the end of the line: 20
		// and 2000 are refused, 418 passes with or without a phrase.
		EXPECT_EQ(parse(c.line + "\r\nContent-Length: 5\r\n\r\nhello", header_type_response), c.ret);
		// A refused status line leaves the version unknown, even where "HTTP/1.1" was readable and
		// the code was at fault.
		EXPECT_EQ(hdr->version, c.version);
		if (c.ret == ret_ok) {
			EXPECT_EQ(hdr->response, c.status);
			EXPECT_EQ(known(header_content_length), "5");
			// The 21 is the line break after the status line, 2, plus the Content-Length line with
			// its own, 19. For "HTTP/1.0 200" that makes 12 + 21 = 33; the closing blank line and
			// "hello" are not counted.
			EXPECT_EQ(hdr->input_header_len, c.line.size() + 21);
		} else {
			EXPECT_EQ(error, c.status);
		}
	}
}

/* Servers that end lines with a bare LF: the head is read as a request
 * head with LF line ends is, and its blank line is one byte long. */
TEST_F(Head, ReplyHeadsWithBareLineFeeds)
{
	struct { std::string head; cuint_t len; } cases[] = {
		{"HTTP/1.1 200 OK\nContent-Length: 5\nX-A: b\n\nhello",       41},
		{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\nhello", 44},
		{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", 44},
	};
	// The lengths are 16 + 18 + 7 = 41 with bare line feeds and 17 + 19 + 8 = 44 with CR LF. The
	// second and third cases differ just in the blank line, which is not counted, so both give 44.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.head);
		ASSERT_EQ(parse(c.head, header_type_response), ret_ok);
		EXPECT_EQ(hdr->response, http_ok);
		EXPECT_EQ(known(header_content_length), "5");
		EXPECT_EQ(unknown("X-A"), "b");
		EXPECT_EQ(hdr->input_header_len, c.len);
	}
	vantorel_header_clean(hdr);
	// One line feed at the end of the data closes a line, not the head; a second one is needed
	// before the reply may be parsed.
	vantorel_test::Buf partial("HTTP/1.1 200 OK\nContent-Length: 5\n");
	EXPECT_EQ(vantorel_header_has_header(hdr, &partial, partial.b.len), ret_not_found);
}

/* A reply announces any length a 64-bit count holds; a request body stays
 * within what the body store keeps. */
TEST_F(Head, ReplyContentLengthIs64Bit)
{
	// 4294967306 is 2 to the 32nd plus 10, so a count cut to 32 bits would read it as 10 and pass
	// unnoticed. The last value is the largest a signed 64-bit integer holds, and one more is
	// refused below. Each of them is above the request limit of 2147483647.
	const char *fine[] = {"2147483648", "3000000000", "4294967306", "9223372036854775807"};
	for (const char *n : fine) {
		SCOPED_TRACE(n);
		ASSERT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length: "s + n + "\r\n\r\n", header_type_response), ret_ok);
		EXPECT_EQ(known(header_content_length), n);
		EXPECT_EQ(parse("POST / HTTP/1.1\r\nContent-Length: "s + n + "\r\n\r\n"), ret_error);
	}
	EXPECT_EQ(parse("HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", header_type_response),
	          ret_error);
}

TEST_F(Head, HeaderLinesOnly)
{
	// This type has no first line, so the parser reads the very first bytes as a header name.
	ASSERT_EQ(parse("Host: a\r\nX-Y: z\r\n\r\n", header_type_basic), ret_ok);
	EXPECT_EQ(known(header_host), "a");
	EXPECT_EQ(unknown("X-Y"), "z");
}

/* ------------------------------------------------------------ lines */

TEST(HeaderNextLine, EndsAtTheLineBreakAndFollowsFolds)
{
	// end is the offset of the line break, or -1 for a null result. A break followed by a space or
	// tab does not end the line: in the third case the search passes the break at 3 and stops at 3
	// + 2 + 4 = 9. Text that runs out before a final break gives null, also in the middle of a
	// fold.
	struct { const char *text; long end; } cases[] = {
		{"abc\r\ndef",           3},
		{"abc\ndef",             3},
		{"abc\r\n def\r\nX",     9},
		{"abc\n\tdef\nX",        8},
		{"\nabc",                0},
		{"\r\nabc",              0},
		{"abc",                 -1},
		{"abc\r\n ",            -1},
		{"",                    -1},
	};
	for (const auto &c : cases) {
		// The function takes a writable char pointer, so each literal is copied into a string
		// first.
		std::string text = c.text;
		char *end = vantorel_header_get_next_line(text.data());
		EXPECT_EQ(end ? end - text.data() : -1, c.end) << c.text;
	}
	EXPECT_EQ(vantorel_header_get_next_line(nullptr), nullptr);
}

/* ------------------------------------------------------------ hostile input */

/* Parses many generated heads, valid ones with random damage and random
 * runs of the pieces parsers trip on, with every head type; each must end
 * in a documented result with every recorded span inside the head.  The
 * sanitizer build turns any read past the input into a failure. */
TEST(HeaderHostile, GeneratedHeadsGiveDocumentedResults)
{
	static const char *const pieces[] = {
		"GET ", "POST ", "HTTP/1.1", "HTTP/1.", "HTTP/", "http://", "/", "?", ":", " ", "\t",
		"\r", "\n", "\r\n", "\r\n\r\n", "\n\n", "Host", "Content-Length", "Cookie", "X-A",
		"99999999999999999999", "0", "a", ".", "" /* a zero byte */, "\xff", "\x01", "200 ",
	};
	static const char *const seeds[] = {
		"GET http://h/x?y HTTP/1.1\r\nHost: h\r\nCookie: a=b\r\nX-A: 1\r\n\r\n",
		"POST /p?q HTTP/1.0\nContent-Length: 12\nX-B:c\n\n",
		"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-C: d\r\n folded\r\n\r\n",
	};
	// The fixed seed gives the same number sequence on every run, so a round that fails can be
	// repeated.
	std::mt19937 rng(12345);
	// The parameter is a reference to the array itself; passed by value it would decay to a
	// pointer and sizeof would no longer give the number of elements.
	auto pick = [&rng](auto &array) { return array[rng() % (sizeof array / sizeof array[0])]; };

	vantorel_header_t hdr;
	vantorel_buffer_t input = VANTOREL_BUF_INIT;
	int parsed[3] = {0, 0, 0};

	/* The refusals print the head; keep them out of the test log. */
	testing::internal::CaptureStderr();
	for (int round = 0; round < 9000; round++) {
		auto type = static_cast<vantorel_header_type_t>(round % 3);
		std::string text;
		// Even rounds start from a whole head and damage it in up to three places, which reaches
		// deep into the parser. Odd rounds string together 1 to 24 pieces. Round 4, for example,
		// uses type 4 % 3 = 1 and seed (4 / 2) % 3 = 2.
		if (round % 2 == 0) {
			text = seeds[(round / 2) % 3];
			for (int damage = int(rng() % 4); damage > 0; damage--) {
				// The position may equal the size, where erase and insert are still valid;
				// overwriting a byte is not, which is why that case checks the range.
				size_t at = rng() % (text.size() + 1);
				switch (rng() % 3) {
				case 0: text.erase(at, 1 + rng() % 3); break;
				case 1: text.insert(at, *pick(pieces) ? pick(pieces) : std::string(1, '\0')); break;
				case 2: if (at < text.size()) text[at] = char(rng()); break;
				}
			}
		} else {
			for (int n = 1 + int(rng() % 24); n > 0; n--) {
				const char *p = pick(pieces);
				// An empty piece stands for a zero byte, which a C string cannot carry.
				text += *p ? std::string(p) : std::string(1, '\0');
			}
		}
		vantorel_header_init(&hdr, type);
		set_text(&input, text);

		// The tail is random and may be longer than the text or miss the terminator, so all three
		// results are allowed here.
		ret_t found = vantorel_header_has_header(&hdr, &input, cuint_t(rng() % 40));
		ASSERT_TRUE(found == ret_ok || found == ret_not_found || found == ret_error);
		// Drops a head length the search may have stored, so that the parser has to find the end
		// itself.
		vantorel_header_clean(&hdr);

		vantorel_http_t error = http_unset;
		ret_t ret = vantorel_header_parse(&hdr, &input, &error);

		if (ret == ret_ok) {
			parsed[type]++;
			cuint_t end = hdr.input_header_len;
			ASSERT_GT(end, 0u);
			ASSERT_LE(end, input.len);
			for (const vantorel_header_entry_t &e : hdr.header) {
				// Offset 0 marks an absent header. It cannot be a real one, because a name and a
				// colon come before each value.
				if (e.info_off == 0)
					continue;
				ASSERT_GT(e.info_len, 0);
				ASSERT_LE(cuint_t(e.info_off + e.info_len), end);
			}
			for (cint_t i = 0; i < hdr.unknowns_len; i++) {
				const vantorel_header_unknown_entry_t &u = hdr.unknowns[i];
				// The name must start before its value, and the value must end inside the head.
				// Offsets count from the start of the input, so they are compared with the head's
				// length directly.
				ASSERT_LT(u.header_off, u.header_info_off);
				ASSERT_LE(cuint_t(u.header_info_off + u.header_info_len), end);
			}
			if (hdr.request_off != 0) {
				ASSERT_LE(hdr.request_off + cuint_t(hdr.request_args_len), end);
			}
		} else {
			// A parse ends in success or error and does not ask for more input, unlike the search;
			// callers can treat what is not ret_ok as final.
			ASSERT_EQ(ret, ret_error) << text;
			ASSERT_TRUE(error == http_bad_request || error == http_not_implemented ||
			            error == http_version_not_supported || error == http_request_header_fields_too_large) << error;
		}
		// Each round initialises the record anew, so what it allocated has to be released here.
		// The input buffer is reused and released after the loop.
		vantorel_header_mrproper(&hdr);
	}
	testing::internal::GetCapturedStderr();
	vantorel_buffer_mrproper(&input);

	/* The damage must leave enough heads whole to reach the success paths. */
	for (int count : parsed)
		EXPECT_GT(count, 100);
}

} // namespace
