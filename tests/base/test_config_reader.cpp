/* Tests of the configuration reader: the text format, files, directories,
 * includes, and hostile text. */
#include "base/config_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tests/base/config_tree.h"

using vantorel_test::str;
using vantorel_test::TempDir;
using vantorel_test::Tree;

namespace fs = std::filesystem;

namespace {

// One configuration text with its expected outcome. The text is a std::string because some cases
// contain zero bytes, and the dump is checked for failing texts too, since lines read before the
// error stay in the tree.
struct TextCase {
	const char *name;
	std::string text;
	ret_t       result;
	const char *dump;      /* what the tree holds afterwards */
	const char *message;   /* part of the standard error output, or "" for none */
};

// Literals with zero bytes carry an explicit length, for example 6 + 9 = 15 bytes for "a = 1\n"
// and the line after it, because construction from a plain literal would stop at the first zero.
// Some literals are split after a hex escape, as in "\xBF" "a", since the escape would otherwise
// swallow the following hex digit.
TEST(ConfigReaderText, LinesReadAsTheFormatSays)
{
	const std::string long_line(100000, 'x');
	// The separator is an equals sign with a space on each side, and the first one splits: "a = b
	// = c" stores "b = c" under a. "key=value" is therefore an error, while "a=b" passes without
	// one only because lines of up to four characters are skipped. The two keys server and Server
	// are both in the dump although the result is an error, so they are compared after the lines
	// have been stored.
	const TextCase cases[] = {
		{"comment, blank and indented lines", "# a comment\n\n   \t server!port = 80\n",
		 ret_ok, "server!port=80;", ""},
		{"spaces around the separator are trimmed, tabs stay", "key   =   \tvalue\t   \n",
		 ret_ok, "key=\tvalue\t;", ""},
		{"only the first separator splits", "a = b = c\n", ret_ok, "a=b = c;", ""},
		{"a hash after text is part of the value", "port = 80 # http\n", ret_ok, "port=80 # http;", ""},
		{"an empty value", "server!name = \n", ret_ok, "server!name=;", ""},
		{"the later of two equal keys wins in the first place",
		 "a = 1\nb = 2\na = 3\n", ret_ok, "a=3;b=2;", ""},
		{"segments differing in case are two nodes", "server!a = 1\nserver!A = 2\n",
		 ret_ok, "server!a=1;server!A=2;", ""},
		{"CRLF line ends", "a = 1\r\nb = 2\r\n", ret_ok, "a=1;b=2;", ""},
		{"CR line ends", "a = 1\rb = 2\r", ret_ok, "a=1;b=2;", ""},
		{"a UTF-8 byte-order mark and CRLF, as Windows editors save", "\xEF\xBB\xBF" "a = 1\r\nb = 2\r\n",
		 ret_ok, "a=1;b=2;", ""},
		{"a byte-order mark only", "\xEF\xBB\xBF", ret_ok, "", ""},
		{"a byte-order mark before the first key only", "a = 1\n\xEF\xBB\xBF" "b = 2\n", ret_ok,
		 "a=1;\xEF\xBB\xBF" "b=2;", ""},
		{"UTF-16, little end first", std::string("\xFF\xFE" "a\0 \0=\0 \0" "1\0\n\0", 14), ret_error, "",
		 "'the configuration' is UTF-16 text: save it as UTF-8\n"},
		{"UTF-16, big end first", std::string("\xFE\xFF\0" "a\0 \0=\0 \0" "1\0\n", 14), ret_error, "",
		 "is UTF-16 text"},
		{"lines of four characters or fewer are skipped", "a=b\nabcd\nab =\nc = d\n",
		 ret_ok, "c=d;", ""},
		{"bytes beyond ASCII are text", "name = caf\xc3\xa9 \xff\n", ret_ok,
		 "name=caf\xc3\xa9 \xff;", ""},
		{"nothing at all", "", ret_ok, "", ""},
		{"only white space", "\n\r\n \t \n", ret_ok, "", ""},
		{"the last line without a line break is read", "a = 1\nlast = 2", ret_ok, "a=1;last=2;", ""},
		{"a last line of trailing spaces is trimmed", "a = 1\nlast =   two  ", ret_ok,
		 "a=1;last=two;", ""},
		{"a bad last line without a line break fails", "a = 1\nno separator", ret_error, "a=1;",
		 "Error parsing: no separator\n"},
		{"a short or comment last line is skipped", "a = 1\n# end", ret_ok, "a=1;", ""},
		{"no spaces around the equals sign", "a = 1\nkey=value\nb = 2\n",
		 ret_error, "a=1;", "Error parsing: key=value\n"},
		{"no separator at all", "just some words\n", ret_error, "", "Error parsing: just some words\n"},
		{"a line starting with the separator", "   = value\n", ret_error, "", "Error parsing: = value\n"},
		{"an empty segment", "a!!b = 1\n", ret_error, "",
		 "Configuration key 'a!!b' has an empty segment\nError parsing: a!!b = 1\n"},
		{"a key that is only a separator", "! = 1\n", ret_error, "", "Error parsing: ! = 1\n"},
		{"a key ending in a separator", "server! = 1\n", ret_error, "", "empty segment"},
		{"a zero byte", std::string("a = 1\nke\0y = v\n", 15), ret_error, "a=1;",
		 "Error parsing: ke\\x00y = v\n"},
		{"control bytes in an error are shown escaped", "bad\x1b[2Jline\n", ret_error, "",
		 "Error parsing: bad\\x1b[2Jline\n"},
		{"a long line without a separator", long_line + "\n", ret_error, "",
		 "Error parsing: xxxxxxxx"},
		{"top-level keys equal ignoring case", "server!a = 1\nServer!b = 2\n", ret_error,
		 "server!a=1;Server!b=2;", "ERROR: 'server' and 'Server' as child of the same node.\n"},
	};
	for (const TextCase &c : cases) {
		SCOPED_TRACE(c.name);
		Tree t;
		// The capture encloses the parse alone and is taken back before the checks, so their
		// failure output is not swallowed.
		testing::internal::CaptureStderr();
		EXPECT_EQ(t.parse(c.text), c.result);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(t.dump(), c.dump);
		// A case without a message demands complete silence; the others look for a part of the
		// output.
		if (*c.message == '\0')
			EXPECT_EQ(err, "");
		else
			EXPECT_NE(err.find(c.message), std::string::npos) << err;
	}
}

TEST(ConfigReaderText, ErrorMessagesCutVeryLongLines)
{
	Tree t;
	testing::internal::CaptureStderr();
	EXPECT_EQ(t.parse(std::string(100000, 'x') + "\n"), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	// The whole output is compared: 512 of the 100000 characters, then three dots, so one bad line
	// cannot flood the log.
	EXPECT_EQ(err, "Error parsing: " + std::string(512, 'x') + "...\n");
}

TEST(ConfigReaderText, LineBreaksOfTheTextBecomeZeroBytes)
{
	Tree t;
	vantorel_buffer_t text = VANTOREL_BUF_INIT;
	// The 13 bytes are 7 for the first line with its CRLF and 6 for the second with its LF.
	vantorel_buffer_add(&text, "a = 1\r\nb = 2\n", 13);
	ASSERT_EQ(vantorel_config_reader_parse_string(&t.root, &text), ret_ok);
	// The text is cut in place: the CR after "a = 1" becomes zero and the LF behind it stays,
	// while the lone LF at the end becomes zero. The length remains 13, but the caller no longer
	// has the original text and must keep a copy if it needs one.
	EXPECT_EQ(std::string(text.buf, text.len), std::string("a = 1\0\nb = 2\0", 13));
	vantorel_buffer_mrproper(&text);
}

TEST(ConfigReaderText, DeeperKeysMayDifferOnlyInCase)
{
	/* Only the direct children of the node being read are compared. */
	Tree t;
	// port and Port are both children of server, one level below the node being read, so they pass
	// where server and Server at the top level would fail.
	EXPECT_EQ(t.parse("server!port = 1\nserver!Port = 2\n"), ret_ok);
	EXPECT_EQ(t.dump(), "server!port=1;server!Port=2;");
}

/* ----------------------------------------------------------- files */

TEST(ConfigReaderFiles, FileAndDirectoryInNameOrderSkippingHiddenAndBackups)
{
	TempDir dir;
	fs::create_directory(dir.path() + "/conf.d");
	// Written before 10-a.conf, so that reading in order of creation would give a different result
	// from reading in order of name.
	dir.write("conf.d/20-b.conf", "order = b\nb = 1\n");
	dir.write("conf.d/10-a.conf", "order = a\na = 1\n");
	// The three files from here on would each add a key of their own to the dump if they were
	// read: one starts with a dot, one with a hash, and one ends in a tilde.
	dir.write("conf.d/.hidden", "hidden = 1\n");
	dir.write("conf.d/#draft#", "draft = 1\n");
	dir.write("conf.d/30-c.conf~", "backup = 1\n");

	Tree from_dir;
	ASSERT_EQ(from_dir.parse_path(dir.path() + "/conf.d"), ret_ok);
	// order is set by both files: 10-a.conf creates it as "a", then 20-b.conf replaces the value
	// with "b" in the same place, so it still comes first.
	EXPECT_EQ(from_dir.dump(), "order=b;a=1;b=1;");

	Tree from_file;
	ASSERT_EQ(from_file.parse_path(dir.path() + "/conf.d/10-a.conf"), ret_ok);
	// Reading one file by its path takes nothing from its neighbours, so order keeps the value
	// "a".
	EXPECT_EQ(from_file.dump(), "order=a;a=1;");
}

TEST(ConfigReaderFiles, ByteOrderMarkReadsAsPlainAndUtf16IsRefusedByName)
{
	TempDir dir;
	dir.write("notepad.conf", "\xEF\xBB\xBFserver!port = 8080\r\nvserver!1!nick = default\r\n");
	dir.write("plain.conf", "server!port = 8080\nvserver!1!nick = default\n");
	Tree saved_by_notepad, plain;
	ASSERT_EQ(saved_by_notepad.parse_path(dir.path() + "/notepad.conf"), ret_ok);
	ASSERT_EQ(plain.parse_path(dir.path() + "/plain.conf"), ret_ok);
	// Comparing the two dumps shows that neither the byte-order mark nor the CR of the line ends
	// leaked into a key or a value.
	EXPECT_EQ(saved_by_notepad.dump(), plain.dump());

	// Six bytes: the two-byte mark and two characters of two bytes each. The length is given
	// because the text contains zero bytes.
	dir.write("powershell.conf", std::string("\xFF\xFEs\0=\0", 6));
	Tree t;
	testing::internal::CaptureStderr();
	EXPECT_EQ(t.parse_path(dir.path() + "/powershell.conf"), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	// For a file the message gives its path, where text parsed from memory is called 'the
	// configuration'.
	EXPECT_NE(err.find("'" + dir.path() + "/powershell.conf' is UTF-16 text: save it as UTF-8\n"), std::string::npos)
		<< err;
}

TEST(ConfigReaderFiles, UnreadablePathsFailNamingThePath)
{
	TempDir dir;
	fs::create_directory(dir.path() + "/conf.d");
	// A directory inside a configuration directory is neither skipped nor descended into; it makes
	// the whole reading fail.
	fs::create_directory(dir.path() + "/conf.d/sub");
	dir.write("conf.d/a.conf", "a = 1\n");

	// In the last case the path asked for is conf.d but the message names conf.d/sub, the entry
	// that actually failed.
	const std::pair<std::string, std::string> cases[] = {
		{dir.path() + "/missing", "Could not access '" + dir.path() + "/missing'\n"},
		{"", "Could not access ''\n"},
		{dir.path() + "/conf.d", "Could not read '" + dir.path() + "/conf.d/sub'\n"},
	};
	for (const auto &[path, message] : cases) {
		SCOPED_TRACE(path);
		Tree t;
		testing::internal::CaptureStderr();
		EXPECT_EQ(t.parse_path(path), ret_error);
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE(err.find(message), std::string::npos) << err;
	}
}

TEST(ConfigReaderIncludes, IncludeReadsIntoTheNodeAtThatPoint)
{
	TempDir dir;
	// Sets server!port as well, so that the dump shows which of the two assignments came later.
	dir.write("ports.conf", "server!port = 8080\nserver!tls = 1\n");
	fs::create_directory(dir.path() + "/vservers");
	dir.write("vservers/a", "vserver!10!name = a\n");
	dir.write("vservers/b", "vserver!20!name = b\n");

	Tree t;
	// Lines take effect in order: port is 80, the include changes it to 8080 and adds tls, and
	// reading then resumes with timeout. INCLUDE_vservers shows that the key may be in another
	// case and have a suffix, and that the path may be a directory.
	ASSERT_EQ(t.parse("server!port = 80\n"
	                  "include = " + dir.path() + "/ports.conf\n"
	                  "INCLUDE_vservers = " + dir.path() + "/vservers\n"
	                  "server!timeout = 5\n"), ret_ok);
	EXPECT_EQ(t.dump(), "server!port=8080;server!tls=1;server!timeout=5;"
	                    "vserver!10!name=a;vserver!20!name=b;");
	/* The include line itself is not stored. */
	EXPECT_EQ(t.value("include"), std::nullopt);
}

TEST(ConfigReaderIncludes, FailedIncludeFailsTheReading)
{
	TempDir dir;
	// The first line is good and the second is not, so the file fails after it has already changed
	// the tree.
	dir.write("bad.conf", "a = 1\nbroken\n");
	const std::string missing = dir.path() + "/missing.conf";

	Tree t;
	testing::internal::CaptureStderr();
	EXPECT_EQ(t.parse("include = " + dir.path() + "/bad.conf\nafter = 1\n"), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	// The errors come from the inside out: first the broken line of the included file, then the
	// include line that led to it.
	EXPECT_EQ(err, "Error parsing: broken\nError parsing: include = " + dir.path() + "/bad.conf\n");
	// Nothing is rolled back: a stays from the failed file, while after is missing because reading
	// stopped at the include line.
	EXPECT_EQ(t.dump(), "a=1;");

	// A second tree, since the first one holds what the failed include left behind.
	Tree u;
	testing::internal::CaptureStderr();
	EXPECT_EQ(u.parse("include = " + missing + "\n"), ret_error);
	err = testing::internal::GetCapturedStderr();
	EXPECT_EQ(err, "Could not access '" + missing + "'\nError parsing: include = " + missing + "\n");
}

TEST(ConfigReaderIncludes, TryIncludeIgnoresErrorsAndKeepsTheEntry)
{
	TempDir dir;
	dir.write("extra.conf", "extra = 1\n");
	const std::string missing = dir.path() + "/missing.conf";

	Tree t;
	testing::internal::CaptureStderr();
	// The first path is missing and the second exists, so one text covers both an ignored failure
	// and a successful read.
	EXPECT_EQ(t.parse("try_include = " + missing + "\n"
	                  "try_include!extra = " + dir.path() + "/extra.conf\n"
	                  "after = 1\n"), ret_ok);
	std::string err = testing::internal::GetCapturedStderr();
	// Only the access message appears. An "Error parsing" line would mean that the failure had
	// counted as an error of this text.
	EXPECT_EQ(err, "Could not access '" + missing + "'\n");
	/* The second entry lands under the first one's node. */
	EXPECT_EQ(t.dump(), "try_include=" + missing + ";"
	                    "try_include!extra=" + dir.path() + "/extra.conf;extra=1;after=1;");
}

TEST(ConfigReaderIncludes, IncludeKeyThroughTheTreeInterface)
{
	TempDir dir;
	const std::string file = dir.write("a.conf", "a = 1\n");
	Tree t;
	// Adding the key is enough to read the file, so includes are handled where nodes are added and
	// not in the line parser. Any code that adds a key named include gets the file's contents
	// instead of a node.
	ASSERT_EQ(t.add("include", file), ret_ok);
	EXPECT_EQ(t.dump(), "a=1;");
}

// One arrangement of files that leads back to a path still being read. The start path is relative
// to the directory, and "@" is expanded in both the contents and the looping path.
struct LoopCase {
	const char *name;
	std::vector<std::pair<std::string, std::string>> files;   /* name, content ("@" = the directory) */
	std::string start;
	std::string looping;   /* the path the loop message names */
};

TEST(ConfigReaderIncludes, SelfIncludesAreRefusedNamingThePath)
{
	const LoopCase cases[] = {
		{"a file including itself", {{"a.conf", "x = 1\ninclude = @/a.conf\n"}}, "a.conf", "@/a.conf"},
		{"through another file",
		 {{"a.conf", "include = @/b.conf\n"}, {"b.conf", "include = @/a.conf\n"}}, "a.conf", "@/a.conf"},
		{"spelled differently", {{"a.conf", "include = @/./sub/../a.conf\n"}, {"sub/keep", "k = 1\n"}},
		 "a.conf", "@/./sub/../a.conf"},
		{"a directory including itself", {{"d/one.conf", "include = @/d\n"}}, "d", "@/d"},
		{"a file through a directory",
		 {{"a.conf", "include = @/d\n"}, {"d/one.conf", "include = @/a.conf\n"}}, "a.conf", "@/a.conf"},
	};
	for (const LoopCase &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		// Replaces one "@" at a time, searching from the start again, until none is left. This
		// ends only because the directory's path contains no "@" itself.
		auto expand = [&](std::string text) {
			for (size_t at; (at = text.find('@')) != std::string::npos;)
				text.replace(at, 1, dir.path());
			return text;
		};
		for (const auto &[name, content] : c.files) {
			// Creates the parent directory of each file first. The file sub/keep is in the table
			// just for this: sub must exist for the path "./sub/../a.conf" to resolve.
			fs::create_directories(fs::path(dir.path() + "/" + name).parent_path());
			dir.write(name, expand(content));
		}
		Tree t;
		testing::internal::CaptureStderr();
		EXPECT_EQ(t.parse_path(dir.path() + "/" + c.start), ret_error);
		std::string err = testing::internal::GetCapturedStderr();
		// The message is checked in two parts, because the file that does the including differs
		// from case to case and is not in the table.
		EXPECT_NE(err.find("Include loop: "), std::string::npos) << err;
		// The path is reported as the include line spells it, even where a different spelling was
		// recognised as the same file.
		EXPECT_NE(err.find("includes '" + expand(c.looping) + "', which is already being read\n"),
		          std::string::npos) << err;
	}

	/* try_include of itself reports the loop, ignores it and goes on. */
	TempDir dir;
	// The path is worked out before the file is written, because the file's content has to name
	// it.
	const std::string file = dir.path() + "/a.conf";
	dir.write("a.conf", "try_include = " + file + "\nafter = 1\n");
	Tree t;
	testing::internal::CaptureStderr();
	EXPECT_EQ(t.parse_path(file), ret_ok);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Include loop: '" + file + "' includes '" + file + "'"), std::string::npos) << err;
	// after was still read, and the try_include entry is stored as usual although its file was
	// refused.
	EXPECT_EQ(t.dump(), "try_include=" + file + ";after=1;");
}

TEST(ConfigReaderIncludes, SameFileTwiceInARowIsNoLoop)
{
	TempDir dir;
	const std::string common = dir.write("common.conf", "counter = 1\n");
	// common.conf has been read to its end before the second include names it, so it is not among
	// the files still open. Only nesting makes a loop, not repetition.
	dir.write("a.conf", "include = " + common + "\nmiddle = 1\ninclude = " + common + "\n");
	Tree t;
	ASSERT_EQ(t.parse_path(dir.path() + "/a.conf"), ret_ok);
	// The second reading sets counter again in its old place, ahead of middle.
	EXPECT_EQ(t.dump(), "counter=1;middle=1;");
}

TEST(ConfigReaderIncludes, NestingIsCapped)
{
	/* f0 includes f1 includes ... fN-1; the chain is fine up to 32 files. */
	auto chain = [](const TempDir &dir, int length) {
		// Writes f0 up to f(length-1), and the last one gets no include line. Each file sets its
		// own level before it includes the next, so the tree shows how far the reading came.
		for (int i = 0; i < length; i++) {
			std::string next = i + 1 < length
				? "include = " + dir.path() + "/f" + std::to_string(i + 1) + "\n" : "";
			dir.write("f" + std::to_string(i), "level" + std::to_string(i) + " = 1\n" + next);
		}
		return dir.path() + "/f0";
	};
	TempDir ok_dir, deep_dir;
	Tree ok, deep;
	// With 32 files the last is f31, and its level31 proves that the chain was read to the end and
	// not merely accepted.
	EXPECT_EQ(ok.parse_path(chain(ok_dir, 32)), ret_ok);
	EXPECT_EQ(ok.value("level31"), "1");

	testing::internal::CaptureStderr();
	// One file more: f31 is still read, and its include of f32 is the one refused, which then
	// fails the whole chain.
	EXPECT_EQ(deep.parse_path(chain(deep_dir, 33)), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Could not include '" + deep_dir.path() + "/f32': includes are nested more than 32 deep"),
	          std::string::npos) << err;
	EXPECT_EQ(deep.value("level31"), "1");
	// level32 is missing because the refused file must not be read at all.
	EXPECT_EQ(deep.value("level32"), std::nullopt);
}

/* ---------------------------------------------------------- hostile text */

/* Every stored node must carry a non-empty key free of the separator. */
bool keys_are_sound(const vantorel_config_node_t *node)
{
	const vantorel_list_t *i;
	vantorel_list_for_each(i, &node->child) {
		const vantorel_config_node_t *child = VANTOREL_LIST_ENTRY(i, const vantorel_config_node_t, entry);
		std::string key = str(child->key);
		// The tree itself accepts a zero byte in a key handed over as a buffer, but the text
		// reader refuses such lines, so no key that came from text may contain one.
		if (key.empty() || key.find('!') != std::string::npos || key.find('\0') != std::string::npos)
			return false;
		// A null buffer is allowed, since an inner node may have no value. If there is storage, it
		// must be terminated at its length, because values are also read as C strings.
		if (child->val.buf != NULL && child->val.buf[child->val.len] != '\0')
			return false;
		// Recursion is fine here: the texts have at most 48 bytes, which keeps the tree shallow.
		if (!keys_are_sound(child))
			return false;
	}
	return true;
}

TEST(ConfigReaderHostile, RandomShortTextsGiveAClearAnswer)
{
	/* Bytes drawn mostly from what the format gives a meaning. */
	static const char alphabet[] = "ab! =\r\n#\t,~A\0\xff";
	// A fixed seed makes a run repeatable with the same standard library. Another library may draw
	// other texts, because the standard does not prescribe how its distributions compute their
	// numbers.
	std::mt19937 random(20261221);
	// Both bounds are inclusive, so the index runs from 0 to 14 and takes in the literal's own
	// terminator. A zero byte is therefore drawn in 2 of 15 cases.
	std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
	std::uniform_int_distribution<int> length(0, 48);

	int accepted = 0;
	// A single capture spans all rounds, which keeps the error messages of thousands of refused
	// texts out of the test output.
	testing::internal::CaptureStderr();
	for (int round = 0; round < 4000; round++) {
		std::string text;
		for (int n = length(random); n > 0; n--)
			text += alphabet[pick(random)];
		Tree t;
		ret_t ret = t.parse(text);
		// Random text may be accepted or refused, but no other code may come out of the parse.
		ASSERT_TRUE(ret == ret_ok || ret == ret_error) << ret;
		if (ret == ret_ok)
			accepted++;
		// Checked for refused texts as well, because the lines before the error stay in the tree
		// and must be sound too.
		ASSERT_TRUE(keys_are_sound(&t.root));
	}
	testing::internal::GetCapturedStderr();
	/* The mix exercises both answers. */
	EXPECT_GT(accepted, 100);
	// Of 4000 texts more than 100 must be accepted and more than 100 refused; otherwise the loop
	// would hardly test one of the two paths.
	EXPECT_LT(accepted, 3900);
}

} // namespace
