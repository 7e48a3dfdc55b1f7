/* The icons table: look-up order (exact name, suffix after the last dot,
 * patterns newest first, default), exact letter case, duplicate names and
 * the configuration section with its error. */
#include <gtest/gtest.h>

#include <string>

#include "base/config_node.h"
#include "base/config_reader.h"
#include "server/icons.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::str;

namespace {

// Builds an icons table for each test, either from configuration text or by direct calls, and asks
// it for the icon of a file name. Both helpers capture standard error around the call under test
// and leave it in one shared string. The tests then compare icon names, return values and that
// text.
class Icons : public testing::Test {
protected:
	vantorel_icons_t      *icons = NULL;
	vantorel_config_node_t tree;
	// Holds the output of the latest configure() or icon_for() only; each call overwrites it, so
	// check it before the next one.
	std::string            errors;

	void SetUp() override
	{
		ASSERT_EQ(vantorel_icons_new(&icons), ret_ok);
		vantorel_config_node_init(&tree);
	}
	void TearDown() override
	{
		EXPECT_EQ(vantorel_icons_free(icons), ret_ok);
		vantorel_config_node_mrproper(&tree);
	}

	// Parses the text into the fixture's tree, then hands just its "icons" node to the table. The
	// tree is not emptied between calls, so a second call in one test would add to the first.
	// Capturing starts after the parsing, so parser messages do not reach `errors`.
	ret_t configure(const std::string &text)
	{
		Buf buf(text);
		EXPECT_EQ(vantorel_config_reader_parse_string(&tree, &buf), ret_ok) << text;
		vantorel_config_node_t *section = NULL;
		EXPECT_EQ(vantorel_config_node_get(&tree, "icons", &section), ret_ok);
		testing::internal::CaptureStderr();
		ret_t ret = vantorel_icons_configure(icons, section);
		errors = testing::internal::GetCapturedStderr();
		return ret;
	}

	// Any result but ret_ok becomes "(error)", a text no test uses as an icon name, so one string
	// comparison covers both outcomes.
	std::string icon_for(const std::string &file)
	{
		Buf name(file);
		vantorel_buffer_t *icon = NULL;
		testing::internal::CaptureStderr();
		ret_t ret = vantorel_icons_get_icon(icons, &name, &icon);
		errors = testing::internal::GetCapturedStderr();
		return ret == ret_ok ? str(*icon) : "(error)";
	}
};

TEST_F(Icons, LookUpOrderAndLetterCase)
{
	// The list "png,jpg," ends in a comma: an empty suffix is refused when added directly, yet
	// this section must still configure with ret_ok. Entries with * or ? act as patterns, the
	// others as exact names.
	ASSERT_EQ(configure("icons!default = blank.png\n"
	                    "icons!directory = dir.png\n"
	                    "icons!parent_directory = up.png\n"
	                    "icons!file!readme.png = README, Makefile\n"
	                    "icons!file!text.png = *.txt, notes?\n"
	                    "icons!file!any-log.png = *log*\n"
	                    "icons!suffix!image.png = png,jpg,\n"
	                    "icons!suffix!archive.png = gz\n"),
	          ret_ok) << errors;
	struct Case {
		const char *file;
		const char *icon;
	} cases[] = {
		{"README", "readme.png"},
		{"readme", "blank.png"},            /* exact names keep letter case */
		{"photo.jpg", "image.png"},
		{"photo.JPG", "blank.png"},          /* suffixes keep letter case too */
		{"a.tar.gz", "archive.png"},         /* only the text after the last dot */
		{"a.gz.tar", "blank.png"},
		{"notes.txt", "text.png"},
		{"notes1", "text.png"},
		{"trailing.", "blank.png"},          /* no empty suffix: patterns, then the default */
		{"changelog.txt", "any-log.png"},    /* the pattern added last wins */
		{"Makefile", "readme.png"},
		{"", "blank.png"},
	};
	// For changelog.txt, no exact name fits and txt is not among the suffixes, so the patterns
	// decide. Both *.txt and *log* match, and *log* was added later.
	for (const Case &c : cases)
		EXPECT_EQ(icon_for(c.file), c.icon) << c.file;
	// Directories have icons of their own, kept apart from the look-up by file name, so they are
	// read from the table directly.
	EXPECT_EQ(str(icons->directory_icon), "dir.png");
	EXPECT_EQ(str(icons->parentdir_icon), "up.png");
}

TEST_F(Icons, NoMatchWithoutADefaultIsAnError)
{
	Buf icon("x.png");
	ASSERT_EQ(vantorel_icons_add_suffix(icons, &icon, "png"), ret_ok);
	EXPECT_EQ(icon_for("a.png"), "x.png");
	// Must stay right before the check of `errors`, which the look-up of a.png left with its own
	// output.
	EXPECT_EQ(icon_for("a.gif"), "(error)");
	EXPECT_EQ(errors, "A default icons is needed\n");
}

TEST_F(Icons, AnExactNameIsAddedOnceAndKeepsItsFirstIcon)
{
	Buf first("first.png");
	Buf second("second.png");
	Buf fallback("blank.png");
	ASSERT_EQ(vantorel_icons_add_file(icons, &first, "README"), ret_ok);
	EXPECT_NE(vantorel_icons_add_file(icons, &second, "README"), ret_ok);
	ASSERT_EQ(vantorel_icons_set_default(icons, &fallback), ret_ok);
	// "second.png" here would mean the refused call replaced the entry, and "blank.png" that it
	// lost the name; the default is set to make the second case visible.
	EXPECT_EQ(icon_for("README"), "first.png");
	/* An empty suffix could never be found. */
	EXPECT_EQ(vantorel_icons_add_suffix(icons, &first, ""), ret_error);
}

TEST_F(Icons, ASuffixGivenTwiceStopsTheConfiguration)
{
	// a.png takes gif first. b.png gets png, then fails on gif, which ends the walk before the
	// default is read.
	EXPECT_EQ(configure("icons!suffix!a.png = gif\nicons!suffix!b.png = png, gif\nicons!default = d.png\n"),
	          ret_error);
	// Only the message from its colon on is compared; what is printed before that is left open.
	EXPECT_NE(errors.find(": Couldn't assign suffix 'gif' to file 'b.png'\n"), std::string::npos) << errors;
	EXPECT_EQ(icons->default_icon.len, 0u);   /* the walk stopped before it */
}

TEST_F(Icons, ChildrenWithoutAValueAreSkipped)
{
	ASSERT_EQ(configure("icons!file!empty.png = \nicons!file!x.png = x\nicons!default = d.png\n"), ret_ok)
		<< errors;
	// The entry after the empty one still counts, so the empty value was passed over and did not
	// end the walk.
	EXPECT_EQ(icon_for("x"), "x.png");
}

} // namespace
