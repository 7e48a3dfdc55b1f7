/* The nonce table shared by forked processes: what one process issues the
 * others know, a count used in one is used in all, and the fixed table
 * makes room by dropping the nonce unused for longest. */
#include <gtest/gtest.h>

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/bogotime.h"
#include "server/nonce.h"
#include "tests/support/support.h"

using vantorel_test::Buf;

namespace {

constexpr cuint_t capacity = 64;

class SharedNonces : public testing::Test {
protected:
	static void SetUpTestSuite() { ASSERT_EQ(vantorel_nonce_table_share(capacity), ret_ok); }

	void SetUp() override
	{
		saved_now = vantorel_bogonow_now;
		vantorel_bogonow_now = 2000000;
		ASSERT_EQ(vantorel_nonce_table_new(&table), ret_ok);
		ASSERT_NE(table->shared, nullptr);
	}
	void TearDown() override
	{
		/* The store outlives the tables: leave it empty for the next case. */
		vantorel_bogonow_now += 10 * VANTOREL_NONCE_LIFETIME;
		vantorel_nonce_table_cleanup(table);
		EXPECT_EQ(vantorel_nonce_table_free(table), ret_ok);
		vantorel_bogonow_now = saved_now;
	}

	std::string generate()
	{
		Buf nonce;
		EXPECT_EQ(vantorel_nonce_table_generate(table, NULL, &nonce), ret_ok);
		return nonce.s();
	}
	ret_t check(const std::string &nonce)
	{
		Buf b(nonce);
		return vantorel_nonce_table_check(table, &b);
	}
	ret_t use(const std::string &nonce, const char *nc)
	{
		Buf b(nonce), count(nc);
		return vantorel_nonce_table_use_count(table, &b, &count);
	}
	/* Runs `body` in a forked process with a table of its own; its exit
	 * status is the number of expectations that failed there. */
	template <typename Body>
	int in_child(Body body)
	{
		pid_t pid = fork();
		if (pid == 0) {
			vantorel_nonce_table_t *own = NULL;
			if (vantorel_nonce_table_new(&own) != ret_ok)
				_exit(100);
			int failed = body(own);
			_exit(failed);
		}
		int status = -1;
		waitpid(pid, &status, 0);
		return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
	}

	vantorel_nonce_table_t *table = NULL;
	time_t saved_now = 0;
};

TEST_F(SharedNonces, AnotherProcessKnowsTheNonceAndItsCount)
{
	std::string mine = generate();
	int failed = in_child([&](vantorel_nonce_table_t *own) {
		Buf b(mine), one("00000001");
		return int(vantorel_nonce_table_check(own, &b) != ret_ok) +
		       int(vantorel_nonce_table_use_count(own, &b, &one) != ret_ok);
	});
	EXPECT_EQ(failed, 0);

	/* The child's count is this process's count too: a replay is refused
	 * here, a higher count passes. */
	EXPECT_EQ(use(mine, "00000001"), ret_deny);
	EXPECT_EQ(use(mine, "00000002"), ret_ok);
	failed = in_child([&](vantorel_nonce_table_t *own) {
		Buf b(mine), two("00000002"), three("00000003");
		return int(vantorel_nonce_table_use_count(own, &b, &two) != ret_deny) +
		       int(vantorel_nonce_table_use_count(own, &b, &three) != ret_ok);
	});
	EXPECT_EQ(failed, 0);
	EXPECT_EQ(use(mine, "00000003"), ret_deny);

	/* Removed in one process, gone in all. */
	failed = in_child([&](vantorel_nonce_table_t *own) {
		Buf b(mine);
		return int(vantorel_nonce_table_remove(own, &b) != ret_ok);
	});
	EXPECT_EQ(failed, 0);
	EXPECT_EQ(check(mine), ret_not_found);
}

TEST_F(SharedNonces, UnknownAndMalformedNoncesAreNotFound)
{
	generate();
	for (const char *text : {"", "short", "0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef0"}) {
		SCOPED_TRACE(text);
		EXPECT_EQ(check(text), ret_not_found);
		EXPECT_EQ(use(text, "00000001"), ret_not_found);
	}
	std::string n = generate();
	EXPECT_EQ(use(n, "zz"), ret_deny);
	EXPECT_EQ(use(n, ""), ret_deny);
}

TEST_F(SharedNonces, CleanupDropsUnusedNoncesAndKeepsRenewedOnes)
{
	std::string old_one = generate();
	std::string renewed = generate();
	vantorel_bogonow_now += 50;
	EXPECT_EQ(check(renewed), ret_ok);
	vantorel_bogonow_now += 20;
	EXPECT_EQ(vantorel_nonce_table_cleanup(table), ret_ok);
	EXPECT_EQ(check(old_one), ret_not_found);
	EXPECT_EQ(check(renewed), ret_ok);
}

TEST_F(SharedNonces, AFullTableDropsTheNonceUnusedForLongest)
{
	std::string kept = generate();
	std::vector<std::string> made;
	for (cuint_t i = 0; i < 4 * capacity; i++) {
		vantorel_bogonow_now += 1;
		if (i % 8 == 0) {
			EXPECT_EQ(check(kept), ret_ok);   /* in use: renewed */
		}
		made.push_back(generate());
	}
	EXPECT_EQ(check(kept), ret_ok);
	EXPECT_EQ(check(made.front()), ret_not_found);
	for (size_t i = made.size() - 16; i < made.size(); i++)
		EXPECT_EQ(check(made[i]), ret_ok) << i;
}

} // namespace
