/* The mirror's relay code over bytes, without sockets: where an answer's
 * head ends and what framing it has, and the check of chunked bodies fed
 * in any split, as they come from a back end. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "plugins/mirror/relay_private.h"
#include "tests/support/support.h"

using namespace vantorel_mirror;
using vantorel_test::str;

namespace {

// Checks the mirror's handling of heads and its chunk decoder on plain strings. An answer goes
// through parse_answer_head(), which tells how the body ends and whether the back end's connection
// can be kept, and then through build_client_head() together with facts about the client. A
// request goes through build_forwarded_head(), which drops fields meant for one connection and
// refuses malformed lines. Chunked bodies pass through feed() in pieces of several sizes; the
// decoder carries its state from piece to piece, so the outcome must not depend on the split.
TEST(MirrorRelay, AnswerHeadsAndTheirFraming)
{
	struct Case {
		const char *head;
		// The answer to a HEAD request has no body, yet its length is still reported: framing none
		// with 30.
		bool        head_request;
		// ret_not_found means the head has not ended yet; ret_error means it is refused, as for
		// two different lengths, a folded line or a bare CR.
		ret_t       ret;
		// Chunking wins over a length beside it, and a transfer coding that does not end in
		// chunked runs until the connection closes.
		framing     body;
		cullong_t   length;
		// HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 closes it unless told to
		// keep it. A body that ends with the close rules out keeping in either case.
		bool        keeps;
	} cases[] = {
		{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", false, ret_ok, framing::length, 12, true},
		{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: 12\r\n\r\n", false, ret_ok, framing::length, 12, true},
		{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Length: 13\r\n\r\n", false, ret_error, framing::none, 0, false},
		{"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, ret_error, framing::none, 0, false},
		{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 5\r\n\r\n", false, ret_ok,
		 framing::chunked, 5, true},
		{"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", false, ret_ok, framing::until_close, 0, false},
		{"HTTP/1.1 200 OK\r\n\r\n", false, ret_ok, framing::until_close, 0, false},
		{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", false, ret_ok, framing::length, 3, false},
		{"HTTP/1.0 200 OK\r\nContent-Length: 3\r\nConnection: keep-alive\r\n\r\n", false, ret_ok, framing::length, 3, true},
		{"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n", false, ret_ok, framing::length, 3, false},
		{"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n", true, ret_ok, framing::none, 30, true},
		{"HTTP/1.1 304 Not Modified\r\nContent-Length: 30\r\n\r\n", false, ret_ok, framing::none, 30, true},
		{"HTTP/1.1 204 No Content\r\n\r\n", false, ret_ok, framing::none, 0, true},
		{"HTTP/1.1 100 Continue\r\n\r\n", false, ret_ok, framing::none, 0, true},
		{"HTTP/1.1 101 Switching Protocols\r\n\r\n", false, ret_error, framing::none, 0, false},
		{"HTTP/1.1 200 OK\nContent-Length: 2\n\n", false, ret_ok, framing::length, 2, true},
		{"HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n", false, ret_error, framing::none, 0, false},
		{"HTTP/1.1 200 OK\r\n folded\r\n\r\n", false, ret_error, framing::none, 0, false},
		{"HTTP/2 200 OK\r\n\r\n", false, ret_error, framing::none, 0, false},
		{"HTTP/1.1 2000 OK\r\n\r\n", false, ret_error, framing::none, 0, false},
		{"SSH-2.0-OpenSSH\r\n", false, ret_error, framing::none, 0, false},
		{"HTTP/1.1 200 OK\r\nContent-Len", false, ret_not_found, framing::none, 0, false},
	};
	for (const Case &c : cases) {
		answer_head head;
		EXPECT_EQ(parse_answer_head(c.head, c.head_request, false, &head), c.ret) << c.head;
		// The last three columns of such rows are fillers and are not compared.
		if (c.ret != ret_ok)
			continue;
		EXPECT_EQ(int(head.body), int(c.body)) << c.head;
		EXPECT_EQ(head.length, c.length) << c.head;
		EXPECT_EQ(head.back_end_keeps, c.keeps) << c.head;
		// The rows that get here hold a head and nothing behind it, so the head's length is that
		// of the whole text.
		EXPECT_EQ(head.head_len, strlen(c.head)) << c.head;
	}

	/* Asked for, a 101 is a tunnel, never kept. */
	answer_head head;
	// The third argument says that an upgrade was asked for; with false, the table above expects
	// the same status to be refused.
	ASSERT_EQ(parse_answer_head("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false, true, &head), ret_ok);
	EXPECT_EQ(int(head.body), int(framing::tunnel));
	EXPECT_FALSE(head.back_end_keeps);
}

TEST(MirrorRelay, TheClientsHeadCarriesOneLengthAndOurConnectionLines)
{
	// Holds what must not reach the client: a repeated length, the back end's own connection
	// lines, and body bytes behind the head.
	const std::string answer = "HTTP/1.1 200 Fine\r\nContent-Length: 4\r\nContent-Length: 4\r\nConnection: x, close\r\n"
	                           "Keep-Alive: timeout=1\r\nX-Kept: 1\r\n\r\nbody";
	answer_head head;
	ASSERT_EQ(parse_answer_head(answer, false, false, &head), ret_ok);

	vantorel_test::Buf keep_line(std::string("Keep-Alive: timeout=5\r\n"));
	// Filled by position: reordering the bools in the struct would still compile, but test another
	// case.
	client_facts facts{true, true, false, &keep_line.b};
	vantorel_test::Buf out;
	ASSERT_EQ(build_client_head(answer, head, facts, &out.b), ret_ok);
	EXPECT_EQ(str(out.b), "HTTP/1.1 200 Fine\r\nContent-Length: 4\r\nX-Kept: 1\r\n"
	                      "Connection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n\r\n");

	/* An HTTP/1.0 client of a chunked answer: no length, no chunking, closed. */
	const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 9\r\n\r\n";
	// The same head object is parsed into again, so the framing and length of the first answer
	// have to be replaced.
	ASSERT_EQ(parse_answer_head(chunked, false, false, &head), ret_ok);
	client_facts old{false, false, false, NULL};
	vantorel_test::Buf out10;
	ASSERT_EQ(build_client_head(chunked, head, old, &out10.b), ret_ok);
	// The client cannot read chunks, and the length of 9 does not count beside chunking, so the
	// close is what marks the end of the body.
	EXPECT_EQ(str(out10.b), "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n");
}

TEST(MirrorRelay, TheForwardedHead)
{
	// Expected of the forwarded text: version 1.1, a Host line added when there is none, no
	// Connection line nor the fields it names (X-Hop), no Expect, TE, Upgrade or
	// Proxy-Authorization, and the X-Forwarded-For lines joined into one with the client's address
	// last.
	struct Case {
		const char *head;
		bool        body;
		const char *forwarded;   /* NULL: refused with 400 */
	} cases[] = {
		{"GET /a?b=1 HTTP/1.0\r\nAccept: */*\r\n\r\n", false,
		 "GET /a?b=1 HTTP/1.1\r\nAccept: */*\r\nHost: back:81\r\nX-Forwarded-For: 10.1.2.3\r\n\r\n"},
		{"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n"
		 "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\nX-Forwarded-For: 1.1.1.1\r\nX-Forwarded-For: 2.2.2.2\r\n\r\n",
		 true,
		 "POST /p HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 1.1.1.1, 2.2.2.2, 10.1.2.3\r\nContent-Length: 11\r\n\r\n"},
		{"GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nTE: trailers\r\n"
		 "Proxy-Authorization: Basic eDp5\r\n\r\n", false,
		 "GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 10.1.2.3\r\n\r\n"},
		{"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb\r\n\r\n", false, NULL},
		{"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n b\r\n\r\n", false, NULL},
		{"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01\r\n\r\n", false, NULL},
		{"GET / HTTP/1.1\r\nno colon here\r\n\r\n", false, NULL},
	};
	for (const Case &c : cases) {
		request_facts facts;
		facts.head           = c.head;
		facts.client_address = "10.1.2.3";
		facts.default_host   = "back:81";
		facts.body_framed    = c.body;
		// Set for all rows but written just where body_framed is true: the chunked POST leaves
		// with "Content-Length: 11", the GETs with no length.
		facts.body_len       = 11;
		facts.allow_upgrade  = false;
		facts.back_end_keeps = true;
		vantorel_test::Buf out;
		// Starts as true so that the check below proves the call clears it, on refusals too. In
		// the same way status starts as http_ok, so a 400 must come from the call.
		bool               upgrading = true;
		vantorel_http_t    status    = http_ok;
		ret_t ret = build_forwarded_head(facts, &out.b, &upgrading, &status);
		EXPECT_FALSE(upgrading) << c.head;
		if (c.forwarded == NULL) {
			EXPECT_EQ(ret, ret_error) << c.head;
			EXPECT_EQ(status, http_bad_request) << c.head;
			continue;
		}
		EXPECT_EQ(ret, ret_ok) << c.head;
		EXPECT_EQ(str(out.b), c.forwarded) << c.head;
	}
}

/* Feeds `body` in pieces of `step` bytes; answers what came out, the bytes
 * taken in all, and whether the decoder failed. */
struct fed {
	std::string out;
	// Less than the body's size when other bytes follow its end.
	size_t      taken  = 0;
	bool        failed = false;
	bool        done   = false;
};

// Moves on by step, not by the bytes taken, so it counts on the decoder taking a piece whole until
// the body ends or fails. A step of 0 would loop forever. With strip the output is the data alone,
// without it the chunk framing stays in.
fed feed(const std::string &body, size_t step, bool strip)
{
	fed              result;
	chunk_decoder    dec;
	vantorel_test::Buf out;
	for (size_t at = 0; at < body.size() && !dec.done; at += step) {
		// Negative means refused. Otherwise n can be smaller than the piece when the body ends
		// inside it: with step 7, the body followed by NEXT has 42 bytes taken before its last
		// piece, which then gives 5 of its 7 bytes, 47 in all.
		long n = feed_chunks(&dec, std::string_view(body).substr(at, step), strip, &out.b);
		if (n < 0) {
			result.failed = true;
			break;
		}
		result.taken += size_t(n);
	}
	result.out  = str(out.b);
	result.done = dec.done;
	return result;
}

TEST(MirrorRelay, ChunkedBodiesInAnySplit)
{
	struct Case {
		std::string body;
		bool        valid;
		std::string data;     /* the body's data when valid */
		size_t      length;   /* the bytes of the body itself (what follows is not taken) */
	} cases[] = {
		{"5\r\nhello\r\n0\r\n\r\n", true, "hello", 15},
		{"5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Sum: 1\r\n\r\nNEXT", true, "hello world", 47},
		{"5\nhello\n0\n\n", true, "hello", 11},
		{"A\r\n0123456789\r\n0\r\n\r\n", true, "0123456789", 20},
		{"0\r\n\r\n", true, "", 5},
		{"zz\r\nhello\r\n0\r\n\r\n", false, "", 0},
		{"5\r\nhelloXX0\r\n\r\n", false, "", 0},
		{"1000000000000000\r\n", false, "", 0},     /* 16 hex digits: more than any body */
		{"\r\n0\r\n\r\n", false, "", 0},
		{"5\r\nhel", true, "hel", 0},                /* not ended yet */
	};
	for (const Case &c : cases) {
		// Step 1 parts a CR from its LF and a size from its line end; the body's full size feeds
		// it in one call.
		for (size_t step : {size_t(1), size_t(2), size_t(7), c.body.size()}) {
			fed stripped = feed(c.body, step, true);
			fed raw      = feed(c.body, step, false);
			EXPECT_EQ(stripped.failed, !c.valid) << c.body << " step " << step;
			// Data ahead of the fault may already have come out by then, so the output of a
			// refused body is not compared.
			if (!c.valid)
				continue;
			EXPECT_EQ(stripped.out, c.data) << c.body << " step " << step;
			// Length 0 in a valid row marks a body cut short; its data so far must come out, but
			// there is no end to compare.
			if (c.length > 0) {
				EXPECT_TRUE(stripped.done) << c.body;
				EXPECT_EQ(raw.taken, c.length) << c.body << " step " << step;
				EXPECT_EQ(raw.out, c.body.substr(0, c.length)) << c.body << " step " << step;
			} else {
				// A decoder that reported an end here would make a broken-off answer look
				// complete.
				EXPECT_FALSE(stripped.done) << c.body;
			}
		}
	}
}

} // namespace
