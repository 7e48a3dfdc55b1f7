/* The Digest nonce table on the cached clock: the nonce form, look-ups
 * that renew, removal, and the one-minute clean-up. */
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

#include "base/bogotime.h"
#include "base/buffer_encode.h"
#include "server/nonce.h"
#include "tests/support/support.h"

using vantorel_test::Buf;

namespace {

class NonceTable : public testing::Test {
protected:
	void SetUp() override
	{
		saved_now = vantorel_bogonow_now;
		vantorel_bogonow_now = 1000000;
		ASSERT_EQ(vantorel_nonce_table_new(&table), ret_ok);
	}
	void TearDown() override
	{
		EXPECT_EQ(vantorel_nonce_table_free(table), ret_ok);
		vantorel_bogonow_now = saved_now;
	}

	std::string generate(void *conn = NULL)
	{
		Buf nonce;
		EXPECT_EQ(vantorel_nonce_table_generate(table, static_cast<vantorel_connection_t *>(conn), &nonce), ret_ok);
		return nonce.s();
	}
	ret_t check(const std::string &nonce)
	{
		Buf b(nonce);
		return vantorel_nonce_table_check(table, &b);
	}
	ret_t remove(const std::string &nonce)
	{
		Buf b(nonce);
		return vantorel_nonce_table_remove(table, &b);
	}
	/* Tree and list must hold the same entries. */
	size_t count()
	{
		size_t in_tree = 0, in_list = 0;
		EXPECT_EQ(vantorel_avl_len(&table->table, &in_tree), ret_ok);
		EXPECT_EQ(vantorel_list_get_len(&table->list, &in_list), ret_ok);
		EXPECT_EQ(in_tree, in_list);
		return in_list;
	}

	vantorel_nonce_table_t *table = NULL;
	time_t saved_now = 0;
};

bool is_lower_hex(const std::string &s)
{
	for (char c : s) {
		if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c)))
			return false;
	}
	return true;
}

} // namespace

TEST_F(NonceTable, GeneratedNoncesAre32LowerHexDigitsAndKnown)
{
	int conn;
	Buf nonce("left over text");
	ASSERT_EQ(vantorel_nonce_table_generate(table, reinterpret_cast<vantorel_connection_t *>(&conn), &nonce),
	          ret_ok);
	EXPECT_EQ(nonce.s().size(), 32u);
	EXPECT_TRUE(is_lower_hex(nonce.s())) << nonce.s();
	EXPECT_EQ(vantorel_nonce_table_check(table, &nonce), ret_ok);
	EXPECT_EQ(count(), 1u);
}

TEST_F(NonceTable, SameConnectionSameSecondStillGivesFreshNonces)
{
	/* Time and connection are all equal: only the random source keeps
	 * these apart, and a client cannot compute them from what it knows. */
	int conn;
	std::set<std::string> seen;
	for (int i = 0; i < 500; i++)
		EXPECT_TRUE(seen.insert(generate(&conn)).second);
	EXPECT_EQ(count(), 500u);

	Buf guess;
	vantorel_buffer_add_ullong16(&guess, static_cast<cullong_t>(vantorel_bogonow_now));
	vantorel_buffer_add_ullong16(&guess, reinterpret_cast<uintptr_t>(&conn));
	vantorel_buffer_encode_md5_digest(&guess);
	EXPECT_EQ(seen.count(guess.s()), 0u);
}

TEST_F(NonceTable, UnknownEmptyAndRemovedNoncesAreNotFound)
{
	std::string a = generate(), b = generate();
	EXPECT_EQ(check(""), ret_not_found);
	EXPECT_EQ(check("0123456789abcdef0123456789abcdef"), ret_not_found);
	EXPECT_EQ(check(a.substr(0, 31)), ret_not_found);
	EXPECT_EQ(remove(""), ret_not_found);
	EXPECT_EQ(remove("0123456789abcdef0123456789abcdef"), ret_not_found);

	EXPECT_EQ(remove(a), ret_ok);
	EXPECT_EQ(check(a), ret_not_found);
	EXPECT_EQ(remove(a), ret_not_found);
	EXPECT_EQ(check(b), ret_ok);
	EXPECT_EQ(count(), 1u);
}

TEST_F(NonceTable, CleanupDropsNoncesUnusedForMoreThanAMinute)
{
	const time_t created = vantorel_bogonow_now;
	std::string idle = generate(), used = generate();

	/* Exactly 60 seconds is not yet "more than" 60. */
	vantorel_bogonow_now = created + 60;
	EXPECT_EQ(vantorel_nonce_table_cleanup(table), ret_ok);
	EXPECT_EQ(count(), 2u);

	/* A look-up 50 seconds after creation carries the nonce past a
	 * clean-up 70 seconds after creation. */
	vantorel_bogonow_now = created + 50;
	EXPECT_EQ(check(used), ret_ok);
	vantorel_bogonow_now = created + 70;
	EXPECT_EQ(vantorel_nonce_table_cleanup(table), ret_ok);
	EXPECT_EQ(check(idle), ret_not_found);
	EXPECT_EQ(count(), 1u);

	/* Renewed at +50: kept through +110, gone after. */
	vantorel_bogonow_now = created + 110;
	EXPECT_EQ(vantorel_nonce_table_cleanup(table), ret_ok);
	EXPECT_EQ(count(), 1u);
	vantorel_bogonow_now = created + 111;
	EXPECT_EQ(vantorel_nonce_table_cleanup(table), ret_ok);
	EXPECT_EQ(check(used), ret_not_found);
	EXPECT_EQ(count(), 0u);
}

TEST_F(NonceTable, CleanupFindsExpiredEntriesAnywhereInTheList)
{
	/* Entries of several ages, some renewed: the expired ones sit between
	 * live ones in the list. */
	std::vector<std::string> nonces;
	for (int i = 0; i < 30; i++) {
		vantorel_bogonow_now = 2000000 + i;
		nonces.push_back(generate());
	}
	vantorel_bogonow_now = 2000000 + 40;
	for (size_t i = 0; i < nonces.size(); i += 3)
		EXPECT_EQ(check(nonces[i]), ret_ok);

	vantorel_bogonow_now = 2000000 + 80; /* plain entries expire when older than 20 */
	EXPECT_EQ(vantorel_nonce_table_cleanup(table), ret_ok);
	for (size_t i = 0; i < nonces.size(); i++) {
		bool alive = (i % 3 == 0) || (2000000 + static_cast<time_t>(i) + 60 >= vantorel_bogonow_now);
		EXPECT_EQ(check(nonces[i]), alive ? ret_ok : ret_not_found) << i;
	}
	EXPECT_EQ(vantorel_avl_check(&table->table), ret_ok);
}

TEST_F(NonceTable, FreeReleasesEveryEntry)
{
	/* The sanitizer build reports a leak if an entry stays behind. */
	for (int i = 0; i < 50; i++)
		generate();
	EXPECT_EQ(count(), 50u);
}
