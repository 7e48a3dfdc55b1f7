/* Tests of the configuration tree: building, path walks and typed reads. */
#include "base/config_node.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/base/config_tree.h"

using vantorel_test::str;
using vantorel_test::Tree;

namespace {

// Collects the keys of the direct children in list order, without going deeper, so a comparison
// checks the order of siblings as well as which ones exist.
std::vector<std::string> child_keys(vantorel_config_node_t *node)
{
	std::vector<std::string> keys;
	vantorel_list_t *i;
	vantorel_list_for_each(i, &node->child)
		keys.push_back(str(VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry)->key));
	return keys;
}

TEST(ConfigNodeBuild, PathsMakeNodesInFirstAppearanceOrderAndLaterValuesReplace)
{
	Tree t;
	ASSERT_EQ(t.add("server!port", "80"), ret_ok);
	// The node server!port already holds a value here; the longer path hangs tls below it and must
	// leave the 80 alone.
	ASSERT_EQ(t.add("server!port!tls", "443"), ret_ok);
	ASSERT_EQ(t.add("vserver!10!document_root", "/srv"), ret_ok);
	ASSERT_EQ(t.add("server!timeout", "15"), ret_ok);
	// The second write to server!port replaces 80 with 8080. A version that unlinked and re-added
	// the node would show it after timeout in the dump.
	ASSERT_EQ(t.add("server!port", "8080"), ret_ok);

	/* A node holds a value and children at once; the replaced key keeps
	 * its place ahead of timeout. */
	EXPECT_EQ(t.dump(), "server!port=8080;server!port!tls=443;server!timeout=15;"
	                    "vserver!10!document_root=/srv;");
	EXPECT_EQ(child_keys(&t.root), (std::vector<std::string>{"server", "vserver"}));

	/* Inner nodes the text never gave a value have no storage at all. */
	vantorel_config_node_t *vserver;
	// vserver!10 was only passed through on the way to document_root, so the lookup finds the node
	// but its value buffer was never allocated.
	ASSERT_EQ(vantorel_config_node_get(&t.root, "vserver!10", &vserver), ret_ok);
	EXPECT_EQ(vserver->val.buf, nullptr);
	EXPECT_EQ(child_keys(vserver), std::vector<std::string>{"document_root"});
}

/* A value may be set from the node's own value or from a view over part
 * of it: the copy must not clobber the bytes it copies from. */
TEST(ConfigNodeBuild, ValueMayComeFromTheNodesOwnValue)
{
	Tree t;
	ASSERT_EQ(t.add("server!name", "example.org"), ret_ok);
	vantorel_buffer_t *own;
	// own is the address of the buffer inside the node, not a copy of its text. It stays valid
	// while the node lives, even when an add changes the bytes behind it, and the loop below
	// relies on that.
	ASSERT_EQ(vantorel_config_node_read(&t.root, "server!name", &own), ret_ok);

	// Source and destination are the same buffer here, so an add that emptied the destination
	// first would lose the text.
	ASSERT_EQ(vantorel_config_node_add(&t.root, "server!name", own), ret_ok);
	EXPECT_EQ(t.value("server!name"), "example.org");

	// Offset and length are taken over "example.org": from 4 with length 3 covers bytes 4 to 6,
	// "ple", which must move to the front of the same storage. Length 0 leaves an empty value.
	struct Case { cuint_t from, length; const char *expected; };
	const Case cases[] = {{0, 7, "example"}, {4, 3, "ple"}, {0, 0, ""}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expected);
		// Puts the full text back, because the round before shortened the value and the offsets
		// count from the full text.
		ASSERT_EQ(t.add("server!name", "example.org"), ret_ok);
		vantorel_buffer_t view;
		// The view borrows the node's bytes and owns nothing, so it is not released afterwards.
		vantorel_buffer_fake(&view, own->buf + c.from, c.length);
		ASSERT_EQ(vantorel_config_node_add(&t.root, "server!name", &view), ret_ok);
		EXPECT_EQ(t.value("server!name"), c.expected);
		// The shortened value must be terminated at its new length; otherwise the tail of the
		// longer text would show through to code that reads it as a C string.
		EXPECT_EQ(own->buf[own->len], '\0');
	}
}

TEST(ConfigNodeBuild, SegmentsCompareExactly)
{
	Tree t;
	ASSERT_EQ(t.add("server!a", "lower"), ret_ok);
	ASSERT_EQ(t.add("server!A", "upper"), ret_ok);
	EXPECT_EQ(t.value("server!a"), "lower");
	EXPECT_EQ(t.value("server!A"), "upper");
	// Case counts in lookups at the top level too: SERVER is not server, and a missing path comes
	// back from the helper as nullopt.
	EXPECT_EQ(t.value("SERVER!a"), std::nullopt);
}

TEST(ConfigNodeBuild, EmptySegmentsAreRefusedAndCreateNothing)
{
	// The empty segment stands alone, at the start, in the middle and at the end, since each
	// position is a different edge for code that splits at the separator.
	for (const char *key : {"", "!", "a!!b", "a!", "!a", "server!port!!"}) {
		SCOPED_TRACE(key);
		// A fresh tree for each key, so that the check for no children below speaks about this key
		// alone.
		Tree t;
		testing::internal::CaptureStderr();
		EXPECT_EQ(t.add(key, "1"), ret_error);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find(std::string("Configuration key '") + key + "' has an empty segment"),
		          std::string::npos) << err;
		// Holds even for "a!!b" and "server!port!!", whose first segments are valid: a refused key
		// must not leave "a" or "server" behind.
		EXPECT_TRUE(vantorel_list_empty(&t.root.child));
	}
}

TEST(ConfigNodeBuild, KeyInBufferMayHoldAnyByteButTheSeparator)
{
	Tree t;
	// Five bytes without a terminator, so the length has to come from sizeof. The key splits at
	// '!' into "a" and the three bytes 'b', 0, 'c'.
	const char key_bytes[] = {'a', '!', 'b', '\0', 'c'};
	vantorel_buffer_t key, val;
	vantorel_buffer_fake(&key, key_bytes, sizeof key_bytes);
	vantorel_buffer_fake(&val, "v", 1);
	ASSERT_EQ(vantorel_config_node_add_buf(&t.root, &key, &val), ret_ok);

	vantorel_config_node_t *found = nullptr;
	EXPECT_EQ(vantorel_config_node_get_buf(&t.root, &key, &found), ret_ok);
	ASSERT_NE(found, nullptr);
	// A length of 3 shows that the zero byte was kept as part of the segment; a string copy would
	// have stopped after "b" with length 1.
	EXPECT_EQ(found->key.len, 3u);
	/* The text form stops at the zero byte and names another node. */
	EXPECT_EQ(vantorel_config_node_get(&t.root, "a!b", &found), ret_not_found);
}

TEST(ConfigNodeBuild, DeepKeyBuildsAndReleasesWithoutRecursion)
{
	/* 200000 nested nodes: a recursive release would exhaust the stack. */
	std::string key = "a";
	// Each round adds one separator and one segment, so the finished key has 200001 segments in
	// 400001 bytes.
	for (int i = 0; i < 200000; i++)
		key += "!a";
	Tree t;
	ASSERT_EQ(t.add(key, "deep"), ret_ok);
	// The lookup goes down the same depth as the build, so it must not use stack for each level
	// either.
	EXPECT_EQ(t.value(key.c_str()), "deep");
}

TEST(ConfigNodeQuery, MissingPathsAnswerNotFoundAndLeaveTheOutArgument)
{
	Tree t;
	ASSERT_EQ(t.add("server!port", "80"), ret_ok);

	// The out arguments start with values that a successful read of this tree would not give: the
	// root itself, a null pointer, -7, and 5 for a flag that otherwise reads as 0 or 1. Any write
	// on a failed lookup then shows.
	vantorel_config_node_t *node = &t.root;
	vantorel_buffer_t *buf = nullptr;
	cint_t number = -7;
	clong_t long_number = -7;
	vantorel_boolean_t flag = 5;
	vantorel_buffer_t copy = VANTOREL_BUF_INIT;

	// "server!por" and "server!portx" are one byte shorter and longer than the stored segment,
	// which catches a comparison by prefix. "server!" and "" contain empty segments: adding them
	// is an error, but asking for them is just not found.
	for (const char *key : {"server!port!tls", "server!por", "server!portx", "nothing", "server!", ""}) {
		SCOPED_TRACE(key);
		EXPECT_EQ(vantorel_config_node_get(&t.root, key, &node), ret_not_found);
		EXPECT_EQ(vantorel_config_node_read(&t.root, key, &buf), ret_not_found);
		EXPECT_EQ(vantorel_config_node_copy(&t.root, key, &copy), ret_not_found);
		EXPECT_EQ(vantorel_config_node_read_int(&t.root, key, &number), ret_not_found);
		EXPECT_EQ(vantorel_config_node_read_long(&t.root, key, &long_number), ret_not_found);
		EXPECT_EQ(vantorel_config_node_read_bool(&t.root, key, &flag), ret_not_found);
		EXPECT_EQ(vantorel_config_node_read_path(&t.root, key, &buf), ret_not_found);
	}
	// Checked once after the loop, because the variables are shared by all keys and all reads
	// above.
	EXPECT_EQ(node, &t.root);
	EXPECT_EQ(buf, nullptr);
	EXPECT_EQ(number, -7);
	EXPECT_EQ(long_number, -7);
	EXPECT_EQ(flag, 5);
	EXPECT_EQ(copy.len, 0u);
}

TEST(ConfigNodeQuery, ReadPointsIntoTheTreeAndCopyAppends)
{
	Tree t;
	ASSERT_EQ(t.add("server!user", "www"), ret_ok);
	// The reads below start at this node, so their keys are relative to it: "user" instead of
	// "server!user".
	vantorel_config_node_t *server;
	ASSERT_EQ(vantorel_config_node_get(&t.root, "server", &server), ret_ok);

	vantorel_buffer_t *val;
	ASSERT_EQ(vantorel_config_node_read(server, "user", &val), ret_ok);
	vantorel_config_node_t *user;
	ASSERT_EQ(vantorel_config_node_get(server, "user", &user), ret_ok);
	// Compares addresses, not text: the read hands out the node's own buffer, so the caller must
	// not release it, and it is valid only as long as the node.
	EXPECT_EQ(val, &user->val);

	/* A null key reads the node itself. */
	ASSERT_EQ(vantorel_config_node_read(user, nullptr, &val), ret_ok);
	EXPECT_EQ(val, &user->val);

	vantorel_buffer_t out = VANTOREL_BUF_INIT;
	// The buffer holds text beforehand, so that appending ("user=www") can be told from replacing
	// ("www").
	vantorel_buffer_add(&out, "user=", 5);
	ASSERT_EQ(vantorel_config_node_copy(server, "user", &out), ret_ok);
	EXPECT_EQ(str(out), "user=www");
	// Unlike the pointer from a read, the copy belongs to the caller, who releases it.
	vantorel_buffer_mrproper(&out);
}

struct NumberCase {
	const char *value;
	cint_t      expected;
	const char *warning;   /* part of the warning, or nullptr for none */
};

TEST(ConfigNodeQuery, NumbersReadTheLeadingIntegerAndWarnWhenTextIsLost)
{
	// The leading decimal integer counts: "8k" gives 8, and "0x10" gives 0 because reading stops
	// at the x. Values beyond the range of an int are held at its nearest limit, so 2147483648
	// reads as 2147483647.
	const NumberCase cases[] = {
		{"80", 80, nullptr},
		{"-12", -12, nullptr},
		{"+7", 7, nullptr},
		{"0", 0, nullptr},
		{"\t42", 42, nullptr},
		{"2147483647", INT_MAX, nullptr},
		{"-2147483648", INT_MIN, nullptr},
		{"8k", 8, "the text after the number in '8k' is ignored, so it reads as 8"},
		{"30 # seconds", 30, "the text after the number"},
		{"0x10", 0, "the text after the number"},
		{"yes", 0, "the value 'yes' is not a number, so it reads as 0"},
		{"", 0, "the value '' is not a number"},
		{"-", 0, "is not a number"},
		{"2147483648", INT_MAX, "out of range, so it reads as 2147483647"},
		{"99999999999999999999", INT_MAX, "out of range"},
		{"-99999999999", INT_MIN, "out of range, so it reads as -2147483648"},
	};
	for (const NumberCase &c : cases) {
		SCOPED_TRACE(c.value);
		Tree t;
		ASSERT_EQ(t.add("server!timeout", c.value), ret_ok);
		vantorel_config_node_t *server;
		ASSERT_EQ(vantorel_config_node_get(&t.root, "server", &server), ret_ok);

		// No case expects -1, so a read that returned ret_ok without storing a result would be
		// noticed.
		cint_t number = -1;
		clong_t long_number = -1;
		// One capture covers both reads: an empty text proves that neither warned, while a match
		// proves only that at least one did.
		testing::internal::CaptureStderr();
		EXPECT_EQ(vantorel_config_node_read_int(server, "timeout", &number), ret_ok);
		EXPECT_EQ(vantorel_config_node_read_long(server, "timeout", &long_number), ret_ok);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(number, c.expected);
		// The long read is held to the same limits as the int read, even on platforms where a long
		// could store 2147483648.
		EXPECT_EQ(long_number, c.expected);
		if (c.warning == nullptr) {
			EXPECT_EQ(err, "");
		} else {
			// The reads were given only "timeout", relative to server, yet the warning must name
			// the full path, which is what a user can search for in the configuration.
			EXPECT_NE(err.find("Warning: configuration key 'server!timeout': "), std::string::npos) << err;
			EXPECT_NE(err.find(c.warning), std::string::npos) << err;
		}
	}
}

// The warning is a plain yes or no here; the test checks only that it names the key, and the
// wording for a word is checked once at the end.
struct FlagCase {
	const char        *value;
	vantorel_boolean_t expected;
	bool               warns;
};

TEST(ConfigNodeQuery, FlagsAreNumbersAndWordsWarnNamingTheKey)
{
	// Any number other than 0 becomes exactly 1, so "2" and "-1" both read as 1. Words read as 0,
	// which makes "yes" and "on" turn a flag off, and that is why they must warn.
	const FlagCase cases[] = {
		{"1", 1, false}, {"0", 0, false}, {"2", 1, false}, {"-1", 1, false},
		{"yes", 0, true}, {"on", 0, true}, {"true", 0, true}, {"no", 0, true},
		{"1 # on", 1, true},
	};
	for (const FlagCase &c : cases) {
		SCOPED_TRACE(c.value);
		Tree t;
		ASSERT_EQ(t.add("server!keepalive", c.value), ret_ok);
		vantorel_boolean_t flag = -1;
		testing::internal::CaptureStderr();
		EXPECT_EQ(vantorel_config_node_read_bool(&t.root, "server!keepalive", &flag), ret_ok);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(flag, c.expected);
		if (c.warns)
			EXPECT_NE(err.find("Warning: configuration key 'server!keepalive'"), std::string::npos) << err;
		else
			EXPECT_EQ(err, "");
	}

	/* A word is named as a flag that reads as off. */
	Tree t;
	ASSERT_EQ(t.add("server!keepalive", "yes"), ret_ok);
	vantorel_boolean_t flag;
	testing::internal::CaptureStderr();
	vantorel_config_node_read_bool(&t.root, "server!keepalive", &flag);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("flag reads as 0 (off)"), std::string::npos) << err;
}

TEST(ConfigNodeQuery, ReadPathAppendsOneSlashInTheTree)
{
	const std::pair<const char *, const char *> cases[] = {
		{"/var/www", "/var/www/"}, {"/var/www/", "/var/www/"}, {"", "/"}, {"/", "/"},
	};
	for (const auto &[value, expected] : cases) {
		SCOPED_TRACE(value);
		Tree t;
		ASSERT_EQ(t.add("root", value), ret_ok);
		vantorel_buffer_t *path;
		ASSERT_EQ(vantorel_config_node_read_path(&t.root, "root", &path), ret_ok);
		EXPECT_EQ(str(*path), expected);
		// The second read finds the slash that the first one added and must not add another, so
		// "/var/www" still gives "/var/www/".
		ASSERT_EQ(vantorel_config_node_read_path(&t.root, "root", &path), ret_ok);
		EXPECT_EQ(str(*path), expected);
		// The slash is stored in the tree itself: after a path read, every later read of the key
		// sees the changed value.
		EXPECT_EQ(t.value("root"), expected);
	}
}

// Callback for the list reads. The text is copied into the vector's own string, so the result does
// not depend on how long the element pointer stays valid.
ret_t collect(char *element, void *param)
{
	static_cast<std::vector<std::string> *>(param)->push_back(element);
	return ret_ok;
}

TEST(ConfigNodeQuery, ListsSplitAtCommasAndLeaveTheValueAsItWas)
{
	// Spaces after a comma are dropped, but spaces before one and tabs are kept: "a ,b" gives "a "
	// and "b". Each comma makes one more element, even an empty one, so "a," gives two.
	const std::pair<const char *, std::vector<std::string>> cases[] = {
		{"a, b,c", {"a", "b", "c"}},
		{"a ,b", {"a ", "b"}},
		{"a,,b", {"a", "", "b"}},
		{"a,", {"a", ""}},
		{"\ta,  b", {"\ta", "b"}},
		{"one", {"one"}},
		/* An empty value is one empty element, as a value of spaces is. */
		{"", {""}},
		{"   ", {""}},
	};
	for (const auto &[value, expected] : cases) {
		SCOPED_TRACE(value);
		Tree t;
		ASSERT_EQ(t.add("allow_from", value), ret_ok);
		std::vector<std::string> got;
		EXPECT_EQ(vantorel_config_node_read_list(&t.root, "allow_from", collect, &got), ret_ok);
		EXPECT_EQ(got, expected);
		// Elements reach the callback as terminated strings, so the split needs zero bytes
		// somewhere; whatever it does for that, the stored value must read the same afterwards.
		EXPECT_EQ(t.value("allow_from"), value);
	}
}

TEST(ConfigNodeQuery, ListStopsAtTheFirstFailingElement)
{
	Tree t;
	ASSERT_EQ(t.add("methods", "get, post, head"), ret_ok);
	std::vector<std::string> seen;
	// Records the element before judging it, so the refused "post" appears in seen while "head",
	// which comes after it, must not.
	auto refuse_post = [](char *element, void *param) -> ret_t {
		static_cast<std::vector<std::string> *>(param)->push_back(element);
		return std::string(element) == "post" ? ret_deny : ret_ok;
	};
	// The callback's own code comes back unchanged, so a caller can tell a refusal from a general
	// error.
	EXPECT_EQ(vantorel_config_node_read_list(&t.root, "methods", refuse_post, &seen), ret_deny);
	EXPECT_EQ(seen, (std::vector<std::string>{"get", "post"}));
	// Stopping early must leave the value whole as well, not cut at the element that was refused.
	EXPECT_EQ(t.value("methods"), "get, post, head");

	/* A node never given a value has no list at all. */
	ASSERT_EQ(t.add("server!port", "80"), ret_ok);
	EXPECT_EQ(vantorel_config_node_read_list(&t.root, "server", collect, &seen), ret_not_found);
}

TEST(ConfigNodeQuery, ConvertListAppendsHeapCopies)
{
	Tree t;
	ASSERT_EQ(t.add("index", "index.html, index.htm"), ret_ok);
	vantorel_list_t list;
	vantorel_list_init(&list);
	// The list starts with an entry of its own to show that conversion appends. It is made with
	// strdup because the whole list is released with free below.
	vantorel_list_add_tail_content(&list, strdup("first"));
	ASSERT_EQ(vantorel_config_node_convert_list(&t.root, "index", &list), ret_ok);

	std::vector<std::string> got;
	vantorel_list_t *i;
	vantorel_list_for_each(i, &list) {
		char *text = static_cast<char *>(VANTOREL_LIST_ITEM_INFO(i));
		got.push_back(text);
	}
	EXPECT_EQ(got, (std::vector<std::string>{"first", "index.html", "index.htm"}));
	/* The copies outlive the tree's value. */
	vantorel_config_node_mrproper(&t.root);
	// Makes the root a valid empty node again, since t still owns it until the end of the test.
	vantorel_config_node_init(&t.root);
	// In this circular list the head's prev is the tail, so this reads the last copy after its
	// source value is gone.
	EXPECT_STREQ(static_cast<char *>(VANTOREL_LIST_ITEM_INFO(list.prev)), "index.htm");
	vantorel_list_content_free(&list, free);
	EXPECT_TRUE(vantorel_list_empty(&list));
}

TEST(ConfigNodeQuery, WhileVisitsDirectChildrenInOrderUntilOneRefuses)
{
	Tree t;
	// The keys are added as 20, 10, 30, so neither sorted order nor reverse order could pass. 30
	// gets two children and must still be visited once.
	for (const char *key : {"vserver!20!x", "vserver!10!x", "vserver!30!x", "vserver!30!y"})
		ASSERT_EQ(t.add(key, "1"), ret_ok);
	vantorel_config_node_t *vservers;
	ASSERT_EQ(vantorel_config_node_get(&t.root, "vserver", &vservers), ret_ok);

	std::vector<std::string> seen;
	auto visit = [](vantorel_config_node_t *node, void *data) -> ret_t {
		static_cast<std::vector<std::string> *>(data)->push_back(str(node->key));
		return ret_ok;
	};
	EXPECT_EQ(vantorel_config_node_while(vservers, visit, &seen), ret_ok);
	EXPECT_EQ(seen, (std::vector<std::string>{"20", "10", "30"}));

	seen.clear();
	auto stop_at_ten = [](vantorel_config_node_t *node, void *data) -> ret_t {
		static_cast<std::vector<std::string> *>(data)->push_back(str(node->key));
		return str(node->key) == "10" ? ret_error : ret_ok;
	};
	// The visitor's error ends the walk and becomes its result; 30 is not reached.
	EXPECT_EQ(vantorel_config_node_while(vservers, stop_at_ten, &seen), ret_error);
	EXPECT_EQ(seen, (std::vector<std::string>{"20", "10"}));
}

TEST(ConfigNodeLifeCycle, FreeReleasesTheSubtreeAndUnlinksTheNode)
{
	vantorel_config_node_t *parent, *child;
	ASSERT_EQ(vantorel_config_node_new(&parent), ret_ok);
	vantorel_buffer_t val;
	vantorel_buffer_fake(&val, "1", 1);
	ASSERT_EQ(vantorel_config_node_add(parent, "a!b!c", &val), ret_ok);
	ASSERT_EQ(vantorel_config_node_add(parent, "d", &val), ret_ok);
	ASSERT_EQ(vantorel_config_node_get(parent, "a", &child), ret_ok);

	// Releases a together with b and c below it. child dangles from here on and serves only as an
	// out argument afterwards.
	ASSERT_EQ(vantorel_config_node_free(child), ret_ok);
	// The parent's list must no longer reach the freed node, or this walk and the release of the
	// parent would touch freed memory.
	EXPECT_EQ(child_keys(parent), std::vector<std::string>{"d"});
	EXPECT_EQ(vantorel_config_node_get(parent, "a!b", &child), ret_not_found);
	EXPECT_EQ(vantorel_config_node_free(parent), ret_ok);
}

} // namespace
