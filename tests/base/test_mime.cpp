/* Tests of the MIME table: configuration of types, extensions and
 * lifetimes, letter case, repeated extensions, and the shipped
 * conf/mime.conf against the system's own mime.types list. */
#include "base/mime.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/config_reader.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::str;

namespace {

// Fixture that gives each test an empty configuration tree and a new MIME table. A test passes
// configuration text to configure, which parses it into conf_ and hands the "mime" subtree to the
// table; type_of and entries then read back what the table holds.
class Mime : public ::testing::Test {
protected:
	void SetUp() override
	{
		vantorel_config_node_init(&conf_);
		ASSERT_EQ(vantorel_mime_new(&mime_), ret_ok);
	}
	void TearDown() override
	{
		// mime_ is still null here when vantorel_mime_new failed in SetUp, since TearDown runs
		// even then. EntryOperations checks that freeing NULL answers ret_ok.
		vantorel_mime_free(mime_);
		vantorel_config_node_mrproper(&conf_);
	}

	// Stops at the first failing step and returns its code, so a parse error never reaches the
	// table.
	ret_t configure(const std::string &text)
	{
		Buf b(text);
		ret_t ret = vantorel_config_reader_parse_string(&conf_, &b);
		if (ret != ret_ok)
			return ret;
		return configure_tree();
	}

	// Works on whatever conf_ already holds. ShippedTableAgreesWithTheSystemList fills the tree
	// from a file and joins the path here.
	ret_t configure_tree()
	{
		vantorel_config_node_t *node = NULL;
		ret_t ret = vantorel_config_node_get(&conf_, "mime", &node);
		if (ret != ret_ok)
			return ret;
		return vantorel_mime_configure(mime_, node);
	}

	/* The type of `ext`, or "" when the table has none. */
	std::string type_of(const char *ext)
	{
		vantorel_mime_entry_t *entry = NULL;
		// Every result but ret_ok becomes "", so a caller cannot tell an unknown extension from
		// another failure.
		if (vantorel_mime_get_by_suffix(mime_, ext, &entry) != ret_ok)
			return "";
		vantorel_buffer_t *name = NULL;
		vantorel_mime_entry_get_type(entry, &name);
		return str(*name);
	}

	// Counts the links of entry_list itself, so types that no extension leads to are included.
	size_t entries()
	{
		size_t n = 0;
		vantorel_list_get_len(&mime_->entry_list, &n);
		return n;
	}

	vantorel_config_node_t conf_;
	vantorel_mime_t       *mime_ = nullptr;
};

} // namespace

TEST_F(Mime, ExtensionsAndLifetimes)
{
	// The list mixes "html, htm" with "htm,shtml": finding "htm" below shows that the blank after
	// a comma is not part of the extension. The two text/html lines must land in one entry, which
	// gives 3 entries from four lines.
	ASSERT_EQ(configure("mime!text/html!extensions = html, htm,shtml\n"
	                    "mime!text/html!max-age = 3600\n"
	                    "mime!image/png!extensions = png\n"
	                    "mime!application/x-only-age!max-age = 60\n"), ret_ok);

	// Hits cover other letter cases. Misses cover an unknown extension, the empty one, a known one
	// with a letter more, and "htm " with a blank, which the lookup does not trim.
	struct { const char *ext; const char *type; } cases[] = {
		{"html", "text/html"}, {"htm", "text/html"}, {"shtml", "text/html"},
		{"HTML", "text/html"}, {"HtM", "text/html"}, {"PNG", "image/png"},
		{"png", "image/png"}, {"gif", ""}, {"", ""}, {"htmlx", ""}, {"htm ", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(type_of(c.ext), c.type) << "'" << c.ext << "'";

	vantorel_mime_entry_t *html = NULL, *png = NULL;
	ASSERT_EQ(vantorel_mime_get_by_suffix(mime_, "htm", &html), ret_ok);
	cuint_t maxage = 0;
	EXPECT_EQ(vantorel_mime_entry_get_maxage(html, &maxage), ret_ok);
	EXPECT_EQ(maxage, 3600u);
	ASSERT_EQ(vantorel_mime_get_by_suffix(mime_, "png", &png), ret_ok);
	// An entry without a lifetime is told by the return code; the field itself then holds
	// UINT32_MAX.
	EXPECT_EQ(vantorel_mime_entry_get_maxage(png, &maxage), ret_not_found);
	EXPECT_EQ(png->maxage, UINT32_MAX);

	/* The type with a lifetime and no extension exists, unreachable. */
	EXPECT_EQ(entries(), 3u);
	vantorel_mime_entry_t *found = NULL;
	EXPECT_EQ(vantorel_mime_get_by_suffix(mime_, "x-only-age", &found), ret_not_found);
}

TEST_F(Mime, RepeatedExtensionKeepsTheFirstTypeAndTheRestOfTheList)
{
	// TXT repeats txt in another letter case. The empty items, between the two commas and after
	// the last one, must not end the list or fail the call.
	ASSERT_EQ(configure("mime!text/plain!extensions = txt,text\n"
	                    "mime!text/x-other!extensions = TXT,,other,\n"), ret_ok);
	EXPECT_EQ(type_of("txt"), "text/plain");
	EXPECT_EQ(type_of("other"), "text/x-other");   /* after the repeated one */
	EXPECT_EQ(type_of("text"), "text/plain");
}

TEST_F(Mime, CharsetsAndTheBuiltInTable)
{
	ASSERT_EQ(configure("mime!text/html!extensions = html\n"
	                    "mime!text/html!charset = utf-8\n"
	                    "mime!application/x-site!extensions = css\n"), ret_ok);
	vantorel_mime_entry_t *html = NULL;
	ASSERT_EQ(vantorel_mime_get_by_suffix(mime_, "html", &html), ret_ok);
	EXPECT_EQ(str(html->charset), "utf-8");

	/* The built-in table fills in what the site did not name. */
	ASSERT_EQ(vantorel_mime_add_defaults(mime_), ret_ok);
	// The order matters: the site claimed css before the defaults were added, and the earlier
	// claim wins.
	EXPECT_EQ(type_of("css"), "application/x-site");
	EXPECT_EQ(type_of("JS"), "text/javascript");
	EXPECT_EQ(type_of("woff2"), "font/woff2");
	EXPECT_EQ(type_of("svg"), "image/svg+xml");
	vantorel_mime_entry_t *js = NULL, *png = NULL;
	ASSERT_EQ(vantorel_mime_get_by_suffix(mime_, "mjs", &js), ret_ok);
	EXPECT_EQ(str(js->charset), "utf-8");
	ASSERT_EQ(vantorel_mime_get_by_suffix(mime_, "png", &png), ret_ok);
	EXPECT_EQ(str(png->charset), "");
	// Reads through the pointer taken before the defaults were added, so the entry must still be
	// alive and keep its charset.
	EXPECT_EQ(str(html->charset), "utf-8");

	// A blank, a parameter after a semicolon and quotes must each be refused. Every value gets its
	// own table and tree, so nothing left by one refusal can affect the next.
	for (const char *bad : {"utf 8", "utf-8;x=1", "\"utf-8\""}) {
		vantorel_mime_t *other = NULL;
		ASSERT_EQ(vantorel_mime_new(&other), ret_ok);
		vantorel_config_node_t conf;
		vantorel_config_node_init(&conf);
		Buf text(std::string("mime!text/plain!charset = ") + bad + "\n");
		// The reader has to accept the line, which pins the refusal on vantorel_mime_configure.
		ASSERT_EQ(vantorel_config_reader_parse_string(&conf, &text), ret_ok);
		vantorel_config_node_t *node = NULL;
		ASSERT_EQ(vantorel_config_node_get(&conf, "mime", &node), ret_ok);
		// Capturing starts just before the call that prints. GetCapturedStderr both ends the
		// capture and returns the text, so it must be called once per round.
		testing::internal::CaptureStderr();
		EXPECT_EQ(vantorel_mime_configure(other, node), ret_error) << bad;
		EXPECT_NE(testing::internal::GetCapturedStderr().find("bad charset"), std::string::npos);
		vantorel_config_node_mrproper(&conf);
		vantorel_mime_free(other);
	}
}

TEST_F(Mime, TypeNamesCompareByteForByte)
{
	ASSERT_EQ(configure("mime!text/html!extensions = html\n"
	                    "mime!Text/Html!extensions = xhtm\n"
	                    "mime!Text/Html!max-age = 5\n"), ret_ok);
	// Three lines make two entries: both Text/Html lines share one, while text/html stays apart.
	// Letter case is ignored for extensions but not for type names.
	EXPECT_EQ(entries(), 2u);
	EXPECT_EQ(type_of("html"), "text/html");
	EXPECT_EQ(type_of("xhtm"), "Text/Html");
}

TEST_F(Mime, EntryOperations)
{
	vantorel_mime_entry_t *e = NULL;
	ASSERT_EQ(vantorel_mime_entry_new(&e), ret_ok);
	EXPECT_FALSE(e->maxage_set);
	Buf type("application/json");
	EXPECT_EQ(vantorel_mime_entry_set_type(e, &type), ret_ok);
	Buf other("text/plain");
	EXPECT_EQ(vantorel_mime_entry_set_type(e, &other), ret_ok);   /* replaces */
	vantorel_buffer_t *name = NULL;
	vantorel_mime_entry_get_type(e, &name);
	EXPECT_EQ(str(*name), "text/plain");
	// Zero is a real lifetime and not a mark for "unset": the getter answers ret_ok. maxage starts
	// at 1 below so that the 0 can only come from the call.
	EXPECT_EQ(vantorel_mime_entry_set_maxage(e, 0), ret_ok);
	cuint_t maxage = 1;
	EXPECT_EQ(vantorel_mime_entry_get_maxage(e, &maxage), ret_ok);
	EXPECT_EQ(maxage, 0u);
	vantorel_mime_entry_free(e);
	EXPECT_EQ(vantorel_mime_free(NULL), ret_ok);
}

/* conf/mime.conf was generated from the system's list: every extension
 * that both name gives the same type (the first type that names it). */
TEST_F(Mime, ShippedTableAgreesWithTheSystemList)
{
	std::ifstream system_list("/etc/mime.types");
	if (!system_list)
		GTEST_SKIP() << "no /etc/mime.types on this system";

	Buf path(std::string(VANTOREL_TEST_SOURCE_DIR) + "/conf/mime.conf");
	ASSERT_EQ(vantorel_config_reader_parse(&conf_, &path), ret_ok);
	ASSERT_EQ(configure_tree(), ret_ok);

	std::map<std::string, std::string> expected;
	std::string line;
	while (std::getline(system_list, line)) {
		// getline removes only the newline. In a file with CRLF line ends the carriage return is
		// dropped here before the words are split.
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		std::istringstream words(line);
		std::string type, ext;
		// Skips blank lines and comments. A type with no extensions passes this check, but the
		// loop below then adds nothing.
		if (!(words >> type) || type[0] == '#')
			continue;
		while (words >> ext) {
			std::string key;
			// The cast is needed because tolower is undefined for negative values other than EOF,
			// which a signed char can hold.
			for (char ch : ext)
				key += char(std::tolower(static_cast<unsigned char>(ch)));
			expected.emplace(key, type);   /* the first one stays */
		}
	}
	// Guards against a list that was read wrongly or is nearly empty, with which the comparison
	// below would prove little.
	ASSERT_GT(expected.size(), 500u);

	size_t compared = 0;
	for (const auto &[ext, type] : expected) {
		std::string ours = type_of(ext.c_str());
		// A missing extension is only left out of the count here; the check after the loop turns
		// any gap into one failure.
		if (ours.empty())
			continue;
		EXPECT_EQ(ours, type) << "extension " << ext;
		compared++;
	}
	EXPECT_EQ(compared, expected.size()) << "extensions of the system list missing from conf/mime.conf";
	for (const char *common : {"html", "css", "js", "png", "jpg", "svg", "json", "pdf", "txt"})
		EXPECT_FALSE(type_of(common).empty()) << common;
}
