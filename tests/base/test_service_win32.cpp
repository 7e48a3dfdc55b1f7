/* The service framework's and the Windows file layer's own pieces, under
 * Wine: the server's command line, the error text of the commands, and
 * the check that a request names a file by its own name. */
#include "base/win32/service.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <windows.h>
#include <shellapi.h>

#include "base/platform.h"
#include "tests/support/support.h"

namespace {

// Drives the service framework and the Windows file layer with real system calls and judges them
// by their results. A command line is built here, copied out of its buffer as text, and handed to
// split, so a quoting mistake shows as a wrong word count or a changed word. The error text is
// checked against a code set just before the call. The file tests build real entries in a
// temporary directory through the wide API, then reach them through the layer's own UTF-8 paths,
// so a wrong conversion finds no file.
std::string command_line(const std::string &exe, const std::string &config, const std::string &options)
{
	vantorel_buffer_t line = VANTOREL_BUF_INIT;
	EXPECT_EQ(ret_ok, vantorel_service_command_line(exe.c_str(), config.c_str(), options.c_str(), &line));
	std::string text(line.buf != NULL ? line.buf : "", line.len);
	vantorel_buffer_mrproper(&line);
	return text;
}

/* The words the system's own splitting finds in `line`. */
std::vector<std::wstring> split(const std::string &line)
{
	// Widening byte by byte is right for ASCII text alone, which is what these tests pass in.
	std::wstring wide(line.begin(), line.end());
	int    count = 0;
	LPWSTR *words = CommandLineToArgvW(wide.c_str(), &count);
	// The words point into one block that LocalFree releases, so they are copied out first.
	std::vector<std::wstring> out(words, words + count);
	LocalFree(words);
	return out;
}

TEST(ServiceCommandLine, EveryPartWholeAndQuoted)
{
	EXPECT_EQ("\"C:\\srv\\server.exe\" -C \"C:\\srv\\main.conf\" ",
	          command_line("C:\\srv\\server.exe", "C:\\srv\\main.conf", ""));

	struct {
		std::string exe, config, options;
	} cases[] = {
		{"C:\\Program Files\\Vantorel\\vantorel.exe", "C:\\Program Files\\Vantorel\\conf\\vantorel.conf", "-t"},
		{"C:\\srv\\vantorel.exe", "C:\\conf dir\\", ""},   /* a backslash before the closing quote */
		{std::string(250, 'e') + ".exe", std::string(250, 'c'), std::string(250, 'o')},
	};
	for (const auto &c : cases) {
		std::string line = command_line(c.exe, c.config, c.options);
		SCOPED_TRACE(line);
		// The third case has parts of 254, 250 and 250 characters, so its line must exceed 754: a
		// path-sized buffer could not hold it.
		EXPECT_GT(line.size(), c.exe.size() + c.config.size() + c.options.size());   /* nothing cut */
		std::vector<std::wstring> words = split(line);
		ASSERT_GE(words.size(), 3u);
		EXPECT_EQ(std::wstring(c.exe.begin(), c.exe.end()), words[0]);
		EXPECT_EQ(L"-C", words[1]);
		// For "C:\conf dir\" a lone final backslash would escape the closing quote and swallow
		// what follows; split must give the directory back with one backslash.
		EXPECT_EQ(std::wstring(c.config.begin(), c.config.end()), words[2]);
		EXPECT_EQ(c.options.empty() ? 3u : 4u, words.size());
	}

	/* Beyond the system's limit the line is refused, never cut. */
	vantorel_buffer_t line = VANTOREL_BUF_INIT;
	// 32760 characters, two quotes, " -C " and "c" in quotes already make 32769, above the 32767
	// that Windows accepts.
	EXPECT_EQ(ret_error, vantorel_service_command_line(std::string(32760, 'x').c_str(), "c", "", &line));
	EXPECT_EQ(0u, line.len);
	vantorel_buffer_mrproper(&line);
}

TEST(ServiceErrorText, MessageAndCodeWithoutTheLineEnd)
{
	char buf[256];
	SetLastError(ERROR_FILE_NOT_FOUND);
	std::string text = GetLastErrorText(buf, sizeof(buf));
	ASSERT_GT(text.size(), 6u) << text;
	EXPECT_EQ(" (0x2)", text.substr(text.size() - 6));
	EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
	// System messages usually end in a space and a line end; the character before the six of "
	// (0x2)" shows that both were trimmed.
	EXPECT_NE(' ', text[text.size() - 7]);
	EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());

	/* Too small a buffer, and a code without a message: empty. */
	SetLastError(ERROR_FILE_NOT_FOUND);
	// Twelve bytes cannot hold the message and its code, and no shortened text is accepted.
	EXPECT_STREQ("", GetLastErrorText(buf, 12));
	SetLastError(0x20000001);
	EXPECT_STREQ("", GetLastErrorText(buf, sizeof(buf)));
}

TEST(WindowsFileNames, OnlyTheNameTheDirectoryKeepsPasses)
{
	vantorel_test::TempDir dir;
	std::string root = dir.path();
	ASSERT_TRUE(CreateDirectoryA((root + "\\Protected Area").c_str(), NULL));
	dir.write("Protected Area/Report File.txt", "x");

	wchar_t wide[MAX_PATH], shortened[MAX_PATH];
	MultiByteToWideChar(CP_UTF8, 0, (root + "\\Protected Area").c_str(), -1, wide, MAX_PATH);
	ASSERT_GT(GetShortPathNameW(wide, shortened, MAX_PATH), 0u);
	std::wstring short_wide = shortened;
	// Keeps what follows the last backslash, the short alias of the directory. Without such an
	// alias on the file system the next assertion ends the test.
	std::string  short_dir(short_wide.begin() + short_wide.rfind(L'\\') + 1, short_wide.end());
	ASSERT_NE("Protected Area", short_dir);

	const struct {
		std::string relative;
		ret_t       result;
	} cases[] = {
		{"/Protected Area/Report File.txt", ret_ok},
		{"/Protected Area/", ret_ok},
		{"/Protected Area/./Report File.txt", ret_ok},
		{"/" + short_dir + "/Report File.txt", ret_deny},
		{"/protected area/Report File.txt", ret_deny},
		{"/Protected Area/REPORT FILE.TXT", ret_deny},
		{"/Protected Area/Report*", ret_deny},
		{"/Protected Area/Missing.txt", ret_not_found},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.relative);
		std::string path = root + c.relative;
		// The second argument is the length of the leading part that is exempt. "Report*" must be
		// denied although, as a search pattern, it would match the existing file.
		EXPECT_EQ(c.result, vantorel_platform_names_exact(path.c_str(), root.size()));
	}
	/* The configured part of a path is not checked. */
	std::string path = root + "/" + short_dir + "/Report File.txt";
	EXPECT_EQ(ret_ok, vantorel_platform_names_exact(path.c_str(), root.size() + 1 + short_dir.size()));
}

TEST(WindowsFileNames, Utf8NamesAndLongPathsReachTheFiles)
{
	vantorel_test::TempDir dir;
	std::string name = dir.path() + "/caf\xc3\xa9 \xe2\x82\xac.txt";
	std::wstring wide;
	wide.resize(MAX_PATH);
	// With -1 as source length the returned count includes the terminator, hence the minus one.
	wide.resize(MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), MAX_PATH) - 1);
	HANDLE made = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
	ASSERT_NE(INVALID_HANDLE_VALUE, made);
	DWORD written = 0;
	WriteFile(made, "12345", 5, &written, NULL);
	// The handle was opened without sharing, so it must be closed before the layer can open the
	// file.
	CloseHandle(made);

	struct stat info;
	ASSERT_EQ(0, vantorel_win32_stat(name.c_str(), &info));
	EXPECT_EQ(5, info.st_size);
	int fd = vantorel_file_open_read(name.c_str());
	ASSERT_GE(fd, 0);
	/* Shared for deletion: the file can be renamed while open. */
	std::string renamed = dir.path() + "/renamed.txt";
	EXPECT_TRUE(MoveFileW(wide.c_str(), std::wstring(renamed.begin(), renamed.end()).c_str())) << GetLastError();
	close(fd);

	auto long_form = [](const std::string &path) {
		// This prefix lifts the MAX_PATH limit but also switches off path normalisation, so
		// forward slashes must be turned round by hand.
		std::wstring w = L"\\\\?\\" + std::wstring(path.begin(), path.end());
		for (wchar_t &c : w)
			c = c == L'/' ? L'\\' : c;
		return w;
	};
	std::string              deep = dir.path();
	std::vector<std::string> levels;
	// Six levels of 51 characters add 306, past 260 wherever the temporary directory lies.
	for (int i = 0; i < 6; i++) {
		deep += "/" + std::string(50, char('a' + i));
		levels.push_back(deep);
		ASSERT_TRUE(CreateDirectoryW(long_form(deep).c_str(), NULL)) << GetLastError();
	}
	std::string log = deep + "/log.txt";
	ASSERT_GT(log.size(), 260u);
	fd = vantorel_file_open_append(log.c_str());
	ASSERT_GE(fd, 0) << errno;
	EXPECT_EQ(3, write(fd, "abc", 3));
	close(fd);
	ASSERT_EQ(0, vantorel_win32_stat((deep + "/").c_str(), &info));
	EXPECT_TRUE(S_ISDIR(info.st_mode));
	ASSERT_EQ(0, vantorel_win32_stat(log.c_str(), &info));
	EXPECT_EQ(3, info.st_size);

	/* Gone again by the long form, which the directory's removal may lack. */
	EXPECT_TRUE(DeleteFileW(long_form(log).c_str()));
	// Deepest first, because RemoveDirectoryW refuses a directory that still has entries.
	for (auto level = levels.rbegin(); level != levels.rend(); ++level)
		EXPECT_TRUE(RemoveDirectoryW(long_form(*level).c_str()));
}

} // namespace
