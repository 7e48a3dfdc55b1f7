/* Splitting a command into words as a shell splits plain words, and
 * refusing the commands that only a shell would understand. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/spawn.h"
#include "tests/support/support.h"

using vantorel_test::Buf;


namespace {

// The split leaves its words back to back, each ended by a NUL, and the count tells how many to
// take: "a\0b\0" with 2 gives "a" and "b".
std::vector<std::string> words_of(const vantorel_buffer_t &words, int count)
{
	std::vector<std::string> out;
	const char              *p = words.buf;
	for (int i = 0; i < count; i++) {
		out.emplace_back(p);
		p += out.back().size() + 1;
	}
	return out;
}

} // namespace

TEST(Spawn, SplitsPlainWordsAtBlanks)
{
	// A # inside a word is plain text, as in /tmp/a#b. The refusals below have one at the start of
	// a word, where a shell begins a comment.
	struct {
		const char              *command;
		std::vector<std::string> words;
	} cases[] = {
		{"logger", {"logger"}},
		{"  logger\t-t  vantorel ", {"logger", "-t", "vantorel"}},
		{"dd of=/var/log/x status=none", {"dd", "of=/var/log/x", "status=none"}},
		{"/usr/bin/tee -a /tmp/a#b", {"/usr/bin/tee", "-a", "/tmp/a#b"}},
	};
	for (const auto &c : cases) {
		Buf words;
		int count = 0;
		ASSERT_EQ(ret_ok, vantorel_spawn_split(c.command, &words, &count)) << c.command;
		EXPECT_EQ(c.words, words_of(words.b, count)) << c.command;
	}
}

TEST(Spawn, RefusesWhatNeedsAShell)
{
	const char *commands[] = {"a 'b'", "a \"b\"", "a\\ b", "a $HOME", "a `b`", "a | b", "a & b", "a ; b",
	                          "a < b",  "a > b",  "a (b)",  "a *",     "a ?",   "a [b]", "a\nb",   "a #b",
	                          "a ~/b",  "X=1 a"};
	for (const char *command : commands) {
		Buf words;
		// No split can yield -1 words, so the value shows that a refusal leaves the output alone.
		int count = -1;
		EXPECT_EQ(ret_deny, vantorel_spawn_split(command, &words, &count)) << command;
		EXPECT_EQ(0u, words.b.len) << command;
		EXPECT_EQ(-1, count) << command;
	}
	// Blanks alone hold no word, which has its own answer, distinct from a refusal.
	Buf words;
	int count = 0;
	EXPECT_EQ(ret_not_found, vantorel_spawn_split(" \t ", &words, &count));
}
