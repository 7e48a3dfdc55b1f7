/* The toolbox's text functions: path shortening (attacked as a client
 * would), path and argument splitting, query strings, vectored-write
 * bookkeeping, comparisons, the error printer and the wrapped printer. */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/util.h"
#include "tests/support/support.h"

#include <filesystem>

#include "base/platform.h"

using vantorel_test::Buf;
using vantorel_test::str;

namespace {

// The path is shortened in place on a copy. Success is expected, so this helper is for paths that
// begin with a slash.
std::string shorten(const std::string &path)
{
	Buf b(path);
	EXPECT_EQ(vantorel_path_short(&b), ret_ok) << path;
	return b.s();
}

/* What a request path becomes in the connection: shortened, then runs of
 * slashes collapsed. */
std::string normalise_request(const std::string &path)
{
	// The order matters, since an empty segment absorbs a climb. "/a//..//../b" gives "/a/b" this
	// way; with the slashes collapsed first it would be "/a/../../b", which is "/b".
	Buf b(path);
	EXPECT_EQ(vantorel_path_short(&b), ret_ok) << path;
	vantorel_buffer_remove_dups(&b, '/');
	return b.s();
}

/* What a request path names: every segment of dots climbs one segment
 * (never above the root), an empty segment between two slashes counting as
 * one; "." segments and, afterwards, empty segments are left out. */
std::string resolve(const std::string &path)
{
	// An independent model of the result, built on a stack of segments. In "/a//../b" the stack
	// goes from "a" to "a" and an empty one, back to "a", then to "a" and "b".
	std::vector<std::string> stack;
	size_t start = 1;
	// The comparison includes the size so that a trailing slash yields one last, empty segment;
	// "/a/" visits "a" and then "".
	while (start <= path.size()) {
		size_t end = path.find('/', start);
		if (end == std::string::npos)
			end = path.size();
		std::string seg = path.substr(start, end - start);
		bool last = end == path.size();
		// Two dots or more climb a single segment however many there are, and on an empty stack
		// they do nothing, which is the root's limit.
		if (seg.size() >= 2 && seg.find_first_not_of('.') == std::string::npos) {
			if (!stack.empty())
				stack.pop_back();
		} else if (seg != "." && !(last && seg.empty())) {
			// An inner empty segment is pushed too, because a later ".." must find it there to
			// remove; only the output loop drops it.
			stack.push_back(seg);
		}
		start = end + 1;
	}
	std::string out;
	for (const std::string &s : stack)
		if (!s.empty())
			out += "/" + s;
	return out.empty() ? "/" : out;
}

// The same walk as in resolve(), but it stops at the first segment made of two or more dots. A
// lone "." isn't reported, as it climbs nowhere.
bool has_climbing_segment(const std::string &path)
{
	size_t start = 1;
	while (start <= path.size()) {
		size_t end = path.find('/', start);
		if (end == std::string::npos)
			end = path.size();
		std::string seg = path.substr(start, end - start);
		if (seg.size() >= 2 && seg.find_first_not_of('.') == std::string::npos)
			return true;
		start = end + 1;
	}
	return false;
}

} // namespace

/* ------------------------------------------------------------ path_short */

TEST(PathShort, DotSegments)
{
	struct Case { const char *in, *out; };
	// Only segments made entirely of dots are special: "..x", "b.." and ".b" stay as names. A path
	// that ends in dots keeps the slash of the directory it reaches.
	const Case cases[] = {
		{"/a/b/../c",  "/a/c"},
		{"/a/./b",     "/a/b"},
		{"/../a",      "/a"},
		{"/a/b/..",    "/a/"},
		{"/a/..x/b",   "/a/..x/b"},
		{"/a/b../c",   "/a/b../c"},
		{"/a/.b/c.",   "/a/.b/c."},
		{"/a/.",       "/a/"},       /* a final "." names the directory */
		{"/.",         "/"},
		{"/",          "/"},
		{"/a/",        "/a/"},
		{"/a/./",      "/a/"},
		{"/a/b/.../c", "/a/c"},
		{"/a/b/c/../../d/./e/..", "/a/d/"},
		/* The segment before the dots may be the empty one of "//". */
		{"/a//../b",   "/a/b"},
		{"/a/b//..",   "/a/b/"},
		{"/a/b//../..", "/a/"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(shorten(c.in), c.out) << c.in;
}

TEST(PathShort, NeverClimbsAboveTheRoot)
{
	// A thousand climbs from a depth of one or less show that the surplus is dropped, not carried
	// over to the names that follow.
	std::string many_up;
	for (int i = 0; i < 1000; i++)
		many_up += "../";

	struct Case { std::string in, out; };
	const Case cases[] = {
		{"/../../etc/passwd",        "/etc/passwd"},
		{"/a/../../b",               "/b"},
		{"/./.././",                 "/"},
		{"/..",                      "/"},
		{"/../",                     "/"},
		{"/...",                     "/"},
		{"/a/b/c/../../../../../x",  "/x"},
		{"/" + many_up + "etc/shadow", "/etc/shadow"},
		{"/a/" + many_up + "..",     "/"},
		{"/a/b/c/..",                "/a/b/"},
		{"/a/b/c/.", "/a/b/c/"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(shorten(c.in), c.out) << c.in.substr(0, 40);

	/* Slash runs are left for the connection to collapse; the pair still
	 * ends inside the root. */
	EXPECT_EQ(shorten("//..//x"), "//x");
	// Shortening takes the first empty segment away with the ".." and leaves "//x"; collapsing the
	// pair then gives "/x".
	EXPECT_EQ(normalise_request("//..//x"), "/x");
	EXPECT_EQ(normalise_request("/a//..//../b"), "/a/b");
	EXPECT_EQ(normalise_request("/a/b//../../c"), "/a/c");
	EXPECT_EQ(normalise_request("//..//..//../x"), "/x");
	EXPECT_EQ(normalise_request("///../../../etc/passwd"), "/etc/passwd");
}

/* Every path of up to ten characters over "/", "." and "a": the result
 * starts with "/", keeps no segment of two or more dots, and names what the
 * request named. */
TEST(PathShort, NoDotSegmentSurvivesAnyShortPath)
{
	const char alphabet[] = {'/', '.', 'a'};
	std::vector<std::string> paths = {"/"};
	// Each round appends each of the three characters to the previous paths, so lengths run from 2
	// to 10 and the last round checks 3^9 = 19683 paths. The bare "/" is only the seed; the table
	// above covers it.
	for (int length = 1; length < 10; length++) {
		std::vector<std::string> longer;
		for (const std::string &p : paths)
			for (char c : alphabet)
				longer.push_back(p + c);
		for (const std::string &p : longer) {
			std::string once  = shorten(p);
			ASSERT_FALSE(once.empty()) << p;
			ASSERT_EQ(once[0], '/') << p;
			ASSERT_FALSE(has_climbing_segment(once)) << p << " -> " << once;
			// The text may only shrink.
			ASSERT_LE(once.size(), p.size()) << p;
			std::string request = normalise_request(p);
			ASSERT_FALSE(has_climbing_segment(request)) << p << " -> " << request;
			// Both sides go through resolve() because it ignores trailing slashes, which the
			// shortened path may keep; what is compared is the name reached.
			ASSERT_EQ(resolve(request), resolve(p)) << p << " -> " << request;
		}
		paths.swap(longer);
	}
}

/* The Windows C runtime opens "a\b" as "a/b": there a backslash ends a
 * segment as a slash does, or "..\" would climb above the root.  On POSIX
 * it is an ordinary byte of a name. */
TEST(PathShort, BackslashSeparatesWhereThePlatformSaysSo)
{
	struct Case { const char *in, *windows, *posix; };
	// Each row gives the input, then the result where a backslash separates, then the result where
	// it doesn't. The POSIX column equals the input, since no segment there consists of dots
	// alone.
	const Case cases[] = {
		{"/docs/..\\..\\windows\\win.ini", "/windows/win.ini", "/docs/..\\..\\windows\\win.ini"},
		{"/a\\..\\b",                      "/b",               "/a\\..\\b"},
		{"/..\\x",                         "/x",               "/..\\x"},
		{"/a\\.\\b",                       "/a/b",             "/a\\.\\b"},
		{"/a\\b\\..",                      "/a/",              "/a\\b\\.."},
		{"/a\\b",                          "/a/b",             "/a\\b"},
	};
	/* Where file names follow Windows rules, `\` separates too. */
	const bool windows = vantorel_platform_windows_file_names();
	for (const Case &c : cases)
		EXPECT_EQ(shorten(c.in), windows ? c.windows : c.posix) << c.in;

	/* A decoded %5c is the same byte. */
	Buf decoded("/docs/..%5c..%5cwindows%5cwin.ini");
	// Decoding has to come before shortening: while still escaped, "..%5c..%5cwindows%5cwin.ini"
	// is one ordinary segment and nothing would be removed.
	ASSERT_EQ(vantorel_buffer_unescape_uri(&decoded), ret_ok);
	ASSERT_EQ(vantorel_path_short(&decoded), ret_ok);
	EXPECT_EQ(decoded.s(), windows ? "/windows/win.ini" : "/docs/..\\..\\windows\\win.ini");
}

TEST(PathShort, RefusesAPathWithoutRoot)
{
	// Without a leading slash there is no root to stop at, so the call fails, and the relative
	// text must come back untouched.
	Buf empty;
	EXPECT_EQ(vantorel_path_short(&empty), ret_error);
	Buf relative("../etc/passwd");
	EXPECT_EQ(vantorel_path_short(&relative), ret_error);
	EXPECT_EQ(relative.s(), "../etc/passwd");
}

TEST(PathArgEval, RelativePathsStartAtTheWorkingDirectory)
{
	// generic_string() writes forward slashes on Windows too. A final slash, as when the working
	// directory is the root, is dropped so that appending "/y/z" doesn't double it.
	std::string base = std::filesystem::current_path().generic_string();
	if (!base.empty() && base.back() == '/')
		base.pop_back();

	Buf relative("x/../y/./z");
	EXPECT_EQ(vantorel_path_arg_eval(&relative), ret_ok);
	EXPECT_EQ(relative.s(), base + "/y/z");

	// A path that already has a root isn't prefixed, only shortened: "/srv/.." cancels out and the
	// "." goes.
	Buf absolute("/srv/../www/./site");
	EXPECT_EQ(vantorel_path_arg_eval(&absolute), ret_ok);
	EXPECT_EQ(absolute.s(), "/www/site");
}

TEST(FixDirpath, RemovesEveryTrailingSlash)
{
	struct Case { const char *in, *out; };
	// The root itself becomes empty, like any run of slashes alone; a path without a trailing
	// slash is unchanged.
	const Case cases[] = {{"/var/www//", "/var/www"}, {"/", ""}, {"///", ""}, {"/a/b", "/a/b"}, {"", ""}};
	for (const Case &c : cases) {
		Buf b(c.in);
		EXPECT_EQ(vantorel_fix_dirpath(&b), ret_ok);
		EXPECT_EQ(b.s(), c.out) << c.in;
		// An empty buffer may have no storage at all, so the terminator is looked for only when
		// there is some.
		if (b.b.buf != nullptr) {
			EXPECT_EQ(b.b.buf[b.b.len], '\0');
		}
	}
}

/* ------------------------------------------------------- split_arguments */

TEST(SplitArguments, FindsTheFirstQuestionMarkFromStart)
{
	Buf      request("/cgi/x.php?a=1&b?c");
	// The outputs start with values that no result can have, so that a call which forgets to set
	// one is noticed.
	char    *args = reinterpret_cast<char *>(1);
	cuint_t  len  = 99;

	EXPECT_EQ(vantorel_split_arguments(&request, 0, &args, &len), ret_ok);
	ASSERT_NE(args, nullptr);
	EXPECT_EQ(std::string(args, len), "a=1&b?c");

	// Offset 12 lies past the first question mark, at 10, so the search finds the one at 16 and
	// leaves "c".
	EXPECT_EQ(vantorel_split_arguments(&request, 12, &args, &len), ret_ok);
	ASSERT_NE(args, nullptr);
	EXPECT_EQ(std::string(args, len), "c");

	Buf plain("/index.html");
	EXPECT_EQ(vantorel_split_arguments(&plain, 0, &args, &len), ret_ok);
	EXPECT_EQ(args, nullptr);
	EXPECT_EQ(len, 0u);

	// A final question mark means present but empty arguments: the pointer is set, to the
	// terminator at offset 3, with length 0. A null pointer is kept for no question mark at all.
	Buf trailing("/x?");
	EXPECT_EQ(vantorel_split_arguments(&trailing, 0, &args, &len), ret_ok);
	EXPECT_EQ(args, trailing.b.buf + 3);
	EXPECT_EQ(len, 0u);

	// A start beyond the three characters counts as nothing found, not as an error.
	EXPECT_EQ(vantorel_split_arguments(&trailing, 50, &args, &len), ret_ok);
	EXPECT_EQ(args, nullptr);
}

/* --------------------------------------------------------- split_pathinfo */

class SplitPathinfo : public ::testing::Test {
protected:
	// The tests need one directory and one file side by side. Making scripts/sub first also
	// creates scripts, where run.php goes.
	void SetUp() override
	{
		root = dir.path();
		Buf sub(root + "/scripts/sub");
		ASSERT_EQ(vantorel_mkdir_p(&sub), ret_ok);
		dir.write("scripts/run.php", "<?php");
	}
	ret_t split(const std::string &path, vantorel_boolean_t allow_dirs, std::string *info)
	{
		Buf     p(path);
		char   *text = nullptr;
		cuint_t len  = 12345;
		// The search starts at the root's length, that is at the slash after it, so the root's own
		// components aren't examined.
		ret_t   ret  = vantorel_split_pathinfo(&p, (cuint_t)root.size(), allow_dirs, &text, &len);
		EXPECT_EQ(p.s(), path) << "the path must be restored";
		// The caller's text changes only on success, and the pointer isn't used when the length is
		// 0, as it may then be null.
		if (ret == ret_ok)
			*info = len == 0 ? std::string() : std::string(text, len);
		return ret;
	}
	vantorel_test::TempDir dir;
	std::string            root;
};

TEST_F(SplitPathinfo, FileFollowedByPathInfo)
{
	std::string info = "unset";
	EXPECT_EQ(split(root + "/scripts/run.php/extra/more", false, &info), ret_ok);
	EXPECT_EQ(info, "/extra/more");
	// The slash after the file already belongs to the path info, so a lone trailing one is
	// returned as "/".
	EXPECT_EQ(split(root + "/scripts/run.php/", false, &info), ret_ok);
	EXPECT_EQ(info, "/");
}

TEST_F(SplitPathinfo, MissingEntryAfterADirectory)
{
	std::string info = "unset";
	// With directories allowed, the deepest one that exists ends the path and the rest is path
	// info. Without that, a missing entry makes the whole lookup fail.
	EXPECT_EQ(split(root + "/scripts/sub/nothing/here", true, &info), ret_ok);
	EXPECT_EQ(info, "/nothing/here");
	EXPECT_EQ(split(root + "/scripts/sub/nothing/here", false, &info), ret_not_found);
	// Here no directory below the root exists, so the root is the one that counts and everything
	// after it is path info.
	EXPECT_EQ(split(root + "/missing/x", true, &info), ret_ok);
	EXPECT_EQ(info, "/missing/x");
	EXPECT_EQ(split(root + "/missing/x", false, &info), ret_not_found);
}

TEST_F(SplitPathinfo, ReachingTheEndGivesNoPathInfo)
{
	std::string info = "unset";
	EXPECT_EQ(split(root + "/scripts/run.php", false, &info), ret_ok);
	EXPECT_EQ(info, "");

	Buf     p(root);
	char   *text = nullptr;
	cuint_t len  = 0;
	// The start is one past the end of the path, so there is nothing to look up.
	EXPECT_EQ(vantorel_split_pathinfo(&p, (cuint_t)root.size() + 1, false, &text, &len), ret_not_found);
}

/* ------------------------------------------------------------ query string */

namespace {

// Owns the tree for one test and releases the stored values with free(), so only heap copies may
// be put in. The overloaded & lets a test pass &tree where the library wants its own tree pointer.
struct Tree {
	vantorel_avl_t t;
	Tree() { vantorel_avl_init(&t); }
	~Tree() { vantorel_avl_mrproper(&t, free); }
	vantorel_avl_t *operator&() { return &t; }
	/* "absent", "(null)" or the stored value */
	std::string get(const char *key)
	{
		void *value = nullptr;
		// A missing key and a key stored with a null value are told apart, because an argument
		// without "=" is stored as the latter.
		if (vantorel_avl_get_ptr(&t, key, &value) != ret_ok)
			return "absent";
		return value ? static_cast<const char *>(value) : "(null)";
	}
	size_t len()
	{
		size_t n = 0;
		vantorel_avl_len(&t, &n);
		return n;
	}
};

} // namespace

TEST(QueryString, SplitsNamesAndValues)
{
	// The value starts after the first "=", so c is "x=y"; b has none and gets null, d gets an
	// empty string. The empty piece is skipped and the second a is ignored, which leaves four
	// entries.
	Buf  qs("a=1&&b&a=2&c=x=y&d=");
	Tree tree;
	EXPECT_EQ(vantorel_parse_query_string(&qs, &tree), ret_ok);
	EXPECT_EQ(tree.get("a"), "1");
	EXPECT_EQ(tree.get("b"), "(null)");
	EXPECT_EQ(tree.get("c"), "x=y");
	EXPECT_EQ(tree.get("d"), "");
	EXPECT_EQ(tree.len(), 4u);
	// The input has to read the same afterwards, even if parsing cut it into pieces in between.
	EXPECT_EQ(qs.s(), "a=1&&b&a=2&c=x=y&d=");
}

/* Refused pieces (empty names, repeated names in any case) must release
 * their value copies: the sanitizer build checks for leaks. */
TEST(QueryString, RefusedArgumentsLeakNothing)
{
	// Only x=1 and y survive: four pieces have no text before a "=" or at all besides the blank
	// ones, and X=2 and x=3 repeat a name already stored.
	Buf  qs("=v&=&x=1&X=2&x=3&&&=long-value-that-is-copied&y");
	Tree tree;
	EXPECT_EQ(vantorel_parse_query_string(&qs, &tree), ret_ok);
	EXPECT_EQ(tree.get("x"), "1");
	EXPECT_EQ(tree.get("y"), "(null)");
	EXPECT_EQ(tree.len(), 2u);

	Buf  empty;
	Tree none;
	EXPECT_EQ(vantorel_parse_query_string(&empty, &none), ret_ok);
	EXPECT_EQ(none.len(), 0u);
}

/* ---------------------------------------------------------- vectored writes */

TEST(Iovec, SkipSent)
{
	char a[6], b[1000], c[2];
	// The three parts add up to 6 + 1000 + 2 = 1008 bytes, the total that the cases below count
	// against.
	struct iovec orig[3] = {{a, sizeof(a)}, {b, sizeof(b)}, {c, sizeof(c)}};
	struct iovec dest[3];
	uint16_t     n = 99;

	/* The first two are covered exactly: only the last one is left. */
	EXPECT_EQ(vantorel_iovec_skip_sent(orig, 3, dest, &n, 1006), ret_ok);
	ASSERT_EQ(n, 1);
	EXPECT_EQ(dest[0].iov_base, (void *)c);
	EXPECT_EQ(dest[0].iov_len, 2u);

	// Twelve bytes cover the 6 of the first part and 6 of the second, so the rest begins at b + 6
	// with 994 bytes, and the last part follows whole.
	EXPECT_EQ(vantorel_iovec_skip_sent(orig, 3, dest, &n, 12), ret_ok);
	ASSERT_EQ(n, 2);
	EXPECT_EQ(dest[0].iov_base, (void *)(b + 6));
	EXPECT_EQ(dest[0].iov_len, 994u);
	EXPECT_EQ(dest[1].iov_base, (void *)c);
	EXPECT_EQ(dest[1].iov_len, 2u);

	// With nothing sent, all three parts are passed on unchanged.
	EXPECT_EQ(vantorel_iovec_skip_sent(orig, 3, dest, &n, 0), ret_ok);
	ASSERT_EQ(n, 3);
	EXPECT_EQ(dest[0].iov_base, (void *)a);
	EXPECT_EQ(dest[2].iov_len, 2u);

	EXPECT_EQ(vantorel_iovec_skip_sent(orig, 3, dest, &n, 1008), ret_ok);
	EXPECT_EQ(n, 0);
	// A count above the total also leaves nothing, without running past the last part.
	EXPECT_EQ(vantorel_iovec_skip_sent(orig, 3, dest, &n, 5000), ret_ok);
	EXPECT_EQ(n, 0);
}

TEST(Iovec, WasSent)
{
	char a[6], b[1000], c[2];
	struct iovec orig[3] = {{a, sizeof(a)}, {b, sizeof(b)}, {c, sizeof(c)}};

	EXPECT_EQ(vantorel_iovec_was_sent(orig, 3, 1008), ret_ok);
	EXPECT_EQ(vantorel_iovec_was_sent(orig, 3, 1007), ret_eagain);
	EXPECT_EQ(vantorel_iovec_was_sent(orig, 3, 0), ret_eagain);
	// No parts means nothing is outstanding, so even zero bytes sent is complete.
	EXPECT_EQ(vantorel_iovec_was_sent(orig, 0, 0), ret_ok);

	/* Lengths whose sum does not fit in a size_t (a 32-bit one on Windows):
	 * a wrapped total would call a write that sent nothing complete.  The
	 * vectors are never dereferenced. */
	const size_t half = SIZE_MAX / 2 + 1;
	struct iovec huge[3] = {{a, half}, {b, half}, {c, 2}};
	EXPECT_EQ(vantorel_iovec_was_sent(huge, 3, 0), ret_eagain);
	EXPECT_EQ(vantorel_iovec_was_sent(huge, 3, 1), ret_eagain);
	// This is the case a plain sum gets wrong: two halves wrap to 0, which the sent half would
	// seem to cover, although as much again is still missing.
	EXPECT_EQ(vantorel_iovec_was_sent(huge, 2, half), ret_eagain);
	EXPECT_EQ(vantorel_iovec_was_sent(huge, 1, half), ret_ok);
}

/* ------------------------------------------------------------- comparisons */

TEST(Wildcard, Patterns)
{
	struct Case { const char *pattern, *text; ret_t expected; };
	// A star takes any run, even an empty one, and a question mark exactly one character; case
	// counts. "*ab" on "aab" needs a second try, with the star taking the first "a". The long row
	// of "a" has no "b", so a matcher that tries each split of the stars would take very long.
	const Case cases[] = {
		{"*.site",   "shop.site",      ret_ok},
		{"*.site",   "shop.sitex",     ret_not_found},
		{"*.site",   ".site",          ret_ok},
		{"a?c",      "abc",            ret_ok},
		{"a?c",      "ac",             ret_not_found},
		{"*",        "",               ret_ok},
		{"",         "",               ret_ok},
		{"",         "a",              ret_not_found},
		{"?",        "",               ret_not_found},
		{"*a*b*c",   "xxaxxbxxbxxc",   ret_ok},
		{"*ab",      "aab",            ret_ok},
		{"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ret_not_found},
		{"www.*.org", "www.Example.org", ret_ok},
		{"WWW.*",    "www.a",          ret_not_found},
		{"**?",      "x",              ret_ok},
	};
	for (const Case &c : cases)
		EXPECT_EQ(vantorel_wildcard_match(c.pattern, c.text), c.expected) << c.pattern << " ~ " << c.text;
}

TEST(HumanStrcmp, Order)
{
	// Only the sign of the result is compared, as its size carries no meaning here.
	auto sign = [](int v) { return (v > 0) - (v < 0); };
	struct Case { const char *a, *b; int expected; };
	// Runs of digits compare by value, so 2 comes before 10 and leading zeros don't count. Letters
	// ignore case, and a digit sorts after a letter, the reverse of ASCII: "abc" comes before
	// "ab1".
	const Case cases[] = {
		{"file2",   "file10",  -1},
		{"File1",   "file1",    0},
		{"file01",  "file1",    0},
		{"a",       "a1",      -1},
		{"abc",     "ab1",     -1},
		{"ab1",     "abz",      1},
		{"x9y",     "x10a",    -1},
		{"",        "",         0},
		{"",        "a",       -1},
		/* longer than any machine integer */
		{"v99999999999999999999",      "v100000000000000000000", -1},
		{"v18446744073709551616",      "v18446744073709551615",   1},
		{"v4294967296",                "v4294967295",             1},
		{"v000000000000000000000000042", "v42",                   0},
		{"v123456789012345678901234567890b", "v123456789012345678901234567890a", 1},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(sign(vantorel_human_strcmp(c.a, c.b)), c.expected) << c.a << " <=> " << c.b;
		// Swapping the arguments must flip the sign, or a sort using this function would have no
		// consistent order.
		EXPECT_EQ(sign(vantorel_human_strcmp(c.b, c.a)), -c.expected) << c.b << " <=> " << c.a;
	}

	const char *same = "x";
	EXPECT_EQ(vantorel_human_strcmp(same, same), 0);
	EXPECT_EQ(vantorel_human_strcmp(nullptr, nullptr), 0);
	// Null sorts before the empty string and equals only itself.
	EXPECT_LT(vantorel_human_strcmp(nullptr, ""), 0);
	EXPECT_GT(vantorel_human_strcmp("", nullptr), 0);
}

/* ------------------------------------------------------------------ strings */

TEST(Strings, Strlcat)
{
	char dst[8] = "abc";
	// The result is the length the full text would have, 3 + 5 = 8. As that isn't below the size,
	// the caller can tell that the text was cut to 7 characters and a terminator.
	EXPECT_EQ(vantorel_strlcat(dst, "defgh", sizeof(dst)), 8u);
	EXPECT_STREQ(dst, "abcdefg");
	EXPECT_EQ(vantorel_strlcat(dst, "xy", sizeof(dst)), 9u);
	EXPECT_STREQ(dst, "abcdefg");

	/* No terminator within the size: nothing is written. */
	char full[4] = {'w', 'x', 'y', 'z'};
	// With no terminator in range, the whole size counts as the existing length: 4 + 2 = 6.
	EXPECT_EQ(vantorel_strlcat(full, "ab", sizeof(full)), 6u);
	EXPECT_EQ(std::string(full, 4), "wxyz");

	char roomy[16] = "";
	EXPECT_EQ(strlcat(roomy, "abc", sizeof(roomy)), 3u);
	EXPECT_STREQ(roomy, "abc");
}

TEST(Strings, Strsep)
{
	// strsep() overwrites each separator with a NUL, so the text must be a writable array. Two
	// separators in a row give an empty token, and the cursor turns null after the last one.
	char  text[] = "a,b;;c";
	char *cursor = text;
	std::vector<std::string> tokens;
	while (cursor != nullptr)
		tokens.push_back(strsep(&cursor, ",;"));
	EXPECT_EQ(tokens, (std::vector<std::string>{"a", "b", "", "c"}));
	EXPECT_EQ(strsep(&cursor, ","), nullptr);
}

TEST(Strings, Strcasestr)
{
	const char *head = "Host: a\r\nCONTENT-LENGTH: 5\r\n";
	// "Host: a" and its line end take 9 characters, which is where the match begins despite the
	// different case.
	EXPECT_EQ(strcasestr(head, "Content-Length:"), head + 9);
	EXPECT_EQ(strcasestr(head, ""), head);
	EXPECT_EQ(strcasestr(head, "Content-Type:"), nullptr);
#ifdef VANTOREL_PROVIDE_STRCASESTR
	/* Our own version compares the first character exactly. */
	EXPECT_EQ(strcasestr(head, "content-length:"), nullptr);
	const char *mixed = "xHOSThost";
	// The "HOST" at offset 1 is passed over because its first letter differs in case; the match is
	// at 5, where only the other letters differ.
	EXPECT_EQ(strcasestr(mixed, "hOST"), mixed + 5);
#endif
}

TEST(Strings, MinMaxStr)
{
	char text[] = "abc";
	// The smaller or larger address is chosen, not the smaller text. A null argument stands for no
	// position, so the other one wins.
	EXPECT_EQ(vantorel_min_str(text, text + 2), text);
	EXPECT_EQ(vantorel_min_str(text + 2, text), text);
	EXPECT_EQ(vantorel_max_str(text, text + 2), text + 2);
	EXPECT_EQ(vantorel_min_str(nullptr, text + 1), text + 1);
	EXPECT_EQ(vantorel_max_str(text + 1, nullptr), text + 1);
	EXPECT_EQ(vantorel_min_str(nullptr, nullptr), nullptr);
}

/* --------------------------------------------------------------------- time */

TEST(EvalFormatedTime, Units)
{
	struct Case { const char *in; clong_t out; };
	// Without a unit the number is in seconds: "2h" is 2 * 3600 = 7200 and "1w" is 7 * 86400 =
	// 604800. Text without a number gives 0, and a sign or a leading blank is accepted.
	const Case cases[] = {
		{"2h", 7200}, {"30", 30}, {"1w", 604800}, {"3d", 259200}, {"5m", 300},
		{"10s", 10}, {"", 0}, {"x", 0}, {"-2h", -7200}, {" 7d", 604800},
		/* saturated instead of wrapping around */
		{"99999999d", INT32_MAX}, {"-99999999w", INT32_MIN}, {"99999999999999999999999", INT32_MAX},
	};
	for (const Case &c : cases) {
		Buf b(c.in);
		EXPECT_EQ(vantorel_eval_formated_time(&b), c.out) << c.in;
	}
}

/* ----------------------------------------------------------------- printing */

TEST(PrintErrno, ReplacesEveryMarker)
{
	// The wording of an error differs between platforms, so the expected text is asked from
	// strerror() and not written out.
	std::string reason = strerror(EACCES);
	std::string long_arg(300, 'p');

	testing::internal::CaptureStderr();
	vantorel_print_errno(EACCES, "%s:%d: open('%s'): ${errno} -- again: '${errno}'\n", "util.c", 42, long_arg.c_str());
	std::string out = testing::internal::GetCapturedStderr();

	EXPECT_EQ(out, "util.c:42: open('" + long_arg + "'): " + reason + " -- again: '" + reason + "'\n");
}

/* The "file:line: " reports: this file's base name and the line, the
 * markers replaced only by the errno form, a text longer than any first
 * guess of its length whole. */
TEST(PrintAt, PrefixesTheSourcePlaceAndWritesTheWholeText)
{
	std::string reason = strerror(ENOENT);
	std::string long_arg(3000, 'q');

	testing::internal::CaptureStderr();
	// The expected places are computed from here: the first report is on the next line and the
	// second on the one after, so nothing may be inserted between these three.
	int line = __LINE__ + 1;
	VANTOREL_PRINT_AT("kept: ${errno} %s\n", long_arg.c_str());
	VANTOREL_PRINT_ERRNO_AT(ENOENT, "open('%s'): ${errno}\n", "x");
	std::string out = testing::internal::GetCapturedStderr();

	std::string place = "test_util.cpp:" + std::to_string(line) + ": ";
	std::string next  = "test_util.cpp:" + std::to_string(line + 1) + ": ";
	EXPECT_EQ(out, place + "kept: ${errno} " + long_arg + "\n" + next + "open('x'): " + reason + "\n");
}

TEST(PrintWrapped, BreaksAtSpacesForEightyColumns)
{
	std::string text;
	// Forty words of five characters make 200, with the spaces at 4, 9, 14 and so on; both 79 and
	// 154 are among them.
	for (int i = 0; i < 40; i++)
		text += "word ";
	Buf b(text);

	testing::internal::CaptureStdout();
	EXPECT_EQ(vantorel_print_wrapped(&b), ret_ok);
	std::string out = testing::internal::GetCapturedStdout();

	/* First break: the last space at or before 80 (at 79); the next one at
	 * or before 79 + 75. */
	std::string expected = text;
	expected[79]  = '\n';
	expected[154] = '\n';
	EXPECT_EQ(out, expected + "\n");
	// The breaks are made in the buffer itself, each newline replacing a space, so the length
	// doesn't change. The final newline is only printed.
	EXPECT_EQ(b.s(), expected);

	Buf unbreakable(std::string(200, 'x'));
	testing::internal::CaptureStdout();
	vantorel_print_wrapped(&unbreakable);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(200, 'x') + "\n");

	/* A window without space is skipped; the next window breaks. */
	std::string mixed = std::string(100, 'y') + " " + std::string(30, 'z') + " " + std::string(40, 'e');
	Buf m(mixed);
	testing::internal::CaptureStdout();
	vantorel_print_wrapped(&m);
	std::string wrapped = mixed;
	wrapped[131] = '\n';
	EXPECT_EQ(testing::internal::GetCapturedStdout(), wrapped + "\n");
}
