/* The engine end to end: a server object configured with the "bodies"
 * test handler, its thread stepped in a background thread over a real
 * loopback listener, and real clients: raw sockets that split, pipeline,
 * stall and vanish.
 * Under Windows the thread runs on the select-based poller. */
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/bogotime.h"
#include "base/init.h"
#include "base/version.h"
#include "server/connection.h"
#include "server/connection_idle_private.h"
#include "server/server.h"
#include "server/thread.h"
#include "tests/server/engine_test.h"
#include "tests/server/server_test.h"
#include "tests/support/net.h"

using namespace vantorel_test;
namespace net = vantorel_test::net;

namespace {

/* ------------------------------------------------------------- requests */

TEST_F(Engine, PipelinedRequestsInOnePacketAreAllAnswered)
{
	// A fatal assertion inside a helper leaves just that helper, so the wrapper is what stops the
	// test here. Without it a failed start would go on to connect to a port nobody listens on.
	ASSERT_NO_FATAL_FAILURE(start());
	Client c(port);
	// Three requests travel in one send, with a stray empty line before the third. The server has
	// to keep what it read beyond the first head, and skip the empty line instead of taking it for
	// a request line.
	c.send_all(get("/") + get("/fixed/30") + "\r\n" + get("/"));
	// Declarators in one declaration are initialised from left to right, so a, b and d receive the
	// answers in the order they arrive. The same three calls as arguments of one function would
	// have no fixed order.
	Response a = c.read_response(), b = c.read_response(), d = c.read_response();
	ASSERT_TRUE(a.complete && b.complete && d.complete) << a.head << "|" << b.head << "|" << c.pending;
	EXPECT_EQ(a.body, "hello\n");
	EXPECT_EQ(b.body, pattern(0, 30));
	EXPECT_EQ(d.body, "hello\n");
	EXPECT_TRUE(a.has("Connection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n")) << a.head;
	EXPECT_TRUE(a.has("\r\nDate: ") && a.has("\r\nServer: ")) << a.head;
}

TEST_F(Engine, HeadSplitAtEveryByte)
{
	// Each split position costs one request on the same connection, so the limit on kept-alive
	// requests is raised well above the length of the request. Otherwise the server could close
	// the connection halfway through the loop.
	ASSERT_NO_FATAL_FAILURE(start("server!keepalive_max_requests = 1000\n"));
	const std::string request = get("/fixed/7", "Accept: */*\r\n");
	Client c(port);
	// The split runs from 1 to size - 1, so neither part is empty. TCP keeps no message
	// boundaries, so the two sends may still reach the server as one read; the answer has to be
	// the same either way.
	for (size_t split = 1; split < request.size(); split++) {
		c.send_all(request.substr(0, split));
		c.send_all(request.substr(split));
		Response r = c.read_response();
		ASSERT_TRUE(r.complete) << "split at " << split;
		ASSERT_EQ(r.body, pattern(0, 7)) << "split at " << split;
	}
}

/* The bytes of storage a connection's per-request buffers hold. */
size_t request_storage(vantorel_connection_t *conn)
{
	vantorel_buffer_t *big[VANTOREL_CONNECTION_BIG_BUFFERS];
	vantorel_buffer_t *small[VANTOREL_CONNECTION_SMALL_BUFFERS];
	EXPECT_EQ(vantorel_connection_lent_buffers(conn, big, small), ret_ok);
	size_t bytes = conn->body.staging.size;
	// A buffer counts as nothing when it has no block, whatever its size field says. The staging
	// buffer is not among the lent ones and was added above by its size alone.
	for (vantorel_buffer_t *b : big)
		bytes += b->buf != NULL ? b->size : 0;
	for (vantorel_buffer_t *b : small)
		bytes += b->buf != NULL ? b->size : 0;
	return bytes;
}

TEST_F(Engine, SteadyKeepAliveTakesNoNewStorage)
{
	ASSERT_NO_FATAL_FAILURE(start("server!keepalive_max_requests = 1000\n"));
	Client c(port);
	// The lambda returns nothing, as ASSERT needs, and a failure leaves just the lambda; hence the
	// wrapper around its calls. Even rounds ask for the chunked answer and odd rounds for the
	// fixed one, so serve(2) covers one of each and serve(20) ten of each.
	auto serve = [&](int n) {
		for (int i = 0; i < n; i++) {
			c.send_all(get(i % 2 ? "/fixed/12000" : "/chunked/3000/1000"));
			ASSERT_TRUE(c.read_response().complete);
		}
	};
	/* The idle connection rests without its record: the record went back
	 * to the pool with its storage. */
	auto rests = [&] {
		// The counts and lists belong to the server's thread and are read here without a lock, so
		// this check runs between halt() and resume().
		cuint_t resting = 0, records = 0;
		ASSERT_EQ(vantorel_thread_get_record_counts(thd, &resting, &records), ret_ok);
		EXPECT_EQ(thd->active_list_num, 0);
		EXPECT_EQ(resting, 1u);
		EXPECT_EQ(records, 1u);
		ASSERT_EQ(thd->reuse_list_num, 1);
		// The entry is computed from the address of its link inside the connection, which gives a
		// connection only if the list holds one. That is why the length is asserted first and not
		// merely expected.
		EXPECT_EQ(request_storage(VANTOREL_LIST_ENTRY(thd->reuse_list.next, vantorel_connection_t, list_node)), 0u);
	};
	// Two requests warm the pool up with both kinds of answer, so that whatever blocks they need
	// exist before the count is taken.
	ASSERT_NO_FATAL_FAILURE(serve(2));
	halt();
	ASSERT_NO_FATAL_FAILURE(rests());
	cuint_t created = 0, waiting = 0;
	ASSERT_EQ(vantorel_thread_get_storage_counts(thd, &created, &waiting), ret_ok);
	// Without this check the next one could pass with nothing tested, as zero blocks waiting
	// equals zero blocks created.
	EXPECT_GT(created, 0u);
	EXPECT_EQ(waiting, created) << "the idle connection gave every block back";
	resume();
	ASSERT_NO_FATAL_FAILURE(serve(20));
	halt();
	cuint_t created_after = 0;
	ASSERT_EQ(vantorel_thread_get_storage_counts(thd, &created_after, &waiting), ret_ok);
	// Twenty more requests must leave the number of blocks ever created where it was, which means
	// they were served from blocks taken back out of the pool. A leak of one block per request
	// would show up here as growth.
	EXPECT_EQ(created_after, created);
	EXPECT_EQ(waiting, created);
	ASSERT_NO_FATAL_FAILURE(rests());
}

TEST_F(Engine, IdleKeptAliveConnectionHoldsNoBufferStorage)
{
	struct Case {
		const char *name;
		std::string request;
	};
	// The requests put their weight in different places: a 3000-byte query and extra headers on
	// the input side, a 100000-byte body on the output side, and a request body of one 5-byte
	// chunk with its last chunk. Each has to leave the connection equally empty.
	const Case cases[] = {
	    {"small answer", get("/")},
	    {"chunked answer", get("/chunked/3000/1000")},
	    {"large answer", get("/fixed/100000")},
	    {"long target and other headers", get("/fixed/9?" + std::string(3000, 'q'), "X-One: 1\r\nX-Two: 2\r\n")},
	    {"chunked body", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
	                     "5\r\nhello\r\n0\r\n\r\n"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		ASSERT_NO_FATAL_FAILURE(start("server!keepalive_max_requests = 1000\n"));
		Client c(port);
		c.send_all(k.request);
		ASSERT_TRUE(c.read_response().complete);
		halt();
		/* It rests without a record, which went back to the pool empty. */
		cuint_t resting = 0, records = 0;
		ASSERT_EQ(vantorel_thread_get_record_counts(thd, &resting, &records), ret_ok);
		EXPECT_EQ(resting, 1u);
		EXPECT_EQ(thd->active_list_num, 0);
		ASSERT_EQ(thd->reuse_list_num, 1);
		EXPECT_EQ(request_storage(VANTOREL_LIST_ENTRY(thd->reuse_list.next, vantorel_connection_t, list_node)), 0u);
		resume();
		/* The connection serves its next request as before. */
		c.send_all(get("/fixed/30"));
		Response r = c.read_response();
		ASSERT_TRUE(r.complete);
		EXPECT_EQ(r.body, pattern(0, 30));
		// The server is ended before the next case starts its own, so the counts of one record and
		// one resting connection hold for every case and carry nothing over.
		finish();
	}
}

TEST_F(Engine, LingeringConnectionHoldsNoBufferStorage)
{
	ASSERT_NO_FATAL_FAILURE(start());
	Client c(port);
	// The second request sits behind one that asks for the close, so there is input left over when
	// the connection ends its answer. The client keeps its side open, and the server still holds
	// the connection when it is halted.
	c.send_all(get("/fixed/5000", "Connection: close\r\n") + get("/"));
	Response r = c.read_response();
	ASSERT_TRUE(r.complete);
	EXPECT_EQ(r.body, pattern(0, 5000));
	EXPECT_TRUE(r.has("Connection: close\r\n")) << r.head;
	halt();
	// A lingering connection stays on the active list, unlike an idle kept-alive one, which the
	// tests above find on the reuse list.
	ASSERT_EQ(thd->active_list_num, 1);
	vantorel_connection_t *conn = VANTOREL_LIST_ENTRY(thd->active_list.next, vantorel_connection_t, list_node);
	EXPECT_EQ(conn->phase, phase_lingering);
	EXPECT_EQ(request_storage(conn), 0u);
	resume();
}

TEST_F(Engine, PipelinedInputKeepsItsStorageAndIsServed)
{
	ASSERT_NO_FATAL_FAILURE(start("server!keepalive_max_requests = 1000\n"));
	Client c(port);
	const std::string next = get("/fixed/12");
	// Nine bytes of the second head arrive together with the first request. If the connection gave
	// its storage back after the first answer as an idle one does, those bytes would be lost and
	// the rest, sent later, would start in the middle of a request line.
	c.send_all(get("/") + next.substr(0, 9));
	Response a = c.read_response();
	ASSERT_TRUE(a.complete);
	EXPECT_EQ(a.body, "hello\n");
	c.send_all(next.substr(9));
	Response b = c.read_response();
	ASSERT_TRUE(b.complete);
	EXPECT_EQ(b.body, pattern(0, 12));
}

TEST_F(Engine, EveryPollingMethodServes)
{
	for (const char *method : {"epoll", "poll", "select", "win32"}) {
		vantorel_poll_type_t type;
		int sys_limit = 0, limit = 0;
		// A method that this platform does not know, or cannot give descriptor limits for, is
		// passed over. The loop therefore covers the pollers that are available here and does not
		// fail for the others.
		if (vantorel_fdpoll_str_to_method(method, &type) != ret_ok ||
		    vantorel_fdpoll_get_fdlimits(type, &sys_limit, &limit) != ret_ok)
			continue;
		SCOPED_TRACE(method);
		ASSERT_NO_FATAL_FAILURE(start(std::string("server!poll_method = ") + method + "\n", 2));
		const char *name = NULL;
		vantorel_fdpoll_get_method_str(thd->fdpoll, &name);
		// Asking the running poller for its name shows that the configured method is really in
		// use, and not another one in its place.
		EXPECT_STREQ(name, method);

		Client a(port), b(port);
		a.send_all(get("/") + get("/chunked/5000/999"));
		EXPECT_EQ(a.read_response().body, "hello\n");
		EXPECT_EQ(a.read_response().body, pattern(0, 5000));
		b.send_all(get("/fixed/9"));
		EXPECT_EQ(b.read_response().body, pattern(0, 9));
		/* Full: an idle kept-alive connection makes room. */
		Client third(port);
		third.send_all(get("/fixed/9"));
		EXPECT_EQ(third.read_response().body, pattern(0, 9));
		// Both a and b are idle by now and either may be the one closed, so one end is enough. If
		// it was b, the first call uses up its whole wait before b is looked at.
		EXPECT_TRUE(a.sees_end(2000) || b.sees_end(2000));
		finish();
	}
}

TEST_F(Engine, BodyInManyReads)
{
	ASSERT_NO_FATAL_FAILURE(start());
	Client c(port);
	const std::string body = pattern(0, 20000);
	c.send_all("POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 20000\r\n\r\n");
	for (size_t i = 0; i < body.size(); i += 500)
		c.send_all(body.substr(i, 500));
	Response r = c.read_response();
	ASSERT_TRUE(r.complete);
	EXPECT_EQ(r.body, "hello\n");
	// Bytes of the body left unread would be parsed as the start of this request, so a good answer
	// shows that exactly 20000 bytes were consumed.
	c.send_all(get("/"));
	EXPECT_EQ(c.read_response().body, "hello\n") << "the connection stays usable";
}

TEST_F(Engine, AnswersWithoutBody)
{
	ASSERT_NO_FATAL_FAILURE(start());
	Client c(port);
	c.send_all("HEAD /chunked/5000 HTTP/1.1\r\nHost: a\r\n\r\n");
	// The argument says that no body follows. The reader cannot learn that from the head, since
	// the answer to a HEAD request looks like one to a GET.
	Response head = c.read_response(true);
	ASSERT_TRUE(head.complete);
	EXPECT_EQ(head.status, 200);
	EXPECT_FALSE(head.has("Transfer-Encoding")) << head.head;
	EXPECT_TRUE(head.has("Connection: Keep-Alive")) << head.head;

	c.send_all("OPTIONS / HTTP/1.1\r\nHost: a\r\n\r\n");
	Response options = c.read_response(true);
	EXPECT_TRUE(options.has("Allow: GET, HEAD, POST, OPTIONS\r\n")) << options.head;

	/* The handler set a memory block, yet these answers carry nothing. */
	for (const char *status : {"304", "204"}) {
		c.send_all(get(std::string("/status/") + status));
		Response r = c.read_response();
		ASSERT_TRUE(r.complete) << status;
		EXPECT_EQ(r.status, atoi(status));
	}
	c.send_all(get("/"));
	Response after = c.read_response();
	EXPECT_EQ(after.head.substr(0, 15), "HTTP/1.1 200 OK") << "no stray body bytes came before: " << after.head;
	EXPECT_EQ(after.body, "hello\n");
}

TEST_F(Engine, BodiesFixedChunkedMappedAndOwnHead)
{
	ASSERT_NO_FATAL_FAILURE(start());
	Client c(port);

	c.send_all(get("/mmap/300000"));
	Response mapped = c.read_response();
	EXPECT_TRUE(mapped.has("Content-Length: 300000\r\n"));
	EXPECT_EQ(mapped.body, pattern(0, 300000));

	c.send_all(get("/chunked/10000/777"));
	Response chunked = c.read_response();
	EXPECT_TRUE(chunked.chunked) << chunked.head;
	EXPECT_EQ(chunked.body, pattern(0, 10000));

	/* An empty piece in the middle is not the end of the body. */
	c.send_all(get("/gaps/10"));
	Response gaps = c.read_response();
	EXPECT_TRUE(gaps.chunked);
	EXPECT_EQ(gaps.body, pattern(0, 10));

	c.send_all(get("/"));
	EXPECT_EQ(c.read_response().body, "hello\n") << "no second last-chunk after the end";

	/* A body of unknown length on a connection that ends after it is
	 * chunked all the same: without the last chunk a client could not
	 * tell a whole answer from one cut short by the close. */
	Client closing(port);
	closing.send_all(get("/chunked/3000/1000", "Connection: close\r\n"));
	Response last = closing.read_response();
	EXPECT_TRUE(last.chunked) << last.head;
	EXPECT_TRUE(last.has("Connection: close")) << last.head;
	EXPECT_EQ(last.body, pattern(0, 3000));

	Client own(port);
	own.send_all(get("/own/12"));
	Response r = own.read_response();
	// The version and the missing Server header show whose head this is: the server's own heads
	// say HTTP/1.1 and carry a Server line, as other tests here check.
	EXPECT_EQ(r.head.substr(0, 15), "HTTP/1.0 200 OK");
	EXPECT_FALSE(r.has("Server:")) << r.head;
	EXPECT_EQ(r.body, pattern(0, 12));
}

TEST_F(Engine, UnknownLengthUnderHttp10ClosesInsteadOfChunking)
{
	ASSERT_NO_FATAL_FAILURE(start());
	Client c(port);
	// The client asks for keep-alive, but HTTP/1.0 has no chunked coding. With the length unknown,
	// closing the connection is the one way left to mark the end of the body, so the request to
	// keep it open cannot be met.
	c.send_all(get("/chunked/3000/100", "Connection: Keep-Alive\r\n", "HTTP/1.0"));
	Response r = c.read_response();
	EXPECT_TRUE(r.has("Connection: close\r\n")) << r.head;
	EXPECT_FALSE(r.chunked);
	EXPECT_EQ(r.body, pattern(0, 3000));
}

TEST_F(Engine, ErrorAnswers)
{
	ASSERT_NO_FATAL_FAILURE(start());
	struct Case {
		std::string request;
		int         status;
	} cases[] = {
		{"DELETE / HTTP/1.1\r\nHost: a\r\n\r\n", 405},
		{get("/fail-init"), 500},
		{"GET / HTTP/1.1\r\n\r\n", 400},
	};
	for (const Case &test : cases) {
		Client c(port);
		c.send_all(test.request);
		Response r = c.read_response();
		ASSERT_TRUE(r.complete) << test.request;
		EXPECT_EQ(r.status, test.status) << test.request;
		EXPECT_TRUE(r.has("Content-Type: text/html\r\n")) << r.head;
		size_t lengths = 0;
		// A search for one header would pass with two of them as well, so they are counted. Each
		// search starts one character after the last hit and thus finds the next one.
		for (size_t at = r.head.find("Content-Length"); at != std::string::npos; at = r.head.find("Content-Length", at + 1))
			lengths++;
		EXPECT_EQ(lengths, 1u) << r.head;
	}
}

TEST_F(Engine, InternalRestarts)
{
	ASSERT_NO_FATAL_FAILURE(start());
	Client c(port);
	c.send_all(get("/respin/fixed/4"));
	EXPECT_EQ(c.read_response().body, pattern(0, 4));

	// This target asks for another restart each time, so the server has to stop by its own count
	// and answer with an error instead of looping.
	c.send_all(get("/respin-forever"));
	Response r = c.read_response();
	EXPECT_EQ(r.status, 500) << "after 16 restarts";
}

TEST_F(Engine, RangesAreTheFilesBytes)
{
	ASSERT_NO_FATAL_FAILURE(start());
	// The body has 100 bytes, 0 to 99, and both ends of a range are included: "0-0" is one byte,
	// "-5" starts at 100 - 5 = 95, and "90-" gives the last 10. Of "10-20,30-40" the first range
	// alone is answered, 11 bytes. "100-" starts one past the end and "-0" asks for nothing.
	struct Case {
		const char *range;
		int         status;
		size_t      from, count;
	} cases[] = {
		{"bytes=0-9", 206, 0, 10},    {"bytes=-5", 206, 95, 5},     {"bytes=90-", 206, 90, 10},
		{"bytes=0-0", 206, 0, 1},     {"bytes=-100", 206, 0, 100},  {"bytes=10-20,30-40", 206, 10, 11},
		{"bytes=5-3", 416, 0, 0},     {"bytes=0-99999999999", 416, 0, 0},
		{"bytes=x-3", 416, 0, 0},     {"bytes=100-", 416, 0, 0},    {"bytes=-0", 416, 0, 0},
	};
	Client c(port);
	for (const Case &test : cases) {
		// The case before this one closed the client after an error page. The pending bytes go
		// too, or leftovers of the old connection would be read as the start of the next answer.
		if (c.fd < 0) {
			c.fd = net::raw_connect(port);
			c.pending.clear();
		}
		c.send_all(get("/fixed/100", std::string("Range: ") + test.range + "\r\n"));
		Response r = c.read_response();
		ASSERT_TRUE(r.complete) << test.range;
		EXPECT_EQ(r.status, test.status) << test.range;
		if (test.status == 206) {
			EXPECT_EQ(r.body, pattern(test.from, test.count)) << test.range;
		} else {
			c.close(); /* error pages end the connection */
		}
	}
}

/* ---------------------------------------------------------- limits */

TEST_F(Engine, HeadOverTheLimitIsAnswered431)
{
	ASSERT_NO_FATAL_FAILURE(start());
	Client c(port);
	// The header line is not finished and no empty line follows, so the server has to refuse the
	// head by its size while it is still incomplete, not after parsing it.
	c.send_all("GET / HTTP/1.1\r\nHost: a\r\nX-Long: " + std::string(5000, 'x'));
	Response r = c.read_response();
	ASSERT_TRUE(r.complete);
	EXPECT_EQ(r.head.substr(0, 12), "HTTP/1.1 431");
	EXPECT_TRUE(r.has("Connection: close\r\n"));
	EXPECT_TRUE(c.sees_end());
}

TEST_F(Engine, FullServerClosesIdleKeptAliveConnectionsFirstThenAnswers503)
{
	ASSERT_NO_FATAL_FAILURE(start("", 2));
	Client a(port), b(port);
	a.send_all(get("/"));
	ASSERT_EQ(a.read_response().body, "hello\n");

	/* a is idle after its request; b has sent nothing yet, which is no
	 * idleness of a kept-alive connection.  a makes room. */
	Client third(port);
	third.send_all(get("/"));
	EXPECT_EQ(third.read_response().body, "hello\n");
	EXPECT_TRUE(a.sees_end()) << "the idle connection was closed";

	/* Nothing idle any more (b and third are reading a head): 503. */
	b.send_all("GET / HTTP/1.1\r\n");
	third.send_all("GET / HTTP/1.1\r\n");
	halt(); /* the bytes are read before the newcomer knocks */
	// While the background thread is halted, the steps run on the test's own thread. The half
	// heads of b and third are thus read before the next client connects, and the time is brought
	// up to date before each step.
	for (int i = 0; i < 3; i++) {
		vantorel_bogotime_update();
		vantorel_thread_step_SINGLE_THREAD(thd);
	}
	resume();
	Client fifth(port);
	// This client sends nothing, so the 503 depends on the accept alone. The status line is 34
	// bytes long with its line end; the text of the page is looked for after the end was seen,
	// when no more bytes can come.
	ASSERT_TRUE(fifth.need(36));
	EXPECT_EQ(fifth.pending.substr(0, 34), "HTTP/1.0 503 Service Unavailable\r\n");
	EXPECT_TRUE(fifth.sees_end());
	EXPECT_NE(fifth.pending.find("Server run out of resources."), std::string::npos);
	third.send_all("Host: a\r\n\r\n");
	EXPECT_EQ(third.read_response().body, "hello\n") << "the connections already there go on";
}

TEST_F(Engine, KeepAliveUpToTheMaximumNumberOfRequests)
{
	ASSERT_NO_FATAL_FAILURE(start("server!keepalive_max_requests = 3\n"));
	Client c(port);
	for (int i = 1; i <= 3; i++) {
		c.send_all(get("/"));
		Response r = c.read_response();
		ASSERT_TRUE(r.complete) << i;
		// Comparing the two truth values checks both directions: the third answer must announce
		// the close, and the first two must not.
		EXPECT_EQ(r.has("Connection: close\r\n"), i == 3) << "request " << i << ": " << r.head;
	}
	EXPECT_TRUE(c.sees_end());
}

TEST_F(Engine, SlowAndStalledClientsMeetTheTimeout)
{
	ASSERT_NO_FATAL_FAILURE(start("server!timeout = 1\n"));
	auto began = clock_type::now();

	/* One byte at a time: the head never gets more than its time since the
	 * accept. */
	Client slow(port);
	// The padding makes the request more than 200 bytes long. With a wait of up to 50 ms after
	// each byte, sending it all takes some 10 seconds, far more than the time-out of 1, so the
	// head cannot be completed in time.
	const std::string request = get("/", std::string(200, ' ') + "\r\n");
	bool closed = false;
	for (size_t i = 0; i < request.size() && !closed; i++) {
		// The wait is both the pause between bytes and the test for the end, as a connection
		// closed by the server becomes readable. A failing send means the same.
		if (::send(slow.fd, request.data() + i, 1, 0) <= 0)
			closed = true;
		else if (net::wait_readable(slow.fd, 50))
			closed = slow.sees_end(100);
	}
	EXPECT_TRUE(closed || slow.sees_end()) << "a slow head is cut off";
	auto slow_lasted = clock_type::now() - began;
	EXPECT_GE(slow_lasted, std::chrono::milliseconds(900));
	// The upper bound is what shows that the bytes do not renew the time. If they did, the client
	// would still be sending after 4 seconds.
	EXPECT_LT(slow_lasted, std::chrono::seconds(4));

	/* A client that stops reading a large answer. */
	Client stalled(port);
	// The answer is far larger than what the socket buffers hold, so with nobody reading, the
	// server soon cannot write any more and has to wait for the client.
	stalled.send_all(get("/fixed/200000000"));
	auto stalled_began = clock_type::now();
	std::this_thread::sleep_for(std::chrono::milliseconds(2600)); /* the time-out is what is tested */
	size_t got = 0;
	bool   ended = false;
	// What the system had buffered is still delivered after the server gave up, so it has to be
	// read away before the end shows. A quiet connection that stays open leaves the loop with
	// ended false, and the total below the full size shows that the answer was cut short.
	while (clock_type::now() - stalled_began < std::chrono::seconds(8)) {
		if (!net::wait_readable(stalled.fd, 2000))
			break;
		char buf[65536];
		int  n = int(::recv(stalled.fd, buf, sizeof(buf), 0));
		if (n <= 0) {
			ended = true;
			break;
		}
		got += size_t(n);
	}
	EXPECT_TRUE(ended);
	EXPECT_LT(got, size_t(200000000));
}

/* A body sent a byte at a time is cut off at its deadline, however
 * steadily the bytes come; so is a chunk-size line that never ends. */
TEST_F(Engine, SlowBodiesMeetTheirDeadline)
{
	ASSERT_NO_FATAL_FAILURE(start("server!timeout = 1\nserver!post_min_rate = 1024\n"));
	// At about ten bytes a second, neither body can finish within the loop's 10 seconds: the first
	// has 100000 bytes to go, and the second adds to a chunk extension whose line end is not sent,
	// so its data does not even begin.
	const char *heads[] = {
		"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 100000\r\n\r\n",
		"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=",
	};
	for (const char *head : heads) {
		SCOPED_TRACE(head);
		Client slow(port);
		slow.send_all(head);
		bool closed = false;
		auto limit  = clock_type::now() + std::chrono::seconds(10);
		while (!closed && clock_type::now() < limit) {
			if (::send(slow.fd, "a", 1, 0) <= 0)
				closed = true;
			else if (net::wait_readable(slow.fd, 100))
				closed = slow.sees_end(100);
		}
		EXPECT_TRUE(closed) << "bytes kept coming, yet the body's time is up";
	}
}

/* A request that will be refused is answered before its body comes: no
 * "100 Continue", and the 405 names the methods the handler takes. */
TEST_F(Engine, RefusalComesBeforeTheBodyAndWithoutContinue)
{
	ASSERT_NO_FATAL_FAILURE(start());
	Client c(port);
	c.send_all("PUT /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 100000000\r\n\r\n");
	Response r = c.read_response();
	ASSERT_TRUE(r.complete);
	EXPECT_EQ(r.status, 405);
	EXPECT_TRUE(r.has("\r\nAllow: GET, HEAD, POST, OPTIONS\r\n")) << r.head;
	EXPECT_TRUE(c.sees_end()) << "the body on its way is no request";

	/* One that is served gets its 100 first. */
	Client d(port);
	d.send_all("POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
	// The interim answer is 25 bytes with its empty line, and it is taken out before the real one
	// is read. The body is sent afterwards, so a server that waited for the body first would fail
	// here.
	ASSERT_TRUE(d.need(25));
	EXPECT_EQ(d.take(25), "HTTP/1.1 100 Continue\r\n\r\n");
	d.send_all("hello");
	EXPECT_EQ(d.read_response().body, "hello\n");
}

TEST_F(Engine, ClientsVanishingMidAnswerLeaveNothingBehind)
{
	ASSERT_NO_FATAL_FAILURE(start());
	for (int i = 0; i < 4; i++) {
		Client c(port);
		c.send_all(get(i % 2 ? "/mmap/1000000" : "/chunked/5000000/60000"));
		// Waiting for 1000 bytes makes sure the answer is under way, with most of it unsent, when
		// the client goes. Even rounds break off a chunked answer and odd ones a mapped block.
		c.need(1000);
		c.close();
	}
	Client after(port);
	after.send_all(get("/"));
	EXPECT_EQ(after.read_response().body, "hello\n");
	after.close();
	halt();
	EXPECT_TRUE(drains());
	EXPECT_EQ(thd->active_list_num, 0);
	EXPECT_LE(thd->reuse_list_num, 20);
}

TEST_F(Engine, EncodedBodiesLoseTheirLengthAndKeepTheConnection)
{
	ASSERT_NO_FATAL_FAILURE(start());
	Client c(port);
	std::string upper = pattern(0, 70000);
	// The shift from small to capital letters is right for 'a' to 'z' only, so it relies on
	// pattern() yielding nothing else.
	for (char &ch : upper)
		ch = char(ch - 'a' + 'A');

	/* A memory block goes through the encoder too. */
	c.send_all(get("/mmap/70000", "Accept-Encoding: gzip, upper\r\n"));
	Response mapped = c.read_response();
	ASSERT_TRUE(mapped.complete);
	EXPECT_FALSE(mapped.has("Content-Length")) << mapped.head;
	EXPECT_TRUE(mapped.has("Content-Encoding: upper\r\n")) << mapped.head;
	EXPECT_TRUE(mapped.chunked);
	EXPECT_EQ(mapped.body, upper + "!END");

	c.send_all(get("/fixed/26", "Accept-Encoding: upper\r\n"));
	EXPECT_EQ(c.read_response().body, upper.substr(0, 26) + "!END") << "the connection stayed";

	/* A handler writing its own head gets no encoder. */
	Client own(port);
	own.send_all(get("/own/5", "Accept-Encoding: upper\r\n"));
	EXPECT_EQ(own.read_response().body, pattern(0, 5));
}

TEST_F(Engine, ReloadStopsAcceptingOnly)
{
	ASSERT_NO_FATAL_FAILURE(start());
	Client open(port);
	open.send_all(get("/"));
	ASSERT_EQ(open.read_response().body, "hello\n");

	halt();
	// The server's thread reads this flag, so it is changed while that thread is halted.
	srv->wanna_reinit = true;
	resume();

	open.send_all(get("/fixed/3"));
	EXPECT_EQ(open.read_response().body, pattern(0, 3)) << "the open connection is still served";

	Client late(port); /* the system may still complete the handshake */
	if (late.fd >= 0) {
		late.send_all(get("/"));
		EXPECT_FALSE(late.receive_more(300)) << "nobody accepts it";
	}
}

/* The back end the "/park/" requests wait for. */
int accept_backend(net::Listener &backend)
{
	// The wait comes first so that a request that does not reach the back end fails the test
	// instead of blocking it in accept(). The caller owns the descriptor returned and closes it.
	if (!net::wait_readable(backend.fd()))
		return -1;
	return int(::accept(backend.fd(), NULL, NULL));
}

TEST_F(Engine, ParkedConnectionsResumeOrTimeOut)
{
	ASSERT_NO_FATAL_FAILURE(start("server!timeout = 1\n"));
	net::Listener backend;

	Client c(port);
	c.send_all(get("/park/" + std::to_string(backend.port)));
	int peer = accept_backend(backend);
	ASSERT_GE(peer, 0);
	// The text sent here comes back in the answer, which shows that the back end's descriptor woke
	// the parked connection; its client sent nothing more.
	ASSERT_EQ(::send(peer, "ping", 4, 0), 4);
	Response r = c.read_response();
	ASSERT_TRUE(r.complete);
	EXPECT_EQ(r.body, "parked:ping");
	net::raw_close(peer);

	c.send_all(get("/"));
	EXPECT_EQ(c.read_response().body, "hello\n") << "back on the active list, kept alive";

	/* A back end that never answers: the connection keeps the time-out it
	 * had and is closed with it, its descriptor too. */
	Client waiting(port);
	waiting.send_all(get("/park/" + std::to_string(backend.port)));
	int silent = accept_backend(backend);
	ASSERT_GE(silent, 0);
	EXPECT_TRUE(waiting.sees_end(4000));
	char byte;
	// Waiting first keeps recv() from blocking if the server left its descriptor open. Zero and an
	// error both count as closed, since a close may reach the peer either way.
	EXPECT_TRUE(net::wait_readable(silent, 4000));
	EXPECT_LE(::recv(silent, &byte, 1, 0), 0) << "the parked descriptor was closed";
	net::raw_close(silent);
}

} // namespace
