/* Kept-alive connections at rest (server/connection_idle_private.h): an
 * idle connection gives its record back to the pool and takes one again
 * for its next request, its time-out, a full server or the end of the
 * thread, over real loopback clients. */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bogotime.h"
#include "server/connection_idle_private.h"
#include "server/server.h"
#include "server/thread.h"
#include "tests/server/engine_test.h"
#include "tests/server/server_test.h"
#include "tests/support/net.h"

using namespace vantorel_test;

namespace {

struct Counts {
	cuint_t resting = 0;
	cuint_t records = 0;
};

Counts counts_of(vantorel_thread_t *thd)
{
	Counts c;
	EXPECT_EQ(vantorel_thread_get_record_counts(thd, &c.resting, &c.records), ret_ok);
	return c;
}

/* Steps the halted thread until `done` holds (bounded). */
template <typename F> bool step_until(vantorel_thread_t *thd, F done)
{
	for (int i = 0; i < 400 && !done(); i++) {
		vantorel_bogotime_update();
		vantorel_thread_step_SINGLE_THREAD(thd);
	}
	return done();
}

std::string path_of(size_t i)
{
	return "/fixed/" + std::to_string(10 + i);
}

/* Each connection comes back for its second and third request, in
 * another order than it came to rest: every one gets its own answer and
 * its own count of requests (the third is its last), while the idle ones
 * hold no record. */
TEST_F(Engine, RestingConnectionsComeBackWithTheirStateAndHoldNoRecord)
{
	const size_t n = 40;
	ASSERT_NO_FATAL_FAILURE(start("server!keepalive_max_requests = 3\n"));
	std::vector<std::unique_ptr<Client>> clients;
	for (size_t i = 0; i < n; i++) {
		clients.emplace_back(new Client(port));
		clients[i]->send_all(get(path_of(i)));
		Response r = clients[i]->read_response();
		ASSERT_TRUE(r.complete) << i;
		ASSERT_EQ(r.body, pattern(0, 10 + i)) << i;
	}
	halt();
	Counts idle = counts_of(thd);
	EXPECT_EQ(idle.resting, n);
	EXPECT_EQ(thd->conns_num, n) << "a resting connection is still one of the thread's";
	EXPECT_EQ(thd->active_list_num, 0);
	EXPECT_LE(idle.records, 2u) << "one client at a time was busy";
	resume();

	for (int round = 2; round <= 3; round++) {
		for (size_t k = 0; k < n; k++) {
			size_t i = round == 2 ? n - 1 - k : (k * 7) % n;
			clients[i]->send_all(get(path_of(i)));
			Response r = clients[i]->read_response();
			ASSERT_TRUE(r.complete) << "round " << round << ", client " << i;
			EXPECT_EQ(r.body, pattern(0, 10 + i)) << "round " << round << ", client " << i;
			EXPECT_EQ(r.has("Connection: close\r\n"), round == 3) << "round " << round << ": " << r.head;
			if (round == 3) {
				EXPECT_TRUE(clients[i]->sees_end()) << i;
			}
		}
		if (round == 2) {
			halt();
			EXPECT_EQ(counts_of(thd).resting, n);
			resume();
		}
	}
	halt();
	clients.clear();
	EXPECT_TRUE(drains());
	EXPECT_EQ(counts_of(thd).resting, 0u);
}

/* The next request arrives while the connection rests, in every shape:
 * whole, split, with another behind it, and right behind the answer
 * before the connection had its time to rest. */
TEST_F(Engine, InputReachingARestingConnectionIsServed)
{
	ASSERT_NO_FATAL_FAILURE(start("server!keepalive_max_requests = 100000\n"));
	Client c(port);
	c.send_all(get("/"));
	ASSERT_EQ(c.read_response().body, "hello\n");

	/* While the thread stands still: the bytes are there when it wakes. */
	halt();
	ASSERT_EQ(counts_of(thd).resting, 1u);
	c.send_all(get("/fixed/5") + get("/fixed/6"));
	resume();
	EXPECT_EQ(c.read_response().body, pattern(0, 5));
	EXPECT_EQ(c.read_response().body, pattern(0, 6));

	halt();
	ASSERT_EQ(counts_of(thd).resting, 1u);
	const std::string next = get("/fixed/7");
	c.send_all(next.substr(0, 5));
	ASSERT_TRUE(step_until(thd, [&] { return counts_of(thd).resting == 0; })) << "the first bytes wake it";
	resume();
	c.send_all(next.substr(5));
	EXPECT_EQ(c.read_response().body, pattern(0, 7));

	/* Each answer read, the next request follows at once. */
	for (int i = 0; i < 200; i++) {
		c.send_all(i % 3 == 0 ? get("/fixed/3") + get("/") : get("/fixed/3"));
		Response r = c.read_response();
		ASSERT_TRUE(r.complete) << i;
		ASSERT_EQ(r.body, pattern(0, 3)) << i;
		if (i % 3 == 0) {
			ASSERT_EQ(c.read_response().body, "hello\n") << i;
		}
	}
}

/* A resting connection meets its time-out like any other; the one that
 * came back in time goes on. */
TEST_F(Engine, RestingConnectionTimesOut)
{
	ASSERT_NO_FATAL_FAILURE(start("server!timeout = 1\n"));
	Client quiet(port), busy(port);
	quiet.send_all(get("/"));
	ASSERT_EQ(quiet.read_response().body, "hello\n");
	busy.send_all(get("/"));
	ASSERT_EQ(busy.read_response().body, "hello\n");
	busy.send_all(get("/fixed/4"));
	ASSERT_EQ(busy.read_response().body, pattern(0, 4));

	EXPECT_TRUE(quiet.sees_end(4000)) << "closed at its time-out";
	EXPECT_TRUE(busy.sees_end(4000));
	halt();
	EXPECT_EQ(thd->conns_num, 0u);
	EXPECT_EQ(counts_of(thd).resting, 0u);
}

/* A full server closes the connection that rested longest to take a
 * new one. */
TEST_F(Engine, FullServerClosesTheLongestResting)
{
	ASSERT_NO_FATAL_FAILURE(start("", 3));
	Client first(port), second(port), third(port);
	for (Client *c : {&first, &second, &third}) {
		c->send_all(get("/"));
		ASSERT_EQ(c->read_response().body, "hello\n");
	}
	Client late(port);
	late.send_all(get("/fixed/8"));
	EXPECT_EQ(late.read_response().body, pattern(0, 8));
	EXPECT_TRUE(first.sees_end()) << "the longest resting one made room";
	second.send_all(get("/fixed/2"));
	EXPECT_EQ(second.read_response().body, pattern(0, 2)) << "the others rest on";
}

/* The thread's end closes the resting connections (and frees their
 * records: the sanitizer build sees any left). */
TEST_F(Engine, ThreadEndClosesRestingConnections)
{
	ASSERT_NO_FATAL_FAILURE(start());
	std::vector<std::unique_ptr<Client>> clients;
	for (int i = 0; i < 10; i++) {
		clients.emplace_back(new Client(port));
		clients.back()->send_all(get("/"));
		ASSERT_EQ(clients.back()->read_response().body, "hello\n");
	}
	halt();
	EXPECT_EQ(counts_of(thd).resting, 10u);
	finish();
	for (auto &c : clients)
		EXPECT_TRUE(c->sees_end());
}

} // namespace
