/* AVL tree: a randomized run against a reference map in both key modes,
 * the case flag, walking, the structure check and the printer, release,
 * and the "locked" variant. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/avl.h"
#include "base/avl_r.h"
#include "tests/support/support.h"

using vantorel_test::str;

namespace {

/* The documented key order, written independently: length first, then
 * bytes, folded to lower case unless the tree compares exactly. */
struct KeyLess {
	// Must agree with the mode set on the tree under test, or the two orders drift apart.
	bool exact;
	// With length first, "b" comes before "ab" although 'a' is the smaller letter. With folding,
	// "AB" and "ab" are neither less than the other, so the map takes them for one key, as the
	// tree should.
	bool operator()(const std::string &a, const std::string &b) const
	{
		if (a.size() != b.size())
			return a.size() < b.size();
		for (size_t i = 0; i < a.size(); i++) {
			// std::tolower needs values in the unsigned char range, and a signed char would sort
			// bytes above 127 before the others.
			unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
			if (!exact) {
				x = (unsigned char)std::tolower(x);
				y = (unsigned char)std::tolower(y);
			}
			if (x != y)
				return x < y;
		}
		return false;
	}
};

using Reference = std::map<std::string, void *, KeyLess>;

// Walk callback: param is the vector to fill, and returning ret_ok lets the walk go on.
ret_t collect(vantorel_buffer_t *key, void *value, void *param)
{
	auto *out = static_cast<std::vector<std::pair<std::string, void *>> *>(param);
	out->emplace_back(str(*key), value);
	return ret_ok;
}

std::vector<std::pair<std::string, void *>> walk(vantorel_avl_t *avl)
{
	std::vector<std::pair<std::string, void *>> out;
	EXPECT_EQ(vantorel_avl_while(avl, collect, &out, NULL, NULL), ret_ok);
	return out;
}

/* Walks the tree against a reference in step, without copying keys. */
struct WalkAgainst {
	// next is the entry the tree should deliver now; end keeps match_next from reading past the
	// last one.
	Reference::const_iterator next, end;
	// Keys matched so far, printed on failure to show where the walk went wrong.
	size_t visited;
};

// Anything but ret_ok stops the walk and becomes its result, so a wrong, misplaced or surplus node
// shows up as ret_error. A node missing at the end cannot be seen here: the caller has to check
// that next has reached end.
ret_t match_next(vantorel_buffer_t *key, void *value, void *param)
{
	auto *walk = static_cast<WalkAgainst *>(param);
	// The order of these tests matters: end must not be dereferenced, and memcmp may read key->len
	// bytes only once the lengths are known to agree.
	if (walk->next == walk->end || walk->next->first.size() != key->len ||
	    memcmp(walk->next->first.data(), key->buf, key->len) != 0 || walk->next->second != value)
		return ret_error;
	++walk->next;
	walk->visited++;
	return ret_ok;
}

/* Balances within -1..1 (vantorel_avl_check only compares them with the
 * heights); answers the height. */
int balanced_height(const vantorel_avl_node_t *node, bool *ok)
{
	// Where there is no child, left and right hold threads to neighbouring nodes instead.
	// Following one would lead back up the tree, so the child flags decide, not the pointers.
	int left = node->left_child ? balanced_height(node->left, ok) : 0;
	int right = node->right_child ? balanced_height(node->right, ok) : 0;
	// The flag is only ever cleared, so one bad node anywhere is remembered; the caller must set
	// it to true first.
	if (node->balance < -1 || node->balance > 1)
		*ok = false;
	return 1 + std::max(left, right);
}

// An empty tree counts as balanced.
bool is_balanced(vantorel_avl_t *avl)
{
	bool ok = true;
	if (avl->root != NULL)
		balanced_height(avl->root, &ok);
	return ok;
}

// Makes a distinct pointer from a number. It points to nothing, so it may be compared but not
// dereferenced or freed.
void *as_value(int i)
{
	return reinterpret_cast<void *>(static_cast<intptr_t>(i));
}

// Gives each test a fresh tree in the default mode. The teardown passes no release function,
// because the tests built on it store addresses of local variables, numbers from as_value or
// nulls, none of which may be freed.
class AvlTree : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(vantorel_avl_init(&avl), ret_ok); }
	void TearDown() override { vantorel_avl_mrproper(&avl, NULL); }
	vantorel_avl_t avl;
};

} // namespace

/* Random adds, gets and deletes over a key space with case variants, so
 * that the case-insensitive tree sees many collisions; after every step
 * the structure must check and the walk must equal the reference. */
class AvlRandomized : public AvlTree, public ::testing::WithParamInterface<bool> {};

TEST_P(AvlRandomized, MatchesReferenceMap)
{
	const bool exact = GetParam();
	// The mode decides the key order, so it is set while the tree is still empty.
	vantorel_avl_set_case(&avl, exact);
	Reference reference(KeyLess{exact});

	// Fixed seeds, one for each mode, repeat the same sequence of steps on every run.
	std::mt19937 rng(exact ? 2024 : 4711);
	const char alphabet[] = "aAbBcC0";
	auto random_key = [&]() {
		// One to four characters out of seven give 7 + 49 + 343 + 2401 = 2800 exact keys. Folding
		// leaves a, b, c and 0, hence 4 + 16 + 64 + 256 = 340, so 3000 steps hit present keys
		// often.
		std::string key(1 + rng() % 4, ' ');
		for (char &c : key)
			c = alphabet[rng() % 7];
		return key;
	};

	size_t largest = 0;
	for (int step = 0; step < 3000; step++) {
		std::string key = random_key();
		// Starting at 1 keeps the value apart from the null that the out-variables below begin
		// with.
		void *value = as_value(step + 1);
		bool present = reference.count(key) != 0;
		// Of the eight outcomes, 0 to 4 add, 5 and 6 delete, and 7 looks up.
		int op = int(rng() % 8);

		if (op < 5) {  /* the tree grows for a while, then churns */
			// Adding a present key must fail and leave the old value in place, which the lookup
			// after it confirms.
			void *before = present ? reference[key] : NULL;
			ASSERT_EQ(vantorel_avl_add_ptr(&avl, key.c_str(), value), present ? ret_error : ret_ok) << key;
			if (!present)
				reference[key] = value;
			void *now = NULL;
			ASSERT_EQ(vantorel_avl_get_ptr(&avl, key.c_str(), &now), ret_ok);
			ASSERT_EQ(now, present ? before : value);
		} else if (op < 7) {
			void *removed = NULL;
			ASSERT_EQ(vantorel_avl_del_ptr(&avl, key.c_str(), &removed), present ? ret_ok : ret_not_found) << key;
			if (present) {
				// Compare before erasing: reference[key] on an erased key would insert a new entry
				// with a null value.
				ASSERT_EQ(removed, reference[key]);
				reference.erase(key);
			}
		} else {
			void *found = NULL;
			ASSERT_EQ(vantorel_avl_get_ptr(&avl, key.c_str(), &found), present ? ret_ok : ret_not_found) << key;
			if (present) {
				ASSERT_EQ(found, reference[key]);
			}
		}

		ASSERT_EQ(vantorel_avl_check(&avl), ret_ok) << "after step " << step;
		ASSERT_TRUE(is_balanced(&avl)) << "after step " << step;
		/* Keys in tree order; in the case-insensitive tree the stored
		 * spelling is the one first added, as in the reference. */
		WalkAgainst against{reference.begin(), reference.end(), 0};
		ASSERT_EQ(vantorel_avl_while(&avl, match_next, &against, NULL, NULL), ret_ok)
		        << "after step " << step << ", node " << against.visited;
		// Entries left over here are keys the tree has lost, which match_next had no chance to
		// notice.
		ASSERT_TRUE(against.next == against.end) << "after step " << step;
		largest = std::max(largest, reference.size());
	}
	EXPECT_GT(largest, 100u);  /* the run reached trees of some depth */

	/* Empty it in random order. */
	std::vector<std::string> keys;
	for (auto &entry : reference)
		keys.push_back(entry.first);
	std::shuffle(keys.begin(), keys.end(), rng);
	for (auto &key : keys) {
		ASSERT_EQ(vantorel_avl_del_ptr(&avl, key.c_str(), NULL), ret_ok) << key;
		ASSERT_EQ(vantorel_avl_check(&avl), ret_ok);
	}
	EXPECT_EQ(avl.root, nullptr);
	// Starts at a wrong value, so the zero below must have been written by the call.
	size_t len = 1;
	EXPECT_EQ(vantorel_avl_len(&avl, &len), ret_ok);
	EXPECT_EQ(len, 0u);
}

INSTANTIATE_TEST_SUITE_P(CaseModes, AvlRandomized, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Exact" : "IgnoringCase"; });

// Mind the field: case_insensitive is false in a fresh tree, yet that tree folds case. Exact
// comparison is what vantorel_avl_set_case with true turns on.
TEST_F(AvlTree, DefaultIgnoresCaseAndTheFlagMakesItExact)
{
	int first = 1, second = 2;
	void *found = NULL;

	/* A fresh tree: abc and ABC are one key. */
	EXPECT_EQ(avl.case_insensitive, false);
	ASSERT_EQ(vantorel_avl_add_ptr(&avl, "abc", &first), ret_ok);
	EXPECT_EQ(vantorel_avl_get_ptr(&avl, "ABC", &found), ret_ok);
	EXPECT_EQ(found, &first);
	EXPECT_EQ(vantorel_avl_add_ptr(&avl, "AbC", &second), ret_error);
	EXPECT_EQ(vantorel_avl_del_ptr(&avl, "ABC", &found), ret_ok);
	EXPECT_EQ(avl.root, nullptr);

	/* Switched to true: the keys differ, and upper case sorts first. */
	vantorel_avl_t exact;
	vantorel_avl_init(&exact);
	vantorel_avl_set_case(&exact, true);
	ASSERT_EQ(vantorel_avl_add_ptr(&exact, "abc", &first), ret_ok);
	EXPECT_EQ(vantorel_avl_get_ptr(&exact, "ABC", &found), ret_not_found);
	EXPECT_EQ(vantorel_avl_add_ptr(&exact, "ABC", &second), ret_ok);
	EXPECT_EQ(vantorel_avl_get_ptr(&exact, "ABC", &found), ret_ok);
	EXPECT_EQ(found, &second);
	auto walked = walk(&exact);
	ASSERT_EQ(walked.size(), 2u);
	// Both keys have three bytes, so the first byte decides: 'A' is 65 and 'a' is 97.
	EXPECT_EQ(walked[0].first, "ABC");
	EXPECT_EQ(walked[1].first, "abc");
	// This tree is local to the test and not covered by the fixture's teardown.
	vantorel_avl_mrproper(&exact, NULL);
}

TEST_F(AvlTree, DuplicateAndEmptyKeysAreRefused)
{
	int first = 1, second = 2;
	void *found = NULL;
	ASSERT_EQ(vantorel_avl_add_ptr(&avl, "key", &first), ret_ok);
	EXPECT_EQ(vantorel_avl_add_ptr(&avl, "key", &second), ret_error);
	EXPECT_EQ(vantorel_avl_get_ptr(&avl, "key", &found), ret_ok);
	EXPECT_EQ(found, &first);

	// An empty key is an error for all three operations, distinct from the ret_not_found that an
	// absent key gives.
	vantorel_buffer_t empty = VANTOREL_BUF_INIT;
	EXPECT_EQ(vantorel_avl_add(&avl, &empty, &second), ret_error);
	EXPECT_EQ(vantorel_avl_get(&avl, &empty, &found), ret_error);
	EXPECT_EQ(vantorel_avl_del(&avl, &empty, &found), ret_error);
	EXPECT_EQ(vantorel_avl_add_ptr(&avl, "", &second), ret_error);

	/* The tree copies the key: the caller's buffer may change afterwards. */
	vantorel_buffer_t key = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&key, "copied", 6);
	ASSERT_EQ(vantorel_avl_add(&avl, &key, &second), ret_ok);
	vantorel_buffer_clean(&key);
	vantorel_buffer_add(&key, "XXXXXX", 6);
	EXPECT_EQ(vantorel_avl_get_ptr(&avl, "copied", &found), ret_ok);
	EXPECT_EQ(found, &second);
	vantorel_buffer_mrproper(&key);

	/* Absent keys, with a null out-argument. */
	EXPECT_EQ(vantorel_avl_get_ptr(&avl, "absent", NULL), ret_not_found);
	EXPECT_EQ(vantorel_avl_del_ptr(&avl, "absent", NULL), ret_not_found);
	EXPECT_EQ(vantorel_avl_get_ptr(&avl, "key", NULL), ret_ok);
}

namespace {
struct StopAt {
	std::string key;
	std::vector<std::string> seen;
};

// Records the key before testing it, so the key that stops the walk is also in seen. ret_eof ends
// the walk and is handed on as its result.
ret_t stop_at(vantorel_buffer_t *key, void *, void *param)
{
	auto *stop = static_cast<StopAt *>(param);
	stop->seen.push_back(str(*key));
	return str(*key) == stop->key ? ret_eof : ret_ok;
}
} // namespace

TEST_F(AvlTree, WhileVisitsShorterKeysFirstAndStopsOnRequest)
{
	int values[4] = {};
	const char *keys[] = {"aaa", "zz", "b", "ab"};
	for (int i = 0; i < 4; i++)
		ASSERT_EQ(vantorel_avl_add_ptr(&avl, keys[i], &values[i]), ret_ok);

	StopAt stop{"ab", {}};
	vantorel_buffer_t *key = NULL;
	void **slot = NULL;
	// When the callback stops the walk, key and slot are set to those of the node it stopped at.
	EXPECT_EQ(vantorel_avl_while(&avl, stop_at, &stop, &key, &slot), ret_eof);
	EXPECT_EQ(stop.seen, (std::vector<std::string>{"b", "ab"}));
	ASSERT_NE(key, nullptr);
	EXPECT_EQ(str(*key), "ab");

	/* The slot is the node's own: writing through it changes the value. */
	ASSERT_NE(slot, nullptr);
	// "ab" is the fourth key in the array, hence index 3.
	EXPECT_EQ(*slot, &values[3]);
	*slot = &values[0];
	void *found = NULL;
	vantorel_avl_get_ptr(&avl, "ab", &found);
	EXPECT_EQ(found, &values[0]);

	// "none" is not in the tree, so this walk runs to the end and shows the full order.
	stop = StopAt{"none", {}};
	EXPECT_EQ(vantorel_avl_while(&avl, stop_at, &stop, NULL, NULL), ret_ok);
	EXPECT_EQ(stop.seen, (std::vector<std::string>{"b", "ab", "zz", "aaa"}));

	size_t len = 0;
	EXPECT_EQ(vantorel_avl_len(&avl, &len), ret_ok);
	EXPECT_EQ(len, 4u);

	vantorel_avl_t empty;
	vantorel_avl_init(&empty);
	stop = StopAt{"none", {}};
	EXPECT_EQ(vantorel_avl_while(&empty, stop_at, &stop, NULL, NULL), ret_ok);
	EXPECT_TRUE(stop.seen.empty());
}

namespace {
// param is the tree being walked. A failed deletion becomes ret_error, which stops the walk and
// fails the test.
ret_t delete_visited(vantorel_buffer_t *key, void *, void *param)
{
	return vantorel_avl_del(static_cast<vantorel_avl_t *>(param), key, NULL) == ret_ok ? ret_ok : ret_error;
}
} // namespace

TEST_F(AvlTree, WhileCallbackMayDeleteTheNodeItVisits)
{
	// 7919 shares no factor with 1000, so the 200 keys are distinct (0, 919, 838, ...) and no add
	// is refused as a duplicate. They arrive out of order and differ in length.
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(vantorel_avl_add_ptr(&avl, std::to_string(i * 7919 % 1000).c_str(), NULL), ret_ok);
	/* The callback hands the node's own key to the deletion. */
	EXPECT_EQ(vantorel_avl_while(&avl, delete_visited, &avl, NULL, NULL), ret_ok);
	EXPECT_EQ(avl.root, nullptr);
}

TEST_F(AvlTree, AscendingInsertsStayBalancedAndDeleteToEmpty)
{
	char key[16];
	for (int i = 0; i < 1000; i++) {
		// Zero padding gives the keys equal length, so tree order is numeric order and each insert
		// lands at the far right. Without rotations the tree would become a chain of 1000 nodes.
		snprintf(key, sizeof key, "%04d", i);
		ASSERT_EQ(vantorel_avl_add_ptr(&avl, key, as_value(i)), ret_ok);
	}
	EXPECT_EQ(vantorel_avl_check(&avl), ret_ok);
	EXPECT_TRUE(is_balanced(&avl));
	bool ok = true;
	// For 1000 keys, 1.44 * log2(1002) is about 14.36, so at most 14 levels, a single node
	// counting as one.
	EXPECT_LE(balanced_height(avl.root, &ok), 14);  /* AVL bound: 1.44 log2(n + 2) */

	/* Delete every key in a scrambled order, checking as it shrinks. */
	std::vector<int> order(1000);
	std::iota(order.begin(), order.end(), 0);
	std::shuffle(order.begin(), order.end(), std::mt19937(7));
	for (int i : order) {
		snprintf(key, sizeof key, "%04d", i);
		void *removed = NULL;
		ASSERT_EQ(vantorel_avl_del_ptr(&avl, key, &removed), ret_ok) << key;
		ASSERT_EQ(removed, as_value(i));
		ASSERT_EQ(vantorel_avl_check(&avl), ret_ok) << "after deleting " << key;
		ASSERT_TRUE(is_balanced(&avl));
	}
	EXPECT_EQ(avl.root, nullptr);
}

TEST_F(AvlTree, DeletingTheOnlyNodeEmptiesTheTree)
{
	ASSERT_EQ(vantorel_avl_add_ptr(&avl, "root", NULL), ret_ok);
	// The default mode folds case, so the other spelling deletes the node.
	EXPECT_EQ(vantorel_avl_del_ptr(&avl, "ROOT", NULL), ret_ok);
	EXPECT_EQ(avl.root, nullptr);
	EXPECT_EQ(vantorel_avl_check(&avl), ret_ok);
	EXPECT_EQ(vantorel_avl_del_ptr(&avl, "root", NULL), ret_not_found);
	ASSERT_EQ(vantorel_avl_add_ptr(&avl, "again", NULL), ret_ok);
	EXPECT_EQ(vantorel_avl_get_ptr(&avl, "again", NULL), ret_ok);
}

/* Each corruption must be reported with its own message. */
TEST_F(AvlTree, CheckReportsBrokenThreadsAndBalances)
{
	/* "bb" at the root, "a" on its left, "ccc" on its right. */
	for (const char *k : {"bb", "a", "ccc"})
		ASSERT_EQ(vantorel_avl_add_ptr(&avl, k, NULL), ret_ok);
	ASSERT_EQ(vantorel_avl_check(&avl), ret_ok);
	vantorel_avl_node_t *root = avl.root;
	// The table below relies on this shape and reads through both children.
	ASSERT_TRUE(root->left_child && root->right_child);

	// field is the pointer to damage and wrong the value put there. "a" has no right child and
	// "ccc" no left one, so those pointers are threads to "bb"; each row makes one of them skip
	// the root and name the node on the far side.
	struct Case {
		const char *message;
		vantorel_avl_node_t **field;
		vantorel_avl_node_t *wrong;
	} cases[] = {
		{"previous", &root->left->right, root->right},
		{"next", &root->right->left, root->left},
	};
	for (auto &c : cases) {
		// Put back at the end of the round, so each message comes from a single fault and the
		// teardown meets an intact tree.
		vantorel_avl_node_t *saved = *c.field;
		*c.field = c.wrong;
		testing::internal::CaptureStderr();
		EXPECT_EQ(vantorel_avl_check(&avl), ret_error);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find(std::string("avl.cpp:")), std::string::npos) << err;
		EXPECT_NE(err.find(std::string(": ") + c.message + "\n"), std::string::npos) << err;
		*c.field = saved;
	}

	// "a" is a leaf, so its balance has to be 0. The value 1 is within the permitted range and is
	// wrong only against the real heights, which is what the check compares.
	root->left->balance = 1;
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_avl_check(&avl), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find(": Balance\n"), std::string::npos);
	root->left->balance = 0;
	EXPECT_EQ(vantorel_avl_check(&avl), ret_ok);
}

TEST_F(AvlTree, PrintShowsNodesInTreeShape)
{
	testing::internal::CaptureStdout();
	EXPECT_EQ(vantorel_avl_print(&avl), ret_ok);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "<null />\n");

	int a = 0, b = 0, c = 0;
	// "b" goes in first and stays the root, with the other two below it, so the expected shape
	// needs no rotation.
	vantorel_avl_add_ptr(&avl, "b", &b);
	vantorel_avl_add_ptr(&avl, "a", &a);
	vantorel_avl_add_ptr(&avl, "c", &c);
	char expected[512];
	// A node's element encloses its children, left before right, and closes after them. The
	// addresses are formatted with %p here too, since their look depends on the platform.
	snprintf(expected, sizeof expected,
	         "<node key=\"b\" value=\"%p\">\n"
	         "<node key=\"a\" value=\"%p\">\n</node>\n"
	         "<node key=\"c\" value=\"%p\">\n</node>\n"
	         "</node>\n",
	         (void *)&b, (void *)&a, (void *)&c);
	testing::internal::CaptureStdout();
	EXPECT_EQ(vantorel_avl_print(&avl), ret_ok);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

namespace {
// Values in the order they were released. It is shared by several tests, so clear it before the
// call under test.
std::vector<int> released;
// Reads the number before freeing it. The value must come from malloc, as heap_int provides.
void release_value(void *value)
{
	released.push_back(*static_cast<int *>(value));
	free(value);
}
int *heap_int(int v)
{
	int *p = static_cast<int *>(malloc(sizeof(int)));
	*p = v;
	return p;
}
} // namespace

TEST(AvlRelease, FreeReleasesEveryValueInKeyOrder)
{
	vantorel_avl_t *avl = NULL;
	ASSERT_EQ(vantorel_avl_new(&avl), ret_ok);
	EXPECT_EQ(avl->case_insensitive, false);
	const char *keys[] = {"delta", "a", "ccc", "bb", "ee"};
	for (int i = 0; i < 5; i++)
		ASSERT_EQ(vantorel_avl_add_ptr(avl, keys[i], heap_int(i)), ret_ok);
	// Has no value to release: the walk over five numbers below must not gain a sixth entry, nor
	// may release_value be given a null to read.
	ASSERT_EQ(vantorel_avl_add_ptr(avl, "no-value", NULL), ret_ok);

	released.clear();
	EXPECT_EQ(vantorel_avl_free(avl, release_value), ret_ok);
	/* a, bb, ee, ccc, delta; the null value is not handed over. */
	EXPECT_EQ(released, (std::vector<int>{1, 3, 4, 2, 0}));

	// A null tree is accepted and reported as success.
	EXPECT_EQ(vantorel_avl_mrproper(NULL, release_value), ret_ok);
}

TEST(AvlRelease, MrproperWithoutFunctionLeavesValuesAndEmptiesTree)
{
	vantorel_avl_t avl;
	vantorel_avl_init(&avl);
	vantorel_avl_set_case(&avl, true);
	int value = 5;
	// All 50 nodes share the address of one local variable, so the release below must go without a
	// function.
	for (int i = 0; i < 50; i++)
		ASSERT_EQ(vantorel_avl_add_ptr(&avl, std::to_string(i).c_str(), &value), ret_ok);
	EXPECT_EQ(vantorel_avl_mrproper(&avl, NULL), ret_ok);
	EXPECT_EQ(avl.root, nullptr);
	EXPECT_EQ(value, 5);
	/* The tree is reusable, in the mode it had. */
	ASSERT_EQ(vantorel_avl_add_ptr(&avl, "x", &value), ret_ok);
	// Not finding the other spelling shows that exact comparison outlived the release.
	EXPECT_EQ(vantorel_avl_get_ptr(&avl, "X", NULL), ret_not_found);
	vantorel_avl_mrproper(&avl, NULL);
}

TEST(AvlLockedVariant, ForwardsToTheTreeAndReleasesItsRecord)
{
	vantorel_avl_r_t tree;
	ASSERT_EQ(vantorel_avl_r_init(&tree), ret_ok);
	EXPECT_NE(tree.priv, nullptr);
	EXPECT_EQ(tree.avl.case_insensitive, false);

	vantorel_buffer_t key = VANTOREL_BUF_INIT, upper = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&key, "name", 4);
	vantorel_buffer_add(&upper, "NAME", 4);
	void *found = NULL;
	int *value = heap_int(9);

	ASSERT_EQ(vantorel_avl_r_add(&tree, &key, value), ret_ok);
	EXPECT_EQ(vantorel_avl_r_add(&tree, &upper, NULL), ret_error);
	EXPECT_EQ(vantorel_avl_r_get(&tree, &upper, &found), ret_ok);
	EXPECT_EQ(found, value);
	EXPECT_EQ(vantorel_avl_r_del(&tree, &key, &found), ret_ok);
	// Deletion hands the value back without freeing it, so the same pointer can be added again
	// below.
	EXPECT_EQ(found, value);
	EXPECT_EQ(vantorel_avl_r_get(&tree, &key, NULL), ret_not_found);

	/* Values left in the tree go through the free function. */
	ASSERT_EQ(vantorel_avl_r_add(&tree, &key, value), ret_ok);
	released.clear();
	EXPECT_EQ(vantorel_avl_r_mrproper(&tree, release_value), ret_ok);
	EXPECT_EQ(released, (std::vector<int>{9}));
	EXPECT_EQ(tree.priv, nullptr);
	EXPECT_EQ(tree.avl.root, nullptr);

	// The tree keeps copies of its keys, so these buffers are still the test's to release.
	vantorel_buffer_mrproper(&key);
	vantorel_buffer_mrproper(&upper);
}
