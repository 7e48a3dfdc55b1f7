/* The toolbox's platform wrappers, on real descriptors, files, directories
 * and the system's user database. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/init.h"
#include "base/util.h"
#include "tests/support/support.h"

#ifdef _WIN32
# include <winsock2.h>
# include <ws2tcpip.h>
# include <windows.h>
# include <io.h>
# include "base/win32/posix.h"
#else
# include <arpa/inet.h>
# include <grp.h>
# include <netinet/in.h>
# include <pwd.h>
# include <sys/resource.h>
# include <syslog.h>
# include <unistd.h>
#endif

using vantorel_test::Buf;
using vantorel_test::str;

namespace {

// True only when the path exists and is a directory. stat follows symbolic links, so a link to a
// directory counts too, and a failed stat gives false.
bool is_dir(const std::string &path)
{
	struct stat info;
	// The mask drops the permission bits. The file type is one multi-bit value, so it has to be
	// compared whole and not tested as a flag.
	return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == S_IFDIR;
}

#ifdef _WIN32
/* The system's temporary directory, where the platform layer puts the
 * temporary files. */
std::string system_temp_dir()
{
	char  dir[MAX_PATH + 1];
	DWORD len = GetTempPathA(sizeof(dir), dir);
	// On success the returned length leaves out the terminator. A buffer that is too small yields
	// the size needed and a failure yields 0, so both bounds are checked. Failure comes back as an
	// empty string, which callers must rule out before using it as a prefix, because every name
	// starts with it.
	return len > 0 && len < sizeof(dir) ? std::string(dir, len) : std::string();
}
#endif

// A null value removes the variable, which lets a test put back a variable that was unset before.
// On Windows an empty value does the removing.
void set_env(const char *name, const char *value)
{
#ifdef _WIN32
	_putenv_s(name, value ? value : "");
#else
	if (value)
		setenv(name, value, 1);
	else
		unsetenv(name);
#endif
}

} // namespace

/* ------------------------------------------------------------- error texts */

TEST(ErrorTexts, ThePlatformsTextsReachTheErrorPrinter)
{
	struct Case {
		int         err;
		// Holds a copy, since strerror may reuse its storage on the next call.
		std::string text;
	};
#ifdef _WIN32
	/* Socket codes get the platform layer's short texts, run-time error
	 * numbers the run time's. */
	const Case cases[] = {
		{WSAECONNREFUSED, "Connection refused"},
		{WSAEWOULDBLOCK, "Call would block"},
		{WSAHOST_NOT_FOUND, "Host not found"},
		{ENOENT, strerror(ENOENT)},
	};
#else
	const Case cases[] = {
		{ECONNREFUSED, strerror(ECONNREFUSED)},
		{ENOENT, strerror(ENOENT)},
	};
#endif
	for (const Case &c : cases) {
		SCOPED_TRACE(c.err);
		testing::internal::CaptureStderr();
		// The printer fills in the printf arguments and replaces ${errno} with the text for the
		// code it was given, whatever errno holds at the time.
		vantorel_print_errno(c.err, "connect(%d): ${errno}\n", 7);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect(7): " + c.text + "\n");

		/* A small buffer gets the text cut to fit. */
		char small[8];
		// Two char pointers compare by address here, so the call has to return the caller's own
		// buffer.
		ASSERT_EQ(vantorel_strerror_r(c.err, small, sizeof(small)), small);
		// Seven characters and the terminator fit: "Connection refused" becomes "Connect".
		EXPECT_EQ(std::string(small), c.text.substr(0, sizeof(small) - 1));
	}
}

/* ------------------------------------------------------------- directories */

TEST(MkdirP, CreatesEveryLevel)
{
	vantorel_test::TempDir dir;
	std::string            path = dir.path() + "/a/b/c";
	Buf                    b(path);

	EXPECT_EQ(vantorel_mkdir_p(&b), ret_ok);
	EXPECT_TRUE(is_dir(dir.path() + "/a/b"));
	EXPECT_TRUE(is_dir(path));
	// The caller's buffer must hold the full path again after the walk through its levels.
	EXPECT_EQ(b.s(), path);

	/* Existing levels are fine, and so is a trailing slash. */
	Buf again(path + "/d/");
	EXPECT_EQ(vantorel_mkdir_p(&again), ret_ok);
	EXPECT_TRUE(is_dir(path + "/d"));

	// An empty path has nothing to create and counts as success.
	Buf empty;
	EXPECT_EQ(vantorel_mkdir_p(&empty), ret_ok);
}

TEST(MkdirP, AFileInTheWayIsAnError)
{
	vantorel_test::TempDir dir;
	std::string            file = dir.write("plain", "x");
	Buf                    below(file + "/sub");
	Buf                    itself(file);

	testing::internal::CaptureStderr();
	// The first path fails on its parent, the second on its last level: an existing entry is
	// accepted only if it is a directory.
	EXPECT_EQ(vantorel_mkdir_p(&below), ret_error);
	EXPECT_EQ(vantorel_mkdir_p(&itself), ret_error);
	std::string err = testing::internal::GetCapturedStderr();

	// The message names the level that blocks the way, not the whole path that was asked for.
	EXPECT_NE(err.find("Could not mkdir '" + file + "': " + strerror(ENOTDIR)), std::string::npos) << err;
	// The path is intact after a failure too.
	EXPECT_EQ(below.s(), file + "/sub");
}

TEST(Readdir, CopiesEveryEntry)
{
	vantorel_test::TempDir dir;
	dir.write("one", "1");
	// A 200-character name shows that long names reach the caller's entry uncut.
	dir.write(std::string(200, 'n'), "2");

	DIR *stream = opendir(dir.path().c_str());
	ASSERT_NE(stream, nullptr);

	std::set<std::string> names;
	struct dirent         entry;
	struct dirent        *result = nullptr;
	int                   status;
	// Two things end the loop: a nonzero status is an error, while status 0 with a null result is
	// the normal end of the directory. The checks after the loop tell them apart.
	while ((status = vantorel_readdir(stream, &entry, &result)) == 0 && result != nullptr) {
		EXPECT_EQ(result, &entry);
		// The same entry is overwritten on each round, so the name is copied out at once.
		names.insert(entry.d_name);
	}
	closedir(stream);

	EXPECT_EQ(status, 0);
	EXPECT_EQ(result, nullptr);
	// A set is compared because directory order is unspecified. The "." and ".." entries are
	// passed on, not filtered.
	EXPECT_EQ(names, (std::set<std::string>{".", "..", "one", std::string(200, 'n')}));

	EXPECT_EQ(vantorel_readdir(nullptr, &entry, &result), EINVAL);
	EXPECT_EQ(result, nullptr);
}

/* --------------------------------------------------------- temporary files */

TEST(Mkstemp, CreatesUniqueOwnerOnlyFiles)
{
	vantorel_test::TempDir dir;
	std::string            tmpl = dir.path() + "/vantorel_post_XXXXXX";
	std::set<std::string>  names;

	// The same template is used three times, and the set of names afterwards proves that no name
	// came back twice.
	for (int i = 0; i < 3; i++) {
		Buf b(tmpl);
		int fd = -1;
		ASSERT_EQ(vantorel_mkstemp(&b, &fd), ret_ok);
		ASSERT_GE(fd, 0);
		// The call writes the final name over the template in the caller's buffer.
		EXPECT_NE(b.s(), tmpl);
#ifdef _WIN32
		/* The platform layer names the file, in the temporary directory. */
		ASSERT_FALSE(system_temp_dir().empty());
		// Searching backwards from position 0 can only match at the start, so this is a prefix
		// test.
		EXPECT_EQ(b.s().rfind(system_temp_dir(), 0), 0u) << b.s();
#else
		EXPECT_EQ(b.s().size(), tmpl.size());
		// Only the six X characters at the end may change; everything before them stays.
		EXPECT_EQ(b.s().compare(0, tmpl.size() - 6, tmpl, 0, tmpl.size() - 6), 0);
#endif
		names.insert(b.s());

		struct stat info;
		ASSERT_EQ(stat(b.b.buf, &info), 0);
		EXPECT_EQ(info.st_mode & S_IFMT, S_IFREG);
#ifndef _WIN32
		// Only the owner may read and write, as the content may be private.
		EXPECT_EQ(info.st_mode & 0777, 0600u);
		EXPECT_EQ(write(fd, "body", 4), 4);
		close(fd);
#else
		EXPECT_EQ(_write(fd, "body", 4), 4);
		_close(fd);
		// This file lies outside the test's own directory, so it is removed here, after the close
		// because Windows keeps open files.
		EXPECT_EQ(_unlink(b.b.buf), 0) << b.s();
#endif
	}
	EXPECT_EQ(names.size(), 3u);
}

TEST(Mkstemp, BadTemplatesFail)
{
	vantorel_test::TempDir dir;
	// The marker needs six X characters, so "XXXXX" is one short.
	const std::string bad[] = {
		"", dir.path() + "/no_marker", "XXXXX",
#ifndef _WIN32
		/* On Windows the template's directory is not used. */
		dir.path() + "/missing/dir/x_XXXXXX",
#endif
	};

	for (const std::string &t : bad) {
		Buf b(t);
		// Starts at a plausible descriptor, so the -1 expected below must have been stored by the
		// failing call.
		int fd = 7;
		testing::internal::CaptureStderr();
		EXPECT_EQ(vantorel_mkstemp(&b, &fd), ret_error) << t;
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(fd, -1);
		EXPECT_NE(err.find("Could not create a temporary file"), std::string::npos) << t;
	}
}

TEST(Mkstemp, TheFileClosesThroughTheDescriptorWrapper)
{
	vantorel_test::TempDir dir;
	Buf                    b(dir.path() + "/closed_XXXXXX");
	int                    fd = -1;
	ASSERT_EQ(vantorel_mkstemp(&b, &fd), ret_ok);

	/* The wrapper closes files as well as sockets; a closed descriptor
	 * is refused the second time.  On Windows an open file cannot be
	 * removed, so the removal shows that it really was closed. */
	EXPECT_EQ(vantorel_fd_close(fd), ret_ok);
	// Nothing opens a descriptor between the two calls, so the number cannot have been reused and
	// the second close has to fail.
	EXPECT_EQ(vantorel_fd_close(fd), ret_error);
	EXPECT_EQ(remove(b.b.buf), 0) << b.s();
}

/* ------------------------------------------------------------- descriptors */

TEST(Descriptors, BinaryModeWritesLineFeedsAsTheyAre)
{
	vantorel_test::TempDir dir;
	std::string            name = dir.path() + "/binary.txt";
	// Opened in text mode on purpose: on Windows this mode would write each line feed as two
	// bytes. The switch to binary comes before the first write.
	FILE                  *out  = fopen(name.c_str(), "w");
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(vantorel_fd_set_binary(fileno(out)), ret_ok);
	fputs("a\nb\n", out);
	fclose(out);

	// Read in binary mode, since a text-mode read would turn added carriage returns back and hide
	// them.
	FILE *in = fopen(name.c_str(), "rb");
	ASSERT_NE(in, nullptr);
	char   back[16] = {};
	size_t n        = fread(back, 1, sizeof(back), in);
	fclose(in);
	EXPECT_EQ(std::string(back, n), "a\nb\n");

	EXPECT_EQ(vantorel_fd_set_binary(-1), ret_error);
}

/* ------------------------------------------------------ users, groups, hosts */

TEST(Hosts, ResolvesToTheFirstIPv4Address)
{
	struct in_addr addr;
	ASSERT_EQ(vantorel_init(), ret_ok);
	// Filled with ones so that an address left unwritten cannot pass the check.
	memset(&addr, 0xff, sizeof(addr));
	EXPECT_EQ(vantorel_gethostbyname("127.0.0.1", &addr), ret_ok);
	EXPECT_EQ(ntohl(addr.s_addr), 0x7f000001u);

	EXPECT_EQ(vantorel_gethostbyname("10.1.2.3", &addr), ret_ok);
	EXPECT_EQ(ntohl(addr.s_addr), 0x0a010203u);

#ifndef _WIN32
	EXPECT_EQ(vantorel_gethostbyname("", &addr), ret_error);
#endif
}

/* --------------------------------------------------------------------- time */

TEST(Time, BrokenDownConversions)
{
	struct tm tm;
	// The filler makes any field the conversion leaves unset stand out.
	memset(&tm, 0x55, sizeof(tm));
	// 365 days, 5 hours and 7 seconds after the epoch is 1 January 1971, 05:00:07. Years count
	// from 1900, giving 71. The epoch was a Thursday (4), and 365 days are 52 weeks and one day,
	// giving Friday (5).
	time_t t = 86400 * 365 + 3600 * 5 + 7;
	ASSERT_EQ(vantorel_gmtime(&t, &tm), &tm);
	EXPECT_EQ(tm.tm_year, 71);
	EXPECT_EQ(tm.tm_yday, 0);
	EXPECT_EQ(tm.tm_hour, 5);
	EXPECT_EQ(tm.tm_sec, 7);
	EXPECT_EQ(tm.tm_wday, 5);

	time_t now = time(nullptr);
	ASSERT_EQ(vantorel_localtime(&now, &tm), &tm);
	// mktime reverses the local conversion, so the check holds in any time zone.
	EXPECT_EQ(mktime(&tm), now);

	// A null time or a null target gives null.
	EXPECT_EQ(vantorel_gmtime(nullptr, &tm), nullptr);
	EXPECT_EQ(vantorel_localtime(&now, nullptr), nullptr);
}

TEST(Time, TimezoneReferenceFollowsTheLibrary)
{
	const char *old = getenv("TZ");
	// Copied because changing the variable may invalidate the pointer from getenv. Later the
	// pointer is only tested for null, to tell unset from empty.
	std::string saved = old ? old : "";

	set_env("TZ", "EST5");
#ifdef _WIN32
	_tzset();
#else
	tzset();
#endif
	// EST5 means five hours west of UTC without daylight saving. West counts as positive, so the
	// value is 18000. The library updates it only when tzset runs, hence the call after each
	// change of TZ.
	EXPECT_EQ(*vantorel_get_timezone_ref(), 5 * 3600);

	set_env("TZ", old ? saved.c_str() : nullptr);
#ifdef _WIN32
	_tzset();
#else
	tzset();
#endif
}

/* ------------------------------------------------------------------- system */

TEST(Shell, CommandInterpreter)
{
	const char *shell = nullptr, *name = nullptr;
#ifdef _WIN32
	const char *old = getenv("ComSpec");
	std::string saved = old ? old : "";

	set_env("ComSpec", "C:\\windows\\system32\\cmd.exe");
	ASSERT_EQ(vantorel_get_shell(&shell, &name), ret_ok);
	EXPECT_STREQ(shell, "C:\\windows\\system32\\cmd.exe");
	EXPECT_STREQ(name, "cmd.exe");

	// Both kinds of separator count, and the name starts after the last one of either kind.
	// Looking for backslashes alone would give "bin/sh.exe".
	set_env("ComSpec", "C:/tools\\bin/sh.exe");
	ASSERT_EQ(vantorel_get_shell(&shell, &name), ret_ok);
	EXPECT_STREQ(name, "sh.exe");

	// A value without any directory part is refused.
	set_env("ComSpec", "cmd.exe");
	EXPECT_EQ(vantorel_get_shell(&shell, &name), ret_error);

	set_env("ComSpec", old ? saved.c_str() : nullptr);
#else
	ASSERT_EQ(vantorel_get_shell(&shell, &name), ret_ok);
	EXPECT_STREQ(shell, "/bin/sh");
	EXPECT_STREQ(name, "sh");
	EXPECT_EQ(access(shell, X_OK), 0);
#endif
}

TEST(Syslog, OneMessagePerLine)
{
	Buf empty;
	// Without any text there is no line to send, and that is success.
	EXPECT_EQ(vantorel_syslog(4, &empty), ret_ok);

	// Four messages: an empty line counts as one, and so does the last piece without a line feed.
	Buf lines("first\n\nthird\nlast piece");
#ifdef _WIN32
	/* The event log cannot be read back under every Windows (Wine keeps
	 * no log): the lines go to the layer, with or without a source, and
	 * a line longer than one event is cut, not overrun. */
	EXPECT_EQ(vantorel_syslog(LOG_WARNING, &lines), ret_ok);
	openlog("vantorel-test", 0, LOG_USER);
	EXPECT_EQ(vantorel_syslog(LOG_WARNING, &lines), ret_ok);
	Buf long_line(std::string(3 * VANTOREL_WIN32_SYSLOG_MAX, 'l') + "\nend");
	EXPECT_EQ(vantorel_syslog(LOG_ERR, &long_line), ret_ok);
	closelog();
#else
	/* LOG_PERROR copies every message to standard error. */
	openlog("vantorel-test", LOG_PERROR, LOG_USER);
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_syslog(LOG_WARNING, &lines), ret_ok);
	std::string err = testing::internal::GetCapturedStderr();
	closelog();

	std::vector<std::string> got;
	size_t                   start = 0, end;
	// Cuts the captured text at its line feeds.
	while ((end = err.find('\n', start)) != std::string::npos) {
		std::string line = err.substr(start, end - start);
		// Each line starts with the identifier and ": ", which are skipped. The empty message
		// leaves nothing behind them and yields an empty string.
		got.push_back(line.substr(line.find(": ") + 2));
		start = end + 1;
	}
	EXPECT_EQ(got, (std::vector<std::string>{"first", "", "third", "last piece"})) << err;
#endif
	// Splitting into lines must leave the caller's buffer as it was.
	EXPECT_EQ(lines.s(), "first\n\nthird\nlast piece");
}
