/* Tests of the adaptive replacement cache: the worked example with four
 * entries, synthetic traces (loops, scans, a shifting working set, random
 * keys) checked step by step against a small model of the policy written
 * here, ghost fetch results, references held across eviction and across
 * the release of the cache, configuration and statistics. */
#include "base/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "base/config_reader.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::str;

namespace {

/* ------------------------------------------------------------- the owner */

struct Owner;

// The cache hands its callbacks a plain vantorel_cache_entry_t pointer, and owner_of and
// test_fetch cast it back to this type. That works only while base stays the first member and the
// entries come from test_new.
struct TestEntry {
	vantorel_cache_entry_t base;
	Owner                 *owner;   /* the cache pointer goes when the cache does */
	int                    fetches;
	// The entry's reference count at the moment of the last fetch. It is recorded inside the
	// callback because the count may differ again once the look-up has returned.
	int                    ref_seen_by_fetch;
};

// One cache together with the switches that steer its callbacks and the counters they raise. The
// cache keeps the address of this record as new_cb_param and each entry points back to it, so an
// Owner must stay in place until the cache and any held entry are gone.
struct Owner {
	vantorel_cache_t cache;
	ret_t            fetch_result = ret_ok;
	// Read when an entry is created, not when it is fetched, so a test has to set it before the
	// first look-up of the key.
	bool             install_fetch = true;
	bool             factory_fails = false;
	int              created = 0;
	int              cleaned = 0;
	int              freed   = 0;
};

Owner *owner_of(vantorel_cache_entry_t *e)
{
	return reinterpret_cast<TestEntry *>(e)->owner;
}

// Returns whatever the test has put in fetch_result, so one test can play an owner that delivers,
// denies or fails. The result is read at each call and may be changed after the entry exists.
ret_t test_fetch(vantorel_cache_entry_t *e)
{
	auto *t = reinterpret_cast<TestEntry *>(e);
	t->fetches++;
	t->ref_seen_by_fetch = e->ref_count;
	return owner_of(e)->fetch_result;
}

ret_t test_clean(vantorel_cache_entry_t *e)
{
	owner_of(e)->cleaned++;
	return ret_ok;
}

ret_t test_free(vantorel_cache_entry_t *e)
{
	owner_of(e)->freed++;
	return ret_ok;
}

// The factory behind a look-up of an unknown key. A refused creation returns before anything is
// allocated, counted or stored in *ret. Otherwise the zeroed allocation starts the fetch counter
// at 0, and created goes up once per entry, which lets tests balance it against freed.
ret_t test_new(vantorel_cache_t *cache, vantorel_buffer_t *key, void *param, vantorel_cache_entry_t **ret)
{
	auto *owner = static_cast<Owner *>(param);
	if (owner->factory_fails)
		return ret_nomem;
	auto *n = static_cast<TestEntry *>(calloc(1, sizeof(TestEntry)));
	vantorel_cache_entry_init(&n->base, key, cache, NULL);
	n->owner = owner;
	n->base.clean_cb = test_clean;
	n->base.free_cb  = test_free;
	// With NULL here a ghost of this entry cannot be refilled; the last row of the GhostCase table
	// expects ret_error for it.
	n->base.fetch_cb = owner->install_fetch ? test_fetch : NULL;
	owner->created++;
	*ret = &n->base;
	return ret_ok;
}

ret_t test_stats(vantorel_cache_t *, vantorel_buffer_t *info)
{
	return vantorel_buffer_add(info, "Owner line\n", 11);
}

// Gives each test a fresh cache in owner_ and releases it afterwards. Tests that need to look at
// the state after the release, or several caches, pass an Owner of their own to init and must call
// vantorel_cache_mrproper on it themselves.
class Cache : public ::testing::Test {
protected:
	void SetUp() override { init(&owner_); }
	void TearDown() override { vantorel_cache_mrproper(&owner_.cache); }

	static void init(Owner *owner)
	{
		ASSERT_EQ(vantorel_cache_init(&owner->cache), ret_ok);
		owner->cache.new_cb       = test_new;
		owner->cache.new_cb_param = owner;
	}

	/* Looks `key` up and gives the reference straight back. */
	ret_t touch(const std::string &key)
	{
		// Starting from NULL matters when the look-up fails without an entry: the unref below then
		// gets a null pointer, which it accepts.
		vantorel_cache_entry_t *e = NULL;
		ret_t ret = get(key, &e);
		vantorel_cache_entry_unref(&e);
		return ret;
	}

	// The caller owns the reference left in *e and has to give it back, also when the result is an
	// error, since a ghost whose fetch failed is still handed out.
	ret_t get(const std::string &key, vantorel_cache_entry_t **e)
	{
		Buf k(key);
		return vantorel_cache_get(&owner_.cache, &k, e);
	}

	// Writes a list from its head, the most recently used entry, to its tail, as in "D,C,B,A".
	// Model::join uses the same form, so real and modelled lists compare as strings.
	static std::string keys(vantorel_list_t *head)
	{
		std::string out;
		vantorel_list_t *i;
		vantorel_list_for_each(i, head) {
			if (!out.empty())
				out += ",";
			out += str(VANTOREL_LIST_ENTRY(i, vantorel_cache_entry_t, listed)->key);
		}
		return out;
	}

	std::string t1() { return keys(&owner_.cache._t1); }
	std::string t2() { return keys(&owner_.cache._t2); }
	std::string b1() { return keys(&owner_.cache._b1); }
	std::string b2() { return keys(&owner_.cache._b2); }

	Owner owner_;
};

/* ----------------------------------------------------------- the model */

/* The policy as a plain model: front of each list = most recently used. */
struct Model {
	// c is the capacity in live entries. p is the size T1 is aimed at, between 0 and c; ghost hits
	// move it and replace reads it. A key is in at most one of the four lists.
	int c;
	int p = 0;
	std::list<std::string> t1, t2, b1, b2;
	unsigned hits = 0, misses = 0;

	explicit Model(int capacity) : c(capacity) {}

	// The result tells whether the key was there, so access can test for a hit and unlink the key
	// in one step.
	static bool take(std::list<std::string> &l, const std::string &k)
	{
		auto it = std::find(l.begin(), l.end(), k);
		if (it == l.end())
			return false;
		l.erase(it);
		return true;
	}

	// Turns the least recently used live key of one list into the newest ghost of the other. The
	// source must not be empty; replace checks that before calling.
	static void demote(std::list<std::string> &from, std::list<std::string> &to)
	{
		to.push_front(from.back());
		from.pop_back();
	}

	// Makes room by demoting one live key. T1 pays when it is above its target p, and also when it
	// is exactly at p and the wanted key is a ghost of B2. With p = 1 and one key in T1, a B1 hit
	// therefore demotes from T2, but a B2 hit demotes from T1. If T1 is not chosen and T2 is
	// empty, nothing moves.
	void replace(bool x_in_b2)
	{
		int n1 = int(t1.size());
		if (n1 > 0 && (n1 > p || (n1 == p && x_in_b2)))
			demote(t1, b1);
		else if (!t2.empty())
			demote(t2, b2);
	}

	// One look-up in four cases: live key, ghost of B1, ghost of B2, unknown key. The first three
	// count as hits and end at the front of T2; only an unknown key enters T1.
	void access(const std::string &k)
	{
		if (take(t1, k) || take(t2, k)) {
			hits++;
			t2.push_front(k);
			return;
		}
		if (std::find(b1.begin(), b1.end(), k) != b1.end()) {
			hits++;
			// The step is the whole quotient of the ghost list sizes, at least 1: with two keys in
			// B1 and five in B2 the target grows by 2. It has to be worked out while k is still in
			// B1, which keeps the divisor above zero, and before replace, which compares T1 with
			// the new target.
			p = std::min(c, p + std::max(1, int(b2.size() / b1.size())));
			replace(false);
			take(b1, k);
			t2.push_front(k);
			return;
		}
		if (std::find(b2.begin(), b2.end(), k) != b2.end()) {
			hits++;
			// The mirror of the B1 case: a hit here shrinks the target, stopping at 0. Again k is
			// still in B2, so the division is defined.
			p = std::max(0, p - std::max(1, int(b1.size() / b2.size())));
			replace(true);
			take(b2, k);
			t2.push_front(k);
			return;
		}
		misses++;
		int l1 = int(t1.size() + b1.size());
		int total = l1 + int(t2.size() + b2.size());
		// T1 and B1 together may hold c keys. At that limit either the oldest B1 ghost is
		// forgotten and a live key demoted, or, when T1 alone fills the limit, its oldest key is
		// dropped outright and leaves no ghost.
		if (l1 >= c) {
			if (int(t1.size()) < c) {
				if (!b1.empty())
					b1.pop_back();
				replace(false);
			} else {
				t1.pop_back();
			}
		} else if (total >= c) {
			// Keeps the four lists within 2c keys. With c = 4 and eight keys known, forgetting one
			// B2 ghost leaves seven, replace only moves a key, and the new one brings the total
			// back to eight.
			if (total >= 2 * c && !b2.empty())
				b2.pop_back();
			replace(false);
		}
		t1.push_front(k);
	}

	static std::string join(const std::list<std::string> &l)
	{
		std::string out;
		for (const auto &k : l)
			out += (out.empty() ? "" : ",") + k;
		return out;
	}
};

/* A loop one larger than the cache defeats plain LRU; the keys are first
 * seen twice, so that they start in T2 and the loop drives them through
 * B2 and back. */
std::vector<std::string> trace_loop(int distinct, int rounds)
{
	std::vector<std::string> t;
	for (int i = 0; i < distinct; i++)
		for (int twice = 0; twice < 2; twice++)
			t.push_back("loop" + std::to_string(i));
	for (int r = 0; r < rounds; r++)
		for (int i = 0; i < distinct; i++)
			t.push_back("loop" + std::to_string(i));
	return t;
}

/* A hot set visited between runs of keys that are never seen again. */
std::vector<std::string> trace_scan(int hot, int scan_len, int rounds)
{
	std::vector<std::string> t;
	// Counts on across the rounds, so that no scan key repeats and each one is a certain miss.
	int unique = 0;
	for (int r = 0; r < rounds; r++) {
		for (int i = 0; i < hot; i++)
			t.push_back("hot" + std::to_string(i));
		for (int i = 0; i < hot; i++)
			t.push_back("hot" + std::to_string(i));
		for (int i = 0; i < scan_len; i++)
			t.push_back("scan" + std::to_string(unique++));
	}
	return t;
}

/* A working set that slides over the key space. */
std::vector<std::string> trace_shifting(int window, int steps, unsigned seed)
{
	std::mt19937 rng(seed);
	std::vector<std::string> t;
	for (int s = 0; s < steps; s++) {
		// The window moves up by one key every four steps. With a window of 12, step 8 picks from
		// k2 to k13. Keys that fall behind are not asked for again, while those inside come back
		// at random.
		std::uniform_int_distribution<int> pick(s / 4, s / 4 + window - 1);
		t.push_back("k" + std::to_string(pick(rng)));
	}
	return t;
}

// Uniform picks from a fixed number of keys. The fixed seed repeats the same trace from run to
// run.
std::vector<std::string> trace_random(int keys, int steps, unsigned seed)
{
	std::mt19937 rng(seed);
	std::uniform_int_distribution<int> pick(0, keys - 1);
	std::vector<std::string> t;
	for (int s = 0; s < steps; s++)
		t.push_back("r" + std::to_string(pick(rng)));
	return t;
}

} // namespace

// Follows the lists by hand through an eviction without a ghost, a promotion, a demotion and a
// ghost hit. CacheGhost replays the same keys up to F to get C into B1.
TEST_F(Cache, WorkedExampleWithFourEntries)
{
	owner_.cache.max_size = 4;
	for (const char *k : {"A", "B", "C", "D"})
		EXPECT_EQ(touch(k), ret_ok);
	EXPECT_EQ(t1(), "D,C,B,A");
	EXPECT_EQ(owner_.cache.count_miss, 4u);

	EXPECT_EQ(touch("E"), ret_ok);           /* A leaves without a ghost */
	EXPECT_EQ(t1(), "E,D,C,B");
	EXPECT_EQ(b1(), "");
	EXPECT_EQ(owner_.freed, 1);

	EXPECT_EQ(touch("B"), ret_ok);
	EXPECT_EQ(t1(), "E,D,C");
	EXPECT_EQ(t2(), "B");

	// T1 and B1 hold three keys, below the limit of four, but with B in T2 the cache is full. The
	// target is still 0, so T1 gives up its oldest key.
	EXPECT_EQ(touch("F"), ret_ok);           /* C becomes a ghost */
	EXPECT_EQ(t1(), "F,E,D");
	EXPECT_EQ(b1(), "C");

	EXPECT_EQ(touch("C"), ret_ok);           /* ghost hit */
	// B2 is empty, so the step is the minimum of 1. T1 then has three entries against a target of
	// 1 and loses D to B1, while C moves to T2.
	EXPECT_EQ(owner_.cache.target_t1, 1);
	EXPECT_EQ(t2(), "C,B");
	EXPECT_EQ(b1(), "D");
	EXPECT_EQ(t1(), "F,E");
	EXPECT_EQ(owner_.cache.count_hit, 2u);
	EXPECT_EQ(owner_.cleaned, 1);            /* only A's payload went */
}

struct TraceCase {
	const char              *name;
	int                      capacity;
	std::vector<std::string> trace;
	// When false, only the closing check for ghost hits is left out; the comparison with the model
	// is the same.
	bool                     ghosts = true;   /* the trace hits ghost entries */
};

class CacheTrace : public Cache, public ::testing::WithParamInterface<TraceCase> {};

// Feeds each key to the model and to the real cache and compares the lists, their lengths and the
// target after every step. The assertions end the test at the first difference, since all later
// steps would differ as a consequence.
TEST_P(CacheTrace, FollowsTheModelStepByStep)
{
	const TraceCase &tc = GetParam();
	owner_.cache.max_size = tc.capacity;
	Model model(tc.capacity);

	unsigned ghost_hits = 0;
	for (size_t step = 0; step < tc.trace.size(); step++) {
		const std::string &k = tc.trace[step];
		// Has to be asked before model.access, which moves the key out of the ghost lists.
		bool ghost = std::find(model.b1.begin(), model.b1.end(), k) != model.b1.end() ||
		             std::find(model.b2.begin(), model.b2.end(), k) != model.b2.end();
		ghost_hits += ghost;
		model.access(k);
		ASSERT_EQ(touch(k), ret_ok) << "step " << step;

		ASSERT_EQ(t1(), Model::join(model.t1)) << "T1 after step " << step << " (" << k << ")";
		ASSERT_EQ(t2(), Model::join(model.t2)) << "T2 after step " << step;
		ASSERT_EQ(b1(), Model::join(model.b1)) << "B1 after step " << step;
		ASSERT_EQ(b2(), Model::join(model.b2)) << "B2 after step " << step;
		ASSERT_EQ(owner_.cache.target_t1, model.p) << "target after step " << step;
		ASSERT_EQ(owner_.cache.len_t1, int(model.t1.size()));
		ASSERT_EQ(owner_.cache.len_t2, int(model.t2.size()));
		ASSERT_EQ(owner_.cache.len_b1, int(model.b1.size()));
		ASSERT_EQ(owner_.cache.len_b2, int(model.b2.size()));
		/* ARC's bounds: c live entries, 2c remembered keys. */
		ASSERT_LE(owner_.cache.len_t1 + owner_.cache.len_t2, tc.capacity);
		ASSERT_LE(owner_.cache.len_t1 + owner_.cache.len_b1, tc.capacity);
		ASSERT_LE(owner_.cache.len_t1 + owner_.cache.len_t2 + owner_.cache.len_b1 + owner_.cache.len_b2,
		          2 * tc.capacity);
	}
	EXPECT_EQ(owner_.cache.count_hit, model.hits);
	EXPECT_EQ(owner_.cache.count_miss, model.misses);
	EXPECT_EQ(owner_.cache.count, unsigned(tc.trace.size()));
	size_t map_len = 0;
	vantorel_avl_len(&owner_.cache.map, &map_len);
	// The map indexes ghosts as well as live entries, so its size is the sum of all four lists.
	EXPECT_EQ(map_len, model.t1.size() + model.t2.size() + model.b1.size() + model.b2.size());
	/* Every entry that left the cache was released. */
	EXPECT_EQ(owner_.created - owner_.freed, int(map_len));
	if (tc.ghosts) {
		EXPECT_GT(ghost_hits, 0u) << "the trace should exercise the ghost lists";
	}
}

// The loop traces use one key more than the capacity. The last function turns the case names into
// test names, so they must be unique and limited to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Traces, CacheTrace, ::testing::Values(
	TraceCase{"size1_random",     1,  trace_random(3, 300, 1), false},
	TraceCase{"size2_random",     2,  trace_random(4, 400, 2)},
	TraceCase{"size2_loop",       2,  trace_loop(3, 30)},
	TraceCase{"size4_loop",       4,  trace_loop(5, 40)},
	TraceCase{"size4_scan",       4,  trace_scan(3, 6, 20), false},
	TraceCase{"size8_loop",       8,  trace_loop(9, 40)},
	TraceCase{"size8_scan",       8,  trace_scan(5, 12, 30), false},
	TraceCase{"size8_shifting",   8,  trace_shifting(12, 2000, 3)},
	TraceCase{"size16_shifting",  16, trace_shifting(24, 4000, 4)},
	TraceCase{"size16_random",    16, trace_random(40, 4000, 5)},
	TraceCase{"size32_mixed",     32, [] {
		// Three kinds of load run through one cache, so each phase starts with the lists and the
		// target the previous one left. The key prefixes differ, which keeps the phases from
		// hitting each other's keys.
		auto t = trace_scan(20, 50, 10);
		auto r = trace_random(64, 3000, 6);
		t.insert(t.end(), r.begin(), r.end());
		auto l = trace_loop(40, 20);
		t.insert(t.end(), l.begin(), l.end());
		return t;
	}()}),
	[](const ::testing::TestParamInfo<TraceCase> &info) { return std::string(info.param.name); });

TEST_F(Cache, TargetAdaptsBothWays)
{
	owner_.cache.max_size = 4;
	for (const char *k : {"a", "b", "c", "d", "a", "b", "c", "d"})
		touch(k);
	EXPECT_EQ(t2(), "d,c,b,a");
	touch("x");                       /* T1 empty: T2's victim becomes a ghost */
	touch("y");                       /* T1 above its target: x becomes a ghost */
	EXPECT_EQ(b2(), "a");
	EXPECT_EQ(b1(), "x");
	EXPECT_EQ(owner_.cache.target_t1, 0);

	// Both ghost lists hold one key, so the target rises by 1. T1 is then exactly at its target,
	// and for a B1 hit that means T2 gives up its oldest entry, b.
	touch("x");                       /* recency undervalued */
	EXPECT_EQ(owner_.cache.target_t1, 1);
	// B1 was emptied by the hit on x and B2 now holds b and a, so the quotient is 0 and the
	// minimum step of 1 brings the target back down.
	touch("a");                       /* frequency undervalued */
	EXPECT_EQ(owner_.cache.target_t1, 0);
	touch("a");
	EXPECT_EQ(owner_.cache.target_t1, 0);   /* never below 0 */
}

// The hot keys sit in T2 after their second visit. The scan keys are seen once and stay in T1, and
// as no ghost is hit the target remains 0, so T1 supplies the victim each time.
TEST_F(Cache, ScanDoesNotFlushTheHotSet)
{
	owner_.cache.max_size = 8;
	for (const char *k : {"h1", "h2", "h3", "h1", "h2", "h3"})
		touch(k);
	for (int i = 0; i < 100; i++)
		touch("scan" + std::to_string(i));
	unsigned hits = owner_.cache.count_hit;
	for (const char *k : {"h1", "h2", "h3"})
		touch(k);
	EXPECT_EQ(owner_.cache.count_hit, hits + 3);
	EXPECT_EQ(t2(), "h3,h2,h1");
}

// fetch is what the callback returns and has_fetch whether there is one; expected is the result of
// the look-up, and promoted tells whether the ghost reaches T2 or stays in B1.
struct GhostCase {
	ret_t fetch;
	bool  has_fetch;
	ret_t expected;
	bool  promoted;
};

class CacheGhost : public Cache, public ::testing::WithParamInterface<GhostCase> {};

TEST_P(CacheGhost, FetchResultDecidesPromotion)
{
	const GhostCase &gc = GetParam();
	owner_.cache.max_size     = 4;
	owner_.fetch_result       = gc.fetch;
	owner_.install_fetch      = gc.has_fetch;
	for (const char *k : {"A", "B", "C", "D", "E", "B", "F"})
		touch(k);
	ASSERT_EQ(b1(), "C");

	testing::internal::CaptureStderr();
	vantorel_cache_entry_t *e = NULL;
	EXPECT_EQ(get("C", &e), gc.expected);
	std::string err = testing::internal::GetCapturedStderr();

	ASSERT_NE(e, nullptr);   /* the caller receives the entry either way */
	// One reference belongs to the cache and one to this caller, whether or not the ghost was
	// promoted.
	EXPECT_EQ(e->ref_count, 2);
	EXPECT_EQ(e->in_list, gc.promoted ? cache_t2 : cache_b1);
	EXPECT_EQ(b1().find('C') != std::string::npos, !gc.promoted);
	if (gc.has_fetch && gc.fetch == ret_eagain) {
		EXPECT_NE(err.find("(update_ghost_b1): ret code unknown ret=5"), std::string::npos) << err;
	} else {
		EXPECT_EQ(err, "");
	}
	vantorel_cache_entry_unref(&e);
	EXPECT_EQ(e, nullptr);
}

// A denial promotes the ghost just as a success does. ret_error and ret_no_sys are passed on to
// the caller, while a result the cache does not know becomes ret_error with a message.
INSTANTIATE_TEST_SUITE_P(Results, CacheGhost, ::testing::Values(
	GhostCase{ret_ok,     true,  ret_ok,     true},
	GhostCase{ret_deny,   true,  ret_ok,     true},
	GhostCase{ret_error,  true,  ret_error,  false},
	GhostCase{ret_no_sys, true,  ret_no_sys, false},
	GhostCase{ret_eagain, true,  ret_error,  false},
	GhostCase{ret_ok,     false, ret_error,  false}));

/* A ghost of T2 names its own update in the message. */
TEST_F(Cache, UnknownFetchResultOfAT2GhostIsReportedAsSuch)
{
	owner_.cache.max_size = 4;
	owner_.fetch_result   = ret_eagain;
	// The second round moves all four keys to T2. With T1 empty, the miss on x then pushes out a,
	// the oldest of T2.
	for (const char *k : {"a", "b", "c", "d", "a", "b", "c", "d", "x"})
		touch(k);
	ASSERT_NE(b2().find('a'), std::string::npos) << b2();

	vantorel_cache_entry_t *e = NULL;
	testing::internal::CaptureStderr();
	EXPECT_EQ(get("a", &e), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("(update_ghost_b2): ret code unknown ret=5"), std::string::npos) << err;
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->in_list, cache_b2);
	vantorel_cache_entry_unref(&e);
}

TEST_F(Cache, FetchSeesTheCallersReference)
{
	owner_.cache.max_size = 4;
	for (const char *k : {"a", "b", "c", "d"})
		touch(k);
	vantorel_cache_entry_t *holder = NULL;
	ASSERT_EQ(get("a", &holder), ret_ok);
	// Refreshing b, c and d leaves a as the oldest in T2, so x turns it into a ghost while the
	// holder still has its reference.
	for (const char *k : {"b", "c", "d", "x"})
		touch(k);
	ASSERT_EQ(holder->in_list, cache_b2) << b2();

	/* Cache + holder + this caller: the owner must see three. */
	vantorel_cache_entry_t *e = NULL;
	ASSERT_EQ(get("a", &e), ret_ok);
	EXPECT_EQ(e, holder);
	// The earlier look-up of a found it live in T1 and called no fetch; only the return from the
	// ghost list did.
	EXPECT_EQ(reinterpret_cast<TestEntry *>(e)->fetches, 1);
	EXPECT_EQ(reinterpret_cast<TestEntry *>(e)->ref_seen_by_fetch, 3);
	EXPECT_EQ(e->in_list, cache_t2);
	vantorel_cache_entry_unref(&e);
	vantorel_cache_entry_unref(&holder);
}

TEST_F(Cache, HeldEntriesOutliveEviction)
{
	// At both sizes a is pushed out of a full T1 and leaves no ghost: by the first other key at
	// size 1, by the second at size 2. The holder's reference is then the last one.
	for (int size : {1, 2}) {
		Owner owner;
		init(&owner);
		owner.cache.max_size = size;
		Buf a("a");
		vantorel_cache_entry_t *held = NULL;
		ASSERT_EQ(vantorel_cache_get(&owner.cache, &a, &held), ret_ok);
		for (int i = 0; i < 6; i++) {
			Buf k("other" + std::to_string(i));
			vantorel_cache_entry_t *e = NULL;
			ASSERT_EQ(vantorel_cache_get(&owner.cache, &k, &e), ret_ok);
			vantorel_cache_entry_unref(&e);
		}
		void *found = NULL;
		EXPECT_EQ(vantorel_avl_get(&owner.cache.map, &a, &found), ret_not_found) << "size " << size;
		EXPECT_EQ(held->in_list, cache_no_list);
		EXPECT_EQ(held->ref_count, 1);
		EXPECT_EQ(vantorel_test::str(held->key), "a");   /* still a valid record */
		// The evicted other keys have raised this counter already, so only the difference shows
		// the effect of the last unref.
		int cleaned = owner.cleaned;
		vantorel_cache_entry_unref(&held);
		EXPECT_EQ(owner.cleaned, cleaned + 1);

		/* A new look-up of the key makes a new entry. */
		vantorel_cache_entry_t *again = NULL;
		ASSERT_EQ(vantorel_cache_get(&owner.cache, &a, &again), ret_ok);
		EXPECT_EQ(again->in_list, cache_t1);
		vantorel_cache_entry_unref(&again);
		vantorel_cache_mrproper(&owner.cache);
		EXPECT_EQ(owner.created, owner.freed);
	}
}

TEST_F(Cache, UnrefOfAListedEntryLeavesItAlive)
{
	vantorel_cache_entry_t *e = NULL;
	ASSERT_EQ(get("A", &e), ret_ok);
	EXPECT_EQ(e->ref_count, 2);
	// A bare copy of the pointer without a reference of its own. Reading it after the unref is
	// valid only because the cache still holds the entry.
	vantorel_cache_entry_t *keep = e;
	EXPECT_EQ(vantorel_cache_entry_unref(&e), ret_ok);
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(keep->ref_count, 1);
	EXPECT_EQ(owner_.freed, 0);
	vantorel_cache_entry_t *none = NULL;
	EXPECT_EQ(vantorel_cache_entry_unref(&none), ret_ok);
}

TEST_F(Cache, ReleasingTheCacheReleasesEveryList)
{
	Owner owner;
	init(&owner);
	owner.cache.max_size = 4;
	Buf held_key("held");
	vantorel_cache_entry_t *held = NULL;
	ASSERT_EQ(vantorel_cache_get(&owner.cache, &held_key, &held), ret_ok);
	// By the policy this ends with F in T1, C, B and A in T2, and E and D in B1. The held entry
	// became a ghost at D and was forgotten at F, so only the test's reference keeps it alive when
	// the cache is released.
	for (const char *k : {"A", "B", "A", "B", "C", "D", "E", "F", "C"}) {
		Buf key(k);
		vantorel_cache_entry_t *e = NULL;
		vantorel_cache_get(&owner.cache, &key, &e);
		vantorel_cache_entry_unref(&e);
	}
	ASSERT_GT(owner.cache.len_b1 + owner.cache.len_b2, 0);
	vantorel_cache_mrproper(&owner.cache);
	EXPECT_EQ(owner.freed, owner.created - 1);   /* all but the held one */
	EXPECT_EQ(held->ref_count, 1);
	vantorel_cache_entry_unref(&held);
	EXPECT_EQ(owner.freed, owner.created);
}

// The factory's ret_nomem reaches the caller as ret_error. The look-up still counts as a miss, but
// the list and the caller's pointer stay as they were.
TEST_F(Cache, FailedFactoryInsertsNothing)
{
	owner_.factory_fails = true;
	testing::internal::CaptureStderr();
	vantorel_cache_entry_t *e = NULL;
	EXPECT_EQ(get("A", &e), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(e, nullptr);
	EXPECT_NE(err.find("this should not happen"), std::string::npos) << err;
	EXPECT_EQ(owner_.cache.len_t1, 0);
	EXPECT_EQ(owner_.cache.count_miss, 1u);
}

TEST_F(Cache, EmptyKeyIsRefusedWithoutLeavingAnEntry)
{
	vantorel_cache_entry_t *e = NULL;
	testing::internal::CaptureStderr();
	EXPECT_EQ(get("", &e), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("assertion `key->len > 0' failed"), std::string::npos) << err;
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(owner_.cache.len_t1, 0);
	// Holds whether or not the factory ran: anything it made for the refused key has been released
	// again.
	EXPECT_EQ(owner_.created, owner_.freed);
}

// Sizes go up to the next multiple of four, so 401 gives 404 and 9 gives 12, while 400 stays. The
// setting's name is matched without regard to case, and other settings leave the size alone.
TEST_F(Cache, ConfigureRoundsTheSizeUp)
{
	struct { const char *text; int size; } cases[] = {
		{"c!max_size = 401\n", 404},
		{"c!max_size = 400\n", 400},
		{"c!MAX_SIZE = 7\n", 8},
		{"c!max_size = 9\nc!other = 1\n", 12},
		{"c!other = 1\n", 400},
	};
	for (const auto &tc : cases) {
		// A new cache for each case, so that the one without a size shows the default of 400 and
		// not the value set before it.
		Owner owner;
		init(&owner);
		vantorel_config_node_t conf;
		vantorel_config_node_init(&conf);
		Buf text(tc.text);
		ASSERT_EQ(vantorel_config_reader_parse_string(&conf, &text), ret_ok) << tc.text;
		vantorel_config_node_t *node = NULL;
		ASSERT_EQ(vantorel_config_node_get(&conf, "c", &node), ret_ok);
		EXPECT_EQ(vantorel_cache_configure(&owner.cache, node), ret_ok);
		EXPECT_EQ(owner.cache.max_size, tc.size) << tc.text;
		vantorel_config_node_mrproper(&conf);
		vantorel_cache_mrproper(&owner.cache);
	}
}

// With no look-ups yet, the hit rate must come out as 0.00% although there is nothing to divide
// by. The owner's callback adds its line after the cache's own.
TEST_F(Cache, StatisticsOfAFreshCache)
{
	owner_.cache.stats_cb = test_stats;
	Buf info;
	ASSERT_EQ(vantorel_cache_get_stats(&owner_.cache, &info), ret_ok);
	EXPECT_EQ(info.s(),
	          "T1 size: 0 (real=0)\nB1 size: 0 (real=0)\nT2 size: 0 (real=0)\nB2 size: 0 (real=0)\n"
	          "Max size: 400\nTarget T1 size: 0\nAVL size: 0\nTotal count: 0\nHit count: 0\n"
	          "Miss count: 0\nHit Rate: 0.00%\nOwner line\n");
}

TEST_F(Cache, HitRateOfLargeCounters)
{
	touch("A");
	touch("A");
	touch("A");
	Buf info;
	vantorel_cache_get_stats(&owner_.cache, &info);
	EXPECT_NE(info.s().find("T1 size: 0 (real=0)\nB1 size: 0 (real=0)\nT2 size: 1 (real=1)\n"), std::string::npos);
	EXPECT_NE(info.s().find("AVL size: 1\n"), std::string::npos);
	// One miss and two hits: 200 / 3 is cut to 66, so the decimals are zeros and not 66.67.
	EXPECT_NE(info.s().find("Hit Rate: 66.00%\n"), std::string::npos) << info.s();

	/* Far past the point where hits times 100 wraps in 32 bits. */
	owner_.cache.count_hit  = 4000000000u;
	// The sum of the two counters, 5000000000, does not fit in 32 bits either, so both the product
	// and the divisor need a wider type to give 80.
	owner_.cache.count_miss = 1000000000u;
	Buf big;
	vantorel_cache_get_stats(&owner_.cache, &big);
	EXPECT_NE(big.s().find("Hit Rate: 80.00%\n"), std::string::npos) << big.s();
}
