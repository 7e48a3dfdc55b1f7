/* The downloader against a scripted peer on 127.0.0.1 in the test process:
 * how replies arriving in pieces are taken apart, chunked decoding and its
 * refusals, request bodies, partial writes, reuse and proxies.  These run
 * on Windows too. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fdpoll.h"
#include "base/socket.h"
#include "base/util.h"
#include "client/downloader.h"
#include "client/downloader_async.h"
#include "tests/client/loopback_server.h"
#include "tests/support/support.h"

using vantorel_test::LoopbackServer;
using vantorel_test::str;

namespace {

// Owns one vantorel_downloader_t for the length of a test: init in the constructor is paired with
// mrproper in the destructor, so a test that leaves early through an ASSERT still releases it. The
// C struct stays public because the tests read its fields directly. The usual order is set_url(),
// connect(), then step() or run(); without connect(), the first step connects by itself, but then
// the read timeout below is not set.
struct Downloader {
	vantorel_downloader_t d;
	Downloader() { EXPECT_EQ(vantorel_downloader_init(&d), ret_ok); }
	~Downloader() { vantorel_downloader_mrproper(&d); }

	ret_t set_url(const std::string &url)
	{
		vantorel_test::Buf s(url);
		return vantorel_downloader_set_url(&d, &s);
	}
	/* Connects, with reads bounded so that a broken exchange fails. */
	void connect()
	{
		// An ASSERT leaves only this helper, not the test that called it. After a failed connect
		// the test goes on, and its next expectations report the broken state.
		ASSERT_EQ(vantorel_downloader_connect(&d), ret_ok);
		ASSERT_EQ(vantorel_socket_set_block_timeout(&d.socket, 10000), ret_ok);
	}
	ret_t step() { return vantorel_downloader_step(&d, NULL, NULL); }

	/* Steps until a result other than ret_ok/ret_eagain (at most `limit`). */
	ret_t run(int limit = 100000)
	{
		// Seeded with ret_ok so that the loop is entered. If the limit runs out, the last ret_ok
		// or ret_eagain is returned, which a test expecting a final result sees as a failure.
		// ret_eof_have_data also ends the loop, even for a reply whose end is not known yet.
		ret_t ret = ret_ok;
		for (int i = 0; i < limit && (ret == ret_ok || ret == ret_eagain); i++)
			ret = step();
		return ret;
	}
};

const std::string head_ok_10 = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";

TEST(Downloader, HeadAndWholeBodyInOneRead)
{
	LoopbackServer server([](LoopbackServer &s) {
		s.read_request();
		s.send_text(head_ok_10 + "0123456789");
		s.to_server.wait();
	});
	// Declared after the server, so it is destroyed first: the client side is gone before the
	// server's destructor joins its thread.
	Downloader dl;
	ASSERT_EQ(dl.set_url(server.url("/ten")), ret_ok);
	dl.connect();

	/* Request sent: the first step ends after the head went out. */
	EXPECT_EQ(vantorel_downloader_is_request_sent(&dl.d), ret_deny);
	ASSERT_EQ(dl.step(), ret_ok);
	EXPECT_EQ(vantorel_downloader_is_request_sent(&dl.d), ret_ok);
	EXPECT_EQ(dl.d.phase, downloader_phase_read_headers);

	// Head and body were sent together, so a single step parses the head and goes on into the
	// body.
	ASSERT_EQ(dl.step(), ret_eof_have_data);
	EXPECT_EQ(str(dl.d.reply_header), head_ok_10);
	EXPECT_EQ(str(dl.d.body), "0123456789");
	EXPECT_EQ(dl.d.info.body_recv, 10u);
	// The read that completes the head is counted whole, body bytes included: the head is 39
	// bytes, plus 10 of body gives 49. The same ten bytes count in body_recv as well.
	EXPECT_EQ(dl.d.info.headers_recv, head_ok_10.size() + 10);
	EXPECT_EQ(dl.d.content_length, 10u);

	vantorel_http_t code = http_unset;
	vantorel_downloader_get_reply_code(&dl.d, &code);
	EXPECT_EQ(code, http_ok);
	vantorel_downloader_status_t status;
	vantorel_downloader_get_status(&dl.d, &status);
	// Compared as a whole and not bit by bit, so a bit too many fails too. The post_sent bit is
	// set although this request has no body.
	EXPECT_EQ(int(status), downloader_status_headers_sent | downloader_status_post_sent |
	                       downloader_status_headers_received | downloader_status_data_available |
	                       downloader_status_finished);
	EXPECT_EQ(vantorel_downloader_finished(&dl.d), ret_ok);
	/* Complete: a further step does not wait for bytes that will not come. */
	EXPECT_EQ(dl.step(), ret_eof_have_data);
	// Frees the script from its last wait. The server's destructor joins that thread, which would
	// otherwise sit out the 10 s bound of Signal::wait().
	server.to_server.raise();
}

TEST(Downloader, HeadSplitOverTwoReads)
{
	LoopbackServer server([](LoopbackServer &s) {
		s.read_request();
		// The cut falls inside a header name, so the first read gives the parser neither a whole
		// line nor an end of the head. The script holds the rest back until the test has seen
		// ret_eagain.
		s.send_text("HTTP/1.1 200 OK\r\nContent-");
		s.to_server.wait();
		s.send_text("Length: 3\r\n\r\nabc");
		s.to_server.wait();
	});
	Downloader dl;
	ASSERT_EQ(dl.set_url(server.url("/")), ret_ok);
	dl.connect();
	ASSERT_EQ(dl.step(), ret_ok);
	EXPECT_EQ(dl.step(), ret_eagain);
	EXPECT_EQ(vantorel_downloader_headers_available(&dl.d), ret_deny);
	server.to_server.raise();
	EXPECT_EQ(dl.step(), ret_eof_have_data);
	EXPECT_EQ(vantorel_downloader_headers_available(&dl.d), ret_ok);
	EXPECT_EQ(str(dl.d.body), "abc");
	server.to_server.raise();
}

/* A reply sent in pieces, each one only after the client's previous step,
 * so that every split point is really met.  The socket is non-blocking
 * and each step waits until the piece is there: a step that goes on from
 * the head into the body then finds nothing more and returns. */
struct Piecewise {
	std::string request;
	ret_t       result = ret_ok;
	std::string body;
	uint32_t    body_recv = 0;
	cuint_t     content_length = 0;
	cullong_t   content_length64 = 0;  /* as the getter tells them */
	cullong_t   body_received = 0;
	bool        finished_early = false;  /* finished() before the last result */
	bool        finished = false;        /* finished() after it */
	std::string head;
	int         code = 0;
};

// True when data is there and also when the peer has closed, since select() reports an end of
// stream as readable. False after 10 s or on an error.
bool wait_readable(int fd)
{
	fd_set set;
	FD_ZERO(&set);
	FD_SET(native_socket(fd), &set);
	timeval tv{10, 0};
	return select(fd + 1, &set, nullptr, nullptr, &tv) > 0;
}

// Runs one exchange in lockstep. The script sends a piece and waits; the client waits until the
// socket is readable, takes one step and raises the signal for the next piece. After the last
// piece the server closes, so a reply that is cut short meets an end of stream and not a timeout.
// The piece size must be at least 1, or the script's loop would not advance.
Piecewise download_in_pieces(const std::string &reply, size_t piece)
{
	Piecewise out;
	// Written by the test thread and read by the script, hence atomic. Like `out`, it is declared
	// before the server, whose destructor joins the thread that uses both.
	std::atomic<bool> done{false};
	LoopbackServer server([&](LoopbackServer &s) {
		out.request = s.read_request();
		for (size_t i = 0; i < reply.size() && !done; i += piece) {
			s.send_text(reply.substr(i, piece));
			// Raises are counted, so one that comes before this wait is not lost.
			if (!s.to_server.wait())
				return;
		}
		s.close_connection();
	});
	Downloader dl;
	EXPECT_EQ(dl.set_url(server.url("/pieces")), ret_ok);
	dl.connect();
	// The request goes out while the socket is still blocking; only the reading of the reply is
	// done without blocking.
	EXPECT_EQ(dl.step(), ret_ok);
	EXPECT_EQ(vantorel_fd_set_nonblocking(dl.d.socket.socket, true), ret_ok);

	ret_t ret = ret_eagain;
	for (int i = 0; i < 100000 && (ret == ret_ok || ret == ret_eagain); i++) {
		// Leaves ret at ret_ok or ret_eagain, which no caller expects, so a stalled exchange shows
		// up as a failed test.
		if (!wait_readable(dl.d.socket.socket))
			break;
		ret = dl.step();
		// Looks at finished() only while the step result says there is more to come. A downloader
		// that calls the reply complete at that point has lost track of its framing.
		if ((ret == ret_ok || ret == ret_eagain) && vantorel_downloader_finished(&dl.d) == ret_ok)
			out.finished_early = true;
		server.to_server.raise();
	}
	// Set before the raise, so that a script woken by it sees the flag and ends. Two raises may be
	// needed: the one after the last step can let one more piece out, and the one below frees the
	// wait that follows that piece.
	done = true;
	server.to_server.raise();
	out.result    = ret;
	out.body      = str(dl.d.body);
	out.body_recv = dl.d.info.body_recv;
	out.content_length = dl.d.content_length;
	EXPECT_EQ(vantorel_downloader_get_lengths(&dl.d, &out.content_length64, &out.body_received), ret_ok);
	out.finished  = vantorel_downloader_finished(&dl.d) == ret_ok;
	out.head      = str(dl.d.reply_header);
	out.code      = int(dl.d.header->response);
	return out;
}

std::string repeated(const std::string &text, size_t times)
{
	std::string out;
	for (size_t i = 0; i < times; i++)
		out += text;
	return out;
}

TEST(Downloader, LengthRepliesSplitAnywhere)
{
	/* The byte behind the announced length belongs to no reply. */
	const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789EXTRA";
	// The head is 39 bytes, so the body ends at byte 49. Pieces of 1 and of 7 (7 x 7 = 49) end
	// exactly there, while 4096 brings EXTRA in the same read as the body, and the client must
	// leave it out.
	for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
		SCOPED_TRACE(piece);
		Piecewise got = download_in_pieces(reply, piece);
		EXPECT_EQ(got.result, ret_eof_have_data);
		EXPECT_EQ(got.body, "0123456789");
		EXPECT_EQ(got.body_recv, 10u);
		EXPECT_FALSE(got.finished_early);
	}
}

TEST(Downloader, DecodesChunkedRepliesSplitAnywhere)
{
	// Carries a Content-Length of 2 that contradicts the chunks. Chunked framing has to win:
	// obeying the length would cut "hello, world" to two bytes.
	const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n";
	struct Case { const char *name; std::string chunks; std::string body; };
	// Sizes are hexadecimal, so "A" announces ten bytes. In the last case the six data bytes are 0
	// CR LF CR LF CR, and the LF behind them is already the chunk's own line end, a bare one. A
	// decoder that searched the data for "0 CR LF CR LF" would stop too early.
	const Case cases[] = {
		{"plain", "5\r\nhello\r\n7\r\n, world\r\n0\r\n\r\n", "hello, world"},
		{"extensions, upper case, trailers",
		 "A;name=\"x\"\r\n0123456789\r\n1 ; ext\r\n!\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", "0123456789!"},
		{"bare line feeds", "3\nabc\n0\n\n", "abc"},
		{"chunk data that looks like framing", "6\r\n0\r\n\r\n\r\n0\r\n\r\n", "0\r\n\r\n\r"},
	};
	for (const Case &c : cases) {
		for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
			SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
			Piecewise got = download_in_pieces(head + c.chunks, piece);
			EXPECT_NE(got.request.find(" HTTP/1.1\r\n"), std::string::npos);
			EXPECT_EQ(got.result, ret_eof_have_data);
			EXPECT_EQ(got.body, c.body);
			// Counts the decoded bytes only, without size lines, extensions or trailers.
			EXPECT_EQ(got.body_recv, c.body.size());
			EXPECT_FALSE(got.finished_early);
		}
	}
}

TEST(Downloader, RefusesMalformedChunkedFraming)
{
	const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
	const char *bad[] = {
		"zz\r\nabc\r\n0\r\n\r\n",          /* not a hex number */
		"\r\nabc\r\n0\r\n\r\n",            /* no size at all */
		"-3\r\nabc\r\n0\r\n\r\n",
		"3x\r\nabc\r\n0\r\n\r\n",          /* junk after the digits */
		"3\r\nabcd\r\n0\r\n\r\n",          /* data longer than announced */
		"3\rabc\r\n0\r\n\r\n",             /* CR without LF */
		"fffffffffffffffffff\r\n",         /* does not fit */
	};
	for (const char *chunks : bad) {
		SCOPED_TRACE(chunks);
		Piecewise got = download_in_pieces(head + chunks, 4096);
		EXPECT_EQ(got.result, ret_error);
	}
}

TEST(Downloader, ChunkedReplyCutShortIsNotFinished)
{
	// The chunk announces five bytes and three arrive before the close. What was decoded stays in
	// the body, and ret_eof instead of ret_eof_have_data tells the caller that the reply is
	// incomplete.
	Piecewise got = download_in_pieces("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", 4096);
	EXPECT_EQ(got.result, ret_eof);
	EXPECT_EQ(got.body, "hel");
}

TEST(Downloader, RefusesHeadsItCannotFrame)
{
	const std::string cases[] = {
		"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n",
		"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n",  /* beyond 2^63 - 1 */
		"HTTP/1.1 200 OK\r\n" + std::string(70000, 'X') + "\r\n",   /* endless head */
	};
	for (const std::string &reply : cases) {
		// Cut to 40 characters so that the endless head does not fill the failure message.
		SCOPED_TRACE(reply.substr(0, 40));
		Piecewise got = download_in_pieces(reply, 4096);
		// The refusal must come from the head itself: a client that merely read on until the
		// server closed would end with ret_eof. The endless head is 70019 bytes, so it would take
		// 18 pieces to send in full.
		EXPECT_EQ(got.result, ret_error);
	}
}

/* A document beyond 4 GiB is framed by its whole length: ten bytes of it
 * are not the end.  The 32-bit fields stop at their largest value. */
TEST(Downloader, ReplyLengthBeyond4GiB)
{
	// The length is 2^32 + 10. Cut to 32 bits it would be 10, exactly the number of bytes sent,
	// and the broken transfer would pass for a complete one.
	Piecewise got = download_in_pieces("HTTP/1.1 200 OK\r\nContent-Length: 4294967306\r\n\r\n0123456789", 4096);
	EXPECT_EQ(got.result, ret_eof);
	EXPECT_EQ(got.body, "0123456789");
	EXPECT_FALSE(got.finished_early);
	EXPECT_FALSE(got.finished);
	EXPECT_EQ(got.content_length64, 4294967306ull);
	EXPECT_EQ(got.content_length, UINT32_MAX);
	EXPECT_EQ(got.body_received, 10ull);
}

TEST(Downloader, InterimRepliesComeBeforeTheRealOne)
{
	const std::string final_head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
	const std::string cases[] = {
		"HTTP/1.1 100 Continue\r\n\r\n",
		"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-Step: 1\r\n\r\n",
		"HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n",
	};
	for (const std::string &interim : cases) {
		for (size_t piece : {size_t(1), size_t(4096)}) {
			SCOPED_TRACE(interim + ", pieces of " + std::to_string(piece));
			Piecewise got = download_in_pieces(interim + final_head + "abc", piece);
			EXPECT_EQ(got.result, ret_eof_have_data);
			EXPECT_EQ(got.code, 200);
			// Only the final head is kept; the interim ones are dropped from the buffer and leave
			// neither their code nor their headers behind.
			EXPECT_EQ(got.head, final_head);
			EXPECT_EQ(got.body, "abc");
			EXPECT_TRUE(got.finished);
		}
	}
}

/* Servers that break off or send what is not HTTP: each gets its
 * documented result, and none makes the client wait for bytes that will
 * not come. */
TEST(Downloader, BrokenAndHostileServers)
{
	const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
	struct Case { const char *name; std::string reply; ret_t result; const char *body; };
	// The binary noise needs its explicit length of 5, as a plain literal would end at the leading
	// NUL. The chunk size of 2^64 would wrap to 0 in 64-bit arithmetic and look like the last
	// chunk. In the endless trailer case the "x" decoded before the refusal stays in the body.
	// After an unrequested 101 the reply ends at its head, so "raw" is not taken as body.
	const Case cases[] = {
		{"closes at once",            "",                                              ret_eof,   ""},
		{"closes inside the head",    "HTTP/1.1 200 OK\r\nContent-",                  ret_eof,   ""},
		{"binary noise, then closes", std::string("\x00\xff\x01\r\x7f", 5),            ret_eof,   ""},
		{"not a status line",         "garbage\r\n\r\n",                              ret_error, ""},
		{"not a status code",         "HTTP/1.1 2x0 OK\r\nContent-Length: 1\r\n\r\nx", ret_error, ""},
		{"not HTTP/1",                "HTTP/2.0 200 OK\r\nContent-Length: 1\r\n\r\nx", ret_error, ""},
		{"two lengths",               "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
		                              ret_error, ""},
		{"length cut short",          "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", ret_eof, "abc"},
		{"chunk size cut short",      chunked + "1",                                   ret_eof,   ""},
		{"last chunk, no empty line", chunked + "2\r\nab\r\n0\r\n",                   ret_eof,   "ab"},
		{"chunk size of 2^64",        chunked + "10000000000000000\r\n",              ret_error, ""},
		{"endless chunk extension",   chunked + "1;" + std::string(8000, 'e') + "\r\nx\r\n0\r\n\r\n",
		                              ret_error, ""},
		{"endless trailer",           chunked + "1\r\nx\r\n0\r\nX: " + std::string(20000, 't') + "\r\n\r\n",
		                              ret_error, "x"},
		/* An empty reason phrase is valid HTTP, with or without its blank. */
		{"empty reason phrase",       "HTTP/1.1 418 \r\nContent-Length: 2\r\n\r\nok", ret_eof_have_data, "ok"},
		{"no reason, no blank",       "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok",  ret_eof_have_data, "ok"},
		/* Lines ended by bare line feeds, as some servers write them. */
		{"bare line feeds",           "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",        ret_eof_have_data, "ok"},
		{"bare line feeds, interim",  "HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nContent-Length: 2\n\nok",
		                              ret_eof_have_data, "ok"},
		/* Interim replies without end are not waited through. */
		{"endless interim replies",   repeated("HTTP/1.1 100 Continue\r\n\r\n", 20000), ret_error, ""},
		{"101 never asked for",       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nraw",
		                              ret_eof_have_data, ""},
	};
	for (const Case &c : cases) {
		/* Byte by byte where the reply is short; the long ones in pieces
		 * that still split every line. */
		size_t small = c.reply.size() < 200 ? 1 : 97;
		// The endless interim replies are 20000 x 25 = 500000 bytes. Byte by byte that is more
		// than the 100000 steps download_in_pieces() allows; in pieces of 97 it is 5155 at most.
		for (size_t piece : {small, size_t(4096)}) {
			SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
			Piecewise got = download_in_pieces(c.reply, piece);
			EXPECT_EQ(got.result, c.result);
			EXPECT_EQ(got.body, c.body);
			EXPECT_FALSE(got.finished_early);
			// In these cases ret_eof means a reply cut off before its framing was complete, so
			// finished() must deny it. A reply without any length is different: there the close is
			// the regular end, as the reuse test shows.
			EXPECT_EQ(got.finished, c.result == ret_eof_have_data);
		}
	}
}

TEST(Downloader, PostBodyMakesAPostWithItsLength)
{
	std::string received;
	LoopbackServer server([&](LoopbackServer &s) {
		received = s.read_request();
		s.send_text("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
		s.to_server.wait();
	});

	// Two bodies are set one after the other: the second must replace the first, with a single
	// warning.
	vantorel_post_t first, second;
	vantorel_post_init(&first);
	vantorel_post_init(&second);
	vantorel_post_set_len(&first, 5);
	vantorel_post_append(&first, "first", 5);
	std::string payload(40000, 'p');   /* large enough for a file store */
	payload += "end";
	vantorel_post_set_len(&second, cint_t(payload.size()));
	vantorel_post_append(&second, payload.data(), payload.size());

	Downloader dl;
	ASSERT_EQ(dl.set_url(server.url("/upload")), ret_ok);
	// Set to PUT on purpose, so that the POST in the request line below can only come from setting
	// the body.
	dl.d.request.method = http_put;
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_downloader_post_set(&dl.d, &first), ret_ok);
	EXPECT_EQ(vantorel_downloader_post_set(&dl.d, &second), ret_ok);
	std::string warnings = testing::internal::GetCapturedStderr();
	EXPECT_NE(warnings.find("WARNING: Overwriting post info\n"), std::string::npos);
	// Searches again from just behind the first hit: finding nothing proves that the warning was
	// printed once, for the second call and not for the first.
	EXPECT_EQ(warnings.find("WARNING", warnings.find("WARNING") + 1), std::string::npos);

	dl.connect();
	EXPECT_EQ(dl.run(), ret_eof_have_data);
	server.to_server.raise();

	// rfind() with position 0 can match only at the very start, so this is a "starts with" test.
	// The other tests use it the same way.
	EXPECT_EQ(received.rfind("POST /upload HTTP/1.1\r\n", 0), 0u);
	EXPECT_NE(received.find("\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n"), std::string::npos);
	// Everything behind the empty line must be the payload, 40003 bytes ending in "end", so a lost
	// or repeated block in the middle would show.
	EXPECT_EQ(received.substr(received.find("\r\n\r\n") + 4), payload);
	EXPECT_EQ(str(dl.d.body), "ok");

	vantorel_post_mrproper(&first);
	vantorel_post_mrproper(&second);
}

TEST(Downloader, PartialHeadWriteKeepsTheUnsentTail)
{
	/* A head far larger than the socket buffers, to a peer that does not
	 * read yet, over a non-blocking socket. */
	std::string big(8 * 1024 * 1024, 'v');
	std::string received;
	LoopbackServer server([&](LoopbackServer &s) {
		// Holds back all reading until the test has looked at the half-sent head.
		s.to_server.wait();
		received = s.read_request();
		s.send_text("HTTP/1.1 204 No Content\r\n\r\n");
		s.to_server.wait();
	});

	Downloader dl;
	ASSERT_EQ(dl.set_url(server.url("/big")), ret_ok);
	std::string line = "X-Big: " + big;
	vantorel_request_header_add_header(&dl.d.request, line.data(), cuint_t(line.size()));
	dl.connect();
	ASSERT_EQ(vantorel_fd_set_nonblocking(dl.d.socket.socket, true), ret_ok);

	// The 8 MiB head cannot leave in one go, so the step sends what the socket takes and returns
	// ret_eagain.
	ASSERT_EQ(dl.step(), ret_eagain);
	vantorel_buffer_t expected = VANTOREL_BUF_INIT, t1 = VANTOREL_BUF_INIT, t2 = VANTOREL_BUF_INIT;
	// Builds the same head a second time as a reference. What is left in request_header must be a
	// true suffix of it: shorter than the whole, not empty, and equal to its last bytes.
	vantorel_request_header_build_string(&dl.d.request, &expected, &t1, &t2);
	std::string whole = str(expected);
	std::string tail  = str(dl.d.request_header);
	ASSERT_GT(tail.size(), 0u);
	ASSERT_LT(tail.size(), whole.size());
	EXPECT_EQ(whole.substr(whole.size() - tail.size()), tail);
	EXPECT_EQ(dl.d.phase, downloader_phase_send_headers);

	server.to_server.raise();
	ret_t ret = ret_eagain;
	// Spins on ret_eagain while the peer drains the socket, and stops as soon as the phase moves
	// on, so that no step here already reads the reply.
	for (int i = 0; i < 10000000 && ret == ret_eagain && dl.d.phase == downloader_phase_send_headers; i++)
		ret = dl.step();
	EXPECT_EQ(ret, ret_ok);
	EXPECT_EQ(dl.d.phase, downloader_phase_read_headers);
	// Back to blocking reads under the 10 s timeout; otherwise run() could use up its steps on
	// ret_eagain before the reply is there.
	ASSERT_EQ(vantorel_fd_set_nonblocking(dl.d.socket.socket, false), ret_ok);
	EXPECT_EQ(dl.run(), ret_eof_have_data);
	// The script stored the request before sending the 204 that run() waited for, so it can be
	// read here. Equality shows that no part of the head was skipped or sent twice across the
	// partial writes.
	EXPECT_EQ(received, whole);
	server.to_server.raise();

	vantorel_buffer_mrproper(&expected);
	vantorel_buffer_mrproper(&t1);
	vantorel_buffer_mrproper(&t2);
}

TEST(Downloader, ReuseTakesNothingOfOneReplyForTheNext)
{
	/* One connection: a reply with a length, a chunked one, then one
	 * without length that ends when the server closes. */
	std::vector<std::string> requests;
	LoopbackServer server([&](LoopbackServer &s) {
		requests.push_back(s.read_request());
		s.send_text("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst");
		requests.push_back(s.read_request());
		s.send_text("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n");
		requests.push_back(s.read_request());
		s.send_text("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nthird, ");
		s.to_server.wait();
		s.send_text("until the end");
		s.close_connection();
	});

	Downloader dl;
	ASSERT_EQ(dl.set_url(server.url("/1")), ret_ok);
	dl.connect();
	// Kept to prove at the end that all three exchanges used this one connection. The server
	// accepts only once, so a reconnect would not be served either.
	int fd = dl.d.socket.socket;
	EXPECT_EQ(dl.run(), ret_eof_have_data);
	EXPECT_EQ(str(dl.d.body), "first");

	const char *second_url[] = {"/2", "/3"};
	ASSERT_EQ(vantorel_downloader_reuse(&dl.d), ret_ok);
	// Values left from the first reply would frame the next one wrongly: a length of 5 would cut
	// "second" to "secon".
	EXPECT_EQ(dl.d.content_length, 0u);
	EXPECT_EQ(int(dl.d.status), downloader_status_none);
	ASSERT_EQ(dl.set_url(server.url(second_url[0])), ret_ok);
	EXPECT_EQ(dl.run(), ret_eof_have_data);
	EXPECT_EQ(str(dl.d.body), "second");
	EXPECT_EQ(dl.d.info.body_recv, 6u);

	ASSERT_EQ(vantorel_downloader_reuse(&dl.d), ret_ok);
	ASSERT_EQ(dl.set_url(server.url(second_url[1])), ret_ok);
	EXPECT_EQ(dl.run(), ret_eof_have_data);   /* data, but no end known yet */
	EXPECT_EQ(vantorel_downloader_finished(&dl.d), ret_deny);
	server.to_server.raise();
	// run() will not do here, as it stops at ret_eof_have_data. For a reply without a length that
	// result only says that data came, so this loop goes on through it until the close gives
	// ret_eof.
	ret_t ret = ret_eof_have_data;
	for (int i = 0; i < 1000 && (ret == ret_eof_have_data || ret == ret_ok || ret == ret_eagain); i++)
		ret = dl.step();
	EXPECT_EQ(ret, ret_eof);
	EXPECT_EQ(str(dl.d.body), "third, until the end");
	// Denied before the close and granted after it: with neither length nor chunks, the end of the
	// connection is what completes the body.
	EXPECT_EQ(vantorel_downloader_finished(&dl.d), ret_ok);
	EXPECT_EQ(dl.d.socket.socket, fd);

	ASSERT_EQ(requests.size(), 3u);
	EXPECT_EQ(requests[1].rfind("GET /2 HTTP/1.1\r\n", 0), 0u);
	EXPECT_EQ(requests[2].rfind("GET /3 HTTP/1.1\r\n", 0), 0u);
}

TEST(Downloader, RepliesWithoutBodyEndAtTheirHead)
{
	/* The connection stays open after each: waiting for a body would hang. */
	struct { vantorel_http_method_t method; std::string reply; } cases[] = {
		{http_head, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"},
		{http_get,  "HTTP/1.1 204 No Content\r\n\r\n"},
		{http_get,  "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.reply);
		std::string request;
		LoopbackServer server([&](LoopbackServer &s) {
			request = s.read_request();
			s.send_text(c.reply);
			s.to_server.wait();
		});
		Downloader dl;
		ASSERT_EQ(dl.set_url(server.url("/")), ret_ok);
		dl.d.request.method = c.method;
		dl.connect();
		EXPECT_EQ(dl.run(), ret_eof_have_data);
		EXPECT_EQ(dl.d.body.len, 0u);
		EXPECT_EQ(vantorel_downloader_finished(&dl.d), ret_ok);
		server.to_server.raise();
	}
}

TEST(Downloader, ProxyTextGivesTheProxyHost)
{
	struct { const char *text; const char *host; } cases[] = {
		{"http://p",        "p"},
		{"p",               "p"},
		{"http://p/",       "p"},
		{"p/",              "p"},     /* one slash: no scheme to skip */
		{"//p",             "p"},     /* a scheme-relative text: the host follows "//" */
		{"//p:1/x",         "p:1"},
		{"a/b",             "a"},
		{"HTTP://10.0.0.1/x/y", "10.0.0.1"},
		/* No host left: refused, and the earlier setting stays, so the
		 * requests never go straight to their targets instead. */
		{"/",               nullptr},
		{"//",              nullptr},
		{"///p",            nullptr},
		{"http://",         nullptr},
		{"http:///p",       nullptr},
		{"",                nullptr},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		Downloader dl;
		// Every case starts from a known setting, so a refusal can be seen to leave both host and
		// port as they were, and an accepted text to replace both.
		vantorel_test::Buf before("earlier");
		ASSERT_EQ(vantorel_downloader_set_proxy(&dl.d, &before, 8080), ret_ok);
		vantorel_test::Buf text(c.text);
		if (c.host != nullptr) {
			EXPECT_EQ(vantorel_downloader_set_proxy(&dl.d, &text, 3128), ret_ok);
			EXPECT_EQ(str(dl.d.proxy), c.host);
			EXPECT_EQ(dl.d.proxy_port, 3128u);
		} else {
			EXPECT_EQ(vantorel_downloader_set_proxy(&dl.d, &text, 3128), ret_error);
			EXPECT_EQ(str(dl.d.proxy), "earlier");
			EXPECT_EQ(dl.d.proxy_port, 8080u);
		}
	}
}

TEST(Downloader, ProxyGetsTheAbsoluteUrl)
{
	std::string request;
	LoopbackServer proxy([&](LoopbackServer &s) {
		request = s.read_request();
		s.send_text("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nvp");
		s.to_server.wait();
	});
	Downloader dl;
	// Names under .invalid are reserved and do not resolve, so the exchange can succeed only if
	// the client connects to the proxy and leaves the target's name to it.
	ASSERT_EQ(dl.set_url("http://target.invalid:8080/x?y=1"), ret_ok);
	vantorel_buffer_t text = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&text, "http://127.0.0.1", 16);
	ASSERT_EQ(vantorel_downloader_set_proxy(&dl.d, &text, proxy.port()), ret_ok);
	vantorel_buffer_mrproper(&text);

	/* Connecting inside the first step, as a plain caller does. */
	EXPECT_EQ(dl.run(), ret_eof_have_data);
	EXPECT_EQ(str(dl.d.body), "vp");
	// The request line carries the whole URL with port and query, and Host names the target and
	// not the proxy.
	EXPECT_EQ(request.rfind("GET http://target.invalid:8080/x?y=1 HTTP/1.1\r\nHost: target.invalid:8080\r\n", 0), 0u) << request;
	proxy.to_server.raise();
}

/* An https request through a proxy would need a tunnel: refused before
 * anything is sent, so the credentials never cross in the clear. */
TEST(Downloader, HttpsThroughAProxyIsRefusedBeforeAnythingIsSent)
{
	Downloader dl;
	vantorel_buffer_t user = VANTOREL_BUF_INIT, pw = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&user, "u", 1);
	vantorel_buffer_add(&pw, "secret", 6);
	vantorel_downloader_set_auth(&dl.d, &user, &pw);
	vantorel_buffer_mrproper(&user);
	vantorel_buffer_mrproper(&pw);

	ASSERT_EQ(dl.set_url("https://127.0.0.1:1/"), ret_ok);
	EXPECT_EQ(dl.d.request.url.port, 1u);
	vantorel_buffer_t proxy = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&proxy, "127.0.0.1", 9);
	ASSERT_EQ(vantorel_downloader_set_proxy(&dl.d, &proxy, 1), ret_ok);
	vantorel_buffer_mrproper(&proxy);
	// Tried both ways, since a caller may connect explicitly or leave it to the first step;
	// neither path may get round the refusal.
	EXPECT_EQ(vantorel_downloader_connect(&dl.d), ret_no_sys);
	EXPECT_EQ(dl.step(), ret_no_sys);
	// No descriptor and still the init phase after both attempts: the downloader never got as far
	// as sending a head.
	EXPECT_EQ(dl.d.socket.socket, -1);
	EXPECT_EQ(dl.d.phase, downloader_phase_init);
}

TEST(Downloader, RefusedConnectionIsDenyAndRetriedCleanly)
{
	/* A port that was just free: bind it, note it, close it. */
	unsigned port;
	{
		// The destructor at the end of this block stops the accept loop, which looks at its flag
		// about every 50 ms, and closes the listener. From then on connecting to the port is
		// refused.
		LoopbackServer gone([](LoopbackServer &) {});
		port = gone.port();
	}
	Downloader dl;
	ASSERT_EQ(dl.set_url("http://127.0.0.1:" + std::to_string(port) + "/"), ret_ok);
	EXPECT_EQ(dl.step(), ret_deny);
	EXPECT_EQ(dl.d.socket.socket, -1);
	// The second step starts over from a clean state and meets the same refusal, not an error
	// about a half-open socket.
	EXPECT_EQ(dl.step(), ret_deny);
	/* The head was built anew, not appended twice. */
	EXPECT_EQ(str(dl.d.request_header).find("GET", 1), std::string::npos);
}

TEST(DownloaderAsync, NeedsAPoller)
{
	vantorel_downloader_async_t *a = nullptr;
	ASSERT_EQ(vantorel_downloader_async_new(&a), ret_ok);
	// -1 says that no descriptor is registered with a poller.
	EXPECT_EQ(a->fd_added, -1);
	EXPECT_EQ(vantorel_downloader_async_connect(a), ret_error);
	// The failed assertion is printed and turned into ret_error without ending the process, so its
	// text can be captured and checked.
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_downloader_async_step(a), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("assertion `(fdpoll != NULL)' failed"), std::string::npos);
	vantorel_downloader_async_free(a);
}

TEST(DownloaderAsync, WaitsForTheReplyWithoutSpinning)
{
	LoopbackServer server([](LoopbackServer &s) {
		s.read_request();
		s.to_server.wait();
		s.send_text("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nasync");
		s.to_server.wait();
	});
	vantorel_fdpoll_t *poll = nullptr;
	ASSERT_EQ(vantorel_fdpoll_best_new(&poll, 1024, 16), ret_ok);
	vantorel_downloader_async_t *a = nullptr;
	ASSERT_EQ(vantorel_downloader_async_new(&a), ret_ok);
	vantorel_downloader_async_set_fdpoll(a, poll);
	vantorel_buffer_t s = VANTOREL_BUF_INIT;
	std::string url = server.url("/a");
	vantorel_buffer_add(&s, url.data(), url.size());
	ASSERT_EQ(vantorel_downloader_set_url(&a->downloader, &s), ret_ok);
	vantorel_buffer_mrproper(&s);
	ASSERT_EQ(vantorel_downloader_async_connect(a), ret_ok);
	// Connecting also registers the socket with the poller, and fd_added remembers which
	// descriptor that was.
	EXPECT_EQ(a->fd_added, a->downloader.socket.socket);

	ret_t ret = ret_eagain;
	// Sending may take several steps. The comparison relies on the phases being numbered in the
	// order they are passed through.
	for (int i = 0; i < 20 && a->downloader.phase < downloader_phase_read_headers; i++)
		ret = vantorel_downloader_async_step(a);
	EXPECT_EQ(ret, ret_ok);
	// From here the socket has to be watched for reading. If it were still watched for writing,
	// the poll below would find it ready at once, since its send buffer has room, and a caller's
	// loop would spin.
	ASSERT_EQ(a->downloader.phase, downloader_phase_read_headers);

	/* Waiting for the reply: nothing is ready until the server answers. */
	EXPECT_EQ(vantorel_fdpoll_watch(poll, 0), 0);

	server.to_server.raise();
	// Twenty steps must be enough: a step that returned ret_eagain at once without waiting could
	// use them up before the reply arrives.
	for (int i = 0; i < 20 && (ret == ret_ok || ret == ret_eagain); i++)
		ret = vantorel_downloader_async_step(a);
	EXPECT_EQ(ret, ret_eof_have_data);
	EXPECT_EQ(str(a->downloader.body), "async");
	server.to_server.raise();

	// Freed before the poller, because it has to take its descriptor out of it; the count of 0
	// below shows that it did.
	vantorel_downloader_async_free(a);
	EXPECT_EQ(poll->npollfds, 0);
	vantorel_fdpoll_free(poll);
}

} // namespace
