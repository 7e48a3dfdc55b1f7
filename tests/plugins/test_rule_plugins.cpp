/* The path rules "directory", "extensions" and "request" and the
 * combining rules "and", "not" and "method", read from configuration
 * texts by a real server and its loader, matched against connection
 * records filled by hand. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/regex_table.h"
#include "server/config_entry.h"
#include "server/rule_list.h"
#include "tests/plugins/plugin_test.h"

using vantorel_test::Conn;
using vantorel_test::contains;
using vantorel_test::Site;
using vantorel_test::str;

namespace {

// Reads rule texts into a Site, fetches each rule by its priority number and matches it against
// Conn records that carry a path and, where it matters, a method. Rows of paths and expected
// results go through the expect_matches() overloads; refused texts are checked by their return
// value and by a part of site.errors. A match can write to the connection, such as its web
// directory or regex positions, so connections are made anew for each row, and some tests read
// these marks afterwards. Texts with method rules are read inside stdout_of(), because reading one
// prints to stdout.
struct Case {
	const char *path;
	ret_t       expected;
};

// For rules whose answer depends on the method. Rows of three parts select the overload that takes
// these, rows of two parts the one for Case.
struct MethodCase {
	const char            *path;
	vantorel_http_method_t method;
	ret_t                  expected;
};

// A missing rule ends this helper alone, as a googletest ASSERT returns from the function it
// stands in; the calling test goes on with its next check.
void expect_matches(vantorel_rule_t *rule, const std::vector<MethodCase> &cases, const std::string &what)
{
	ASSERT_NE(rule, nullptr);
	for (const MethodCase &c : cases) {
		// A new connection per row: a web directory left by an earlier match would otherwise still
		// be set for the next path.
		Conn conn(c.path, c.method);
		EXPECT_EQ(vantorel_rule_match(rule, conn.c), c.expected) << what << " against '" << c.path << "'";
	}
}

// For rules that look at the path alone; the connection keeps the method that Conn gives it by
// default.
void expect_matches(vantorel_rule_t *rule, const std::vector<Case> &cases, const std::string &what)
{
	ASSERT_NE(rule, nullptr);
	for (const Case &c : cases) {
		Conn conn(c.path);
		EXPECT_EQ(vantorel_rule_match(rule, conn.c), c.expected) << what << " against '" << c.path << "'";
	}
}

/* ------------------------------------------------------------ directory */

TEST(DirectoryRule, PrefixOnSegmentBoundaries)
{
	Site site;
	ASSERT_EQ(site.read("rule!10!match = directory\nrule!10!match!directory = /admin\n"
	                    "rule!20!match = directory\nrule!20!match!directory = /docs//\n"
	                    "rule!30!match = directory\nrule!30!match!directory = /\n"),
	          ret_ok)
		<< site.errors;

	// A match needs the path to end or go on with '/' after the key: "/administrator" begins with
	// the same six bytes, but the next one is 'i', so it is refused. Letter case is ignored, yet
	// the boundary still holds for "/ADMINISTRATOR".
	expect_matches(site.rule(10),
	               {{"/admin", ret_ok},
	                {"/admin/", ret_ok},
	                {"/admin/x", ret_ok},
	                {"/admin/x/y.html", ret_ok},
	                {"/administrator", ret_not_found},
	                {"/adm", ret_not_found},
	                {"/Admin/x", ret_ok},      /* the same directory where names ignore case */
	                {"/ADMINISTRATOR", ret_not_found},
	                {"/x/admin", ret_not_found},
	                {"", ret_not_found}},
	               "/admin");
	/* Trailing slashes of the key do not count. */
	expect_matches(site.rule(20), {{"/docs", ret_ok}, {"/docs/a", ret_ok}, {"/docsx", ret_not_found}}, "/docs//");
	// The root is the edge case of dropping trailing slashes, as nothing would be left of the key.
	// It has to match any path that begins with '/', but not an empty one.
	expect_matches(site.rule(30), {{"/", ret_ok}, {"/anything/at/all", ret_ok}, {"", ret_not_found}}, "/");
}

TEST(DirectoryRule, SetsTheWebDirectoryOnlyWhenUnset)
{
	Site site;
	// The key ends in a slash, but the web directory expected below does not: "/admin".
	ASSERT_EQ(site.read("rule!10!match = directory\nrule!10!match!directory = /admin/\n"), ret_ok) << site.errors;

	Conn fresh("/admin/page");
	EXPECT_EQ(vantorel_rule_match(site.rule(10), fresh.c), ret_ok);
	EXPECT_EQ(str(fresh->web_directory), "/admin");

	Conn taken("/admin/page");
	// Plays the part of an earlier rule that has set the directory; 6 is the length of "/other".
	// The rule must still match, but leave the value alone.
	vantorel_buffer_add(&taken->web_directory, "/other", 6);
	EXPECT_EQ(vantorel_rule_match(site.rule(10), taken.c), ret_ok);
	EXPECT_EQ(str(taken->web_directory), "/other");

	Conn miss("/elsewhere");
	EXPECT_EQ(vantorel_rule_match(site.rule(10), miss.c), ret_not_found);
	// A miss leaves no mark, so a rule asked later can still set its own directory.
	EXPECT_EQ(miss->web_directory.len, 0u);
}

TEST(DirectoryRule, RefusesMissingOrRelativeDirectories)
{
	struct Bad {
		const char *lines;
		const char *message;
	} cases[] = {
		{"rule!10!match = directory\n", "Rule prio=10 needs a 'directory' property"},
		{"rule!10!match = directory\nrule!10!match!directory = admin\n", "must begin with '/'"},
	};
	for (const Bad &b : cases) {
		Site site;
		// A faulty rule stops the whole configuration instead of becoming a rule that matches
		// nothing.
		EXPECT_EQ(site.read(b.lines), ret_error) << b.lines;
		EXPECT_TRUE(contains(site.errors, b.message)) << site.errors;
	}
}

/* A "directory" rule in a list: "final = 0" lets lower rules add what it
 * leaves unset, the default stops the walk. */
TEST(DirectoryRule, FinalKeyDecidesTheWalk)
{
	Site site;
	// Rules are asked from the highest number down. Rule 30 gives the document root and lets the
	// walk go on, rule 20 adds the access list and ends it, so rule 10, which would match any
	// path, does not come into play.
	ASSERT_EQ(site.read("rule!30!match = directory\nrule!30!match!directory = /admin\nrule!30!match!final = 0\n"
	                    "rule!30!document_root = /srv/admin\n"
	                    "rule!20!match = directory\nrule!20!match!directory = /admin\n"
	                    "rule!20!allow_from = 127.0.0.1\n"
	                    "rule!10!match = default\nrule!10!document_root = /srv/other\n"),
	          ret_ok)
		<< site.errors;
	EXPECT_FALSE(site.rule(30)->final);
	EXPECT_TRUE(site.rule(20)->final);

	Conn conn("/admin/x");
	vantorel_config_entry_t entry;
	// The walk adds what is still unset in the entry, so the entry has to be in its initial state
	// before the match.
	vantorel_config_entry_init(&entry);
	ASSERT_EQ(vantorel_rule_list_match(&site.vserver()->rules, conn.c, &entry), ret_ok);
	ASSERT_NE(entry.document_root, nullptr);
	// The value of rule 30, the first to set it, not the "/srv/other" of rule 10.
	EXPECT_EQ(str(*entry.document_root), "/srv/admin");
	EXPECT_NE(entry.access, nullptr);  /* from rule 20, which ended the walk */
	/* The entry borrows from the rules' entries: nothing of its own to release. */
}

/* ----------------------------------------------------------- extensions */

TEST(ExtensionsRule, LastSegmentsExtensionFromTheList)
{
	Site site;
	// The list is loosely written on purpose: a blank, a leading dot, capitals and an empty item.
	// It must come down to php, html and gz.
	ASSERT_EQ(site.read("rule!10!match = extensions\nrule!10!match!extensions = php, .HTML,,gz\n"), ret_ok)
		<< site.errors;
	// What counts is the text after the last dot of the last segment: "/x.tar.gz" gives gz and
	// matches, "/x.gz.tar" gives tar and does not, and "/a.php/c" has no dot in its last segment.
	// "/a." must not match through the empty item of the list.
	expect_matches(site.rule(10),
	               {{"/index.php", ret_ok},
	                {"/INDEX.PHP", ret_ok},
	                {"/a/b/page.html", ret_ok},
	                {"/x.tar.gz", ret_ok},
	                {"/x.gz.tar", ret_not_found},
	                {"/a.php/c", ret_not_found},
	                {"/dir.php/", ret_not_found},
	                {"/php", ret_not_found},
	                {"/a.phps", ret_not_found},
	                {"/a.ph", ret_not_found},
	                {"/a.", ret_not_found},
	                {"/", ret_not_found},
	                {"", ret_not_found}},
	               "php,html,gz");
}

TEST(ExtensionsRule, RefusesMissingOrEmptyLists)
{
	// The second row has a value, but just commas and blanks in it; that counts as an error too,
	// not as an empty list.
	struct Bad {
		const char *lines;
		const char *message;
	} cases[] = {
		{"rule!10!match = extensions\n", "Rule prio=10 needs an 'extensions' property"},
		{"rule!10!match = extensions\nrule!10!match!extensions = , ,\n", "names no extension"},
	};
	for (const Bad &b : cases) {
		Site site;
		EXPECT_EQ(site.read(b.lines), ret_error) << b.lines;
		EXPECT_TRUE(contains(site.errors, b.message)) << site.errors;
	}
}

/* -------------------------------------------------------------- request */

TEST(RequestRule, PatternFromTheServersTable)
{
	Site site;
	// The doubled backslashes are C++ escapes; the pattern that gets read contains "\.".
	ASSERT_EQ(site.read("rule!10!match = request\nrule!10!match!request = ^/cgi-bin/([a-z]+)\\.cgi$\n"
	                    "rule!20!match = request\nrule!20!match!request = \\.(jpe?g|png)$\n"),
	          ret_ok)
		<< site.errors;

	// This pattern is anchored at both ends and minds letter case: 'H' is outside [a-z], and the
	// 'x' after ".cgi" breaks the '$'.
	expect_matches(site.rule(10),
	               {{"/cgi-bin/hello.cgi", ret_ok},
	                {"/x/cgi-bin/hello.cgi", ret_not_found},
	                {"/cgi-bin/Hello.cgi", ret_not_found},
	                {"/cgi-bin/hello.cgix", ret_not_found}},
	               "cgi pattern");
	// Without a leading '^' the pattern may match anywhere before the end, so the directories in
	// front do not matter.
	expect_matches(site.rule(20), {{"/a/b.jpeg", ret_ok}, {"/b.png", ret_ok}, {"/b.gif", ret_not_found}},
	               "image pattern");

	/* The positions of the match and its group are left in the connection. */
	Conn conn("/cgi-bin/hello.cgi");
	ASSERT_EQ(vantorel_rule_match(site.rule(10), conn.c), ret_ok);
	// Two pairs of positions: the whole match and one group. The end of a pair is the offset just
	// past the text: the path has 18 bytes, and "hello" runs from 9, after "/cgi-bin/", to 14.
	EXPECT_EQ(conn->regex_ovecsize, 2);
	EXPECT_EQ(conn->regex_ovector[0], 0);
	EXPECT_EQ(conn->regex_ovector[1], 18);
	EXPECT_EQ(conn->regex_ovector[2], 9);
	EXPECT_EQ(conn->regex_ovector[3], 14);

	/* The pattern was compiled into the server's table. */
	vantorel_regex_t *regex = NULL;
	testing::internal::CaptureStderr();
	// The table is asked with the very text of rule 20's pattern. Success with nothing printed
	// shows that the entry is there and compiled.
	EXPECT_EQ(vantorel_regex_table_get(site.srv->regexs, "\\.(jpe?g|png)$", &regex), ret_ok);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
	EXPECT_NE(regex, nullptr);
}

TEST(RequestRule, RefusesMissingOrBrokenPatterns)
{
	// A broken pattern has to be found while the configuration is read, not at the first request;
	// the message quotes it between << and >>.
	struct Bad {
		const char *lines;
		const char *message;
	} cases[] = {
		{"rule!10!match = request\n", "Rule prio=10 needs a 'request' property"},
		{"rule!10!match = request\nrule!10!match!request = (\n", "regex <<(>>"},
	};
	for (const Bad &b : cases) {
		Site site;
		EXPECT_EQ(site.read(b.lines), ret_error) << b.lines;
		EXPECT_TRUE(contains(site.errors, b.message)) << site.errors;
	}
}

/* ---------------------------------------------------- and, not, method */

TEST(CombiningRules, AndNotMethodNested)
{
	Site        site;
	// The site lives outside the lambda because its rules are matched afterwards. A failed ASSERT
	// leaves just the lambda, and the null check in expect_matches() then catches the missing
	// rules.
	std::string out = vantorel_test::stdout_of([&] {
		ASSERT_EQ(site.read("rule!10!match = and\n"
		                    "rule!10!match!left = directory\nrule!10!match!left!directory = /admin\n"
		                    "rule!10!match!right = method\nrule!10!match!right!method = post\n"
		                    "rule!20!match = not\n"
		                    "rule!20!match!right = method\nrule!20!match!right!method = get\n"
		                    /* and(not(and(directory, extensions)), method) */
		                    "rule!30!match = and\n"
		                    "rule!30!match!left = not\n"
		                    "rule!30!match!left!right = and\n"
		                    "rule!30!match!left!right!left = directory\n"
		                    "rule!30!match!left!right!left!directory = /static\n"
		                    "rule!30!match!left!right!right = extensions\n"
		                    "rule!30!match!left!right!right!extensions = css\n"
		                    "rule!30!match!right = method\nrule!30!match!right!method = get\n"),
		          ret_ok)
			<< site.errors;
	});
	// Reading a method rule prints the name as configured and the number it was turned into. The
	// number is taken from the enum here, so renumbering the methods does not break the test.
	EXPECT_TRUE(contains(out, "'post' -> " + std::to_string((int)http_post) + "\n")) << out;

	expect_matches(site.rule(10),
	               {{"/admin/x", http_post, ret_ok},
	                {"/admin/x", http_get, ret_not_found},
	                {"/x", http_post, ret_not_found}},
	               "and(directory, method)");
	// Any method but GET passes, HEAD included: the two are different values to the method rule.
	expect_matches(site.rule(20),
	               {{"/", http_post, ret_ok}, {"/", http_head, ret_ok}, {"/", http_get, ret_not_found}},
	               "not(method get)");
	// For "/static/a.css" both inner operands match, "not" turns that into a miss, and the outer
	// "and" fails even with GET. For "/static/a.js" the extension misses, "not" makes it a match,
	// and GET completes it. The last row passes the left side and fails on the method.
	expect_matches(site.rule(30),
	               {{"/static/a.css", http_get, ret_not_found},
	                {"/static/a.js", http_get, ret_ok},
	                {"/other/a.css", http_get, ret_ok},
	                {"/other/a.css", http_post, ret_not_found}},
	               "and(not(and(directory, extensions)), method)");
}

/* The right operand is asked only when the left one matched: the
 * directory rule leaves its mark (the web directory) when it is asked. */
TEST(CombiningRules, AndAsksTheRightOperandOnlyAfterTheLeftMatched)
{
	Site site;
	vantorel_test::stdout_of([&] {
		// The order of operands matters here: the method stands on the left, so a GET must stop
		// the rule before the directory on the right is asked.
		ASSERT_EQ(site.read("rule!10!match = and\n"
		                    "rule!10!match!left = method\nrule!10!match!left!method = post\n"
		                    "rule!10!match!right = directory\nrule!10!match!right!directory = /admin\n"),
		          ret_ok)
			<< site.errors;
	});

	Conn get("/admin/x", http_get);
	EXPECT_EQ(vantorel_rule_match(site.rule(10), get.c), ret_not_found);
	EXPECT_EQ(get->web_directory.len, 0u);

	// The counterpart to the GET: the mark does appear once the left side matches, so its absence
	// above means that the right operand was not asked.
	Conn post("/admin/x", http_post);
	EXPECT_EQ(vantorel_rule_match(site.rule(10), post.c), ret_ok);
	EXPECT_EQ(str(post->web_directory), "/admin");
}

TEST(CombiningRules, ConfigurationErrors)
{
	// An operand reports its errors under the priority of the rule it belongs to: the nested
	// directory without its property is named as prio=10.
	struct Bad {
		const char *lines;
		const char *message;
	} cases[] = {
		{"rule!10!match = method\n", "Rule prio=10 needs an 'method' property"},
		{"rule!10!match = method\nrule!10!match!method = fetch\n", "Did not recognize HTTP method 'fetch'"},
		/* The right operand is made, then the missing left one fails the
		 * rule, which frees the operand (the sanitizer build sees a leak
		 * otherwise). */
		{"rule!10!match = and\nrule!10!match!right = directory\nrule!10!match!right!directory = /a\n",
		 "Rule prio=10 needs a 'left' operand"},
		{"rule!10!match = not\n", "Rule prio=10 needs a 'right' operand"},
		/* An operand's own error fails the whole rule. */
		{"rule!10!match = not\nrule!10!match!right = directory\n", "Rule prio=10 needs a 'directory' property"},
	};
	for (const Bad &b : cases) {
		Site site;
		// Wrapped to keep a method rule's output out of the test's own; the result is checked
		// inside, and the captured text is dropped.
		vantorel_test::stdout_of([&] { EXPECT_EQ(site.read(b.lines), ret_error) << b.lines; });
		EXPECT_TRUE(contains(site.errors, b.message)) << b.lines << site.errors;
	}
}

} // namespace
