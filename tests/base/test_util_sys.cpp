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

bool is_dir(const std::string &path)
{
	struct stat info;
	return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == S_IFDIR;
}

#ifdef _WIN32
/* The system's temporary directory, where the platform layer puts the
 * temporary files. */
std::string system_temp_dir()
{
	char  dir[MAX_PATH + 1];
	DWORD len = GetTempPathA(sizeof(dir), dir);
	return len > 0 && len < sizeof(dir) ? std::string(dir, len) : std::string();
}
#endif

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
		vantorel_print_errno(c.err, "connect(%d): ${errno}\n", 7);
		EXPECT_EQ(testing::internal::GetCapturedStderr(), "connect(7): " + c.text + "\n");

		/* A small buffer gets the text cut to fit. */
		char small[8];
		ASSERT_EQ(vantorel_strerror_r(c.err, small, sizeof(small)), small);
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
	EXPECT_EQ(b.s(), path);

	/* Existing levels are fine, and so is a trailing slash. */
	Buf again(path + "/d/");
	EXPECT_EQ(vantorel_mkdir_p(&again), ret_ok);
	EXPECT_TRUE(is_dir(path + "/d"));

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
	EXPECT_EQ(vantorel_mkdir_p(&below), ret_error);
	EXPECT_EQ(vantorel_mkdir_p(&itself), ret_error);
	std::string err = testing::internal::GetCapturedStderr();

	EXPECT_NE(err.find("Could not mkdir '" + file + "': " + strerror(ENOTDIR)), std::string::npos) << err;
	EXPECT_EQ(below.s(), file + "/sub");
}

TEST(Readdir, CopiesEveryEntry)
{
	vantorel_test::TempDir dir;
	dir.write("one", "1");
	dir.write(std::string(200, 'n'), "2");

	DIR *stream = opendir(dir.path().c_str());
	ASSERT_NE(stream, nullptr);

	std::set<std::string> names;
	struct dirent         entry;
	struct dirent        *result = nullptr;
	int                   status;
	while ((status = vantorel_readdir(stream, &entry, &result)) == 0 && result != nullptr) {
		EXPECT_EQ(result, &entry);
		names.insert(entry.d_name);
	}
	closedir(stream);

	EXPECT_EQ(status, 0);
	EXPECT_EQ(result, nullptr);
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

	for (int i = 0; i < 3; i++) {
		Buf b(tmpl);
		int fd = -1;
		ASSERT_EQ(vantorel_mkstemp(&b, &fd), ret_ok);
		ASSERT_GE(fd, 0);
		EXPECT_NE(b.s(), tmpl);
#ifdef _WIN32
		/* The platform layer names the file, in the temporary directory. */
		ASSERT_FALSE(system_temp_dir().empty());
		EXPECT_EQ(b.s().rfind(system_temp_dir(), 0), 0u) << b.s();
#else
		EXPECT_EQ(b.s().size(), tmpl.size());
		EXPECT_EQ(b.s().compare(0, tmpl.size() - 6, tmpl, 0, tmpl.size() - 6), 0);
#endif
		names.insert(b.s());

		struct stat info;
		ASSERT_EQ(stat(b.b.buf, &info), 0);
		EXPECT_EQ(info.st_mode & S_IFMT, S_IFREG);
#ifndef _WIN32
		EXPECT_EQ(info.st_mode & 0777, 0600u);
		EXPECT_EQ(write(fd, "body", 4), 4);
		close(fd);
#else
		EXPECT_EQ(_write(fd, "body", 4), 4);
		_close(fd);
		EXPECT_EQ(_unlink(b.b.buf), 0) << b.s();
#endif
	}
	EXPECT_EQ(names.size(), 3u);
}

#ifdef _WIN32
/* The unique number of a name the platform layer made (...\chpXXXX.tmp). */
static unsigned unique_number_of(const std::string &name)
{
	size_t at = name.rfind("chp");
	return at == std::string::npos ? 0 : (unsigned)strtoul(name.substr(at + 3, 4).c_str(), NULL, 16);
}

TEST(Mkstemp, NeverOpensAFileSomebodyElseMade)
{
	Buf first("x_XXXXXX");
	int fd = -1;
	ASSERT_EQ(vantorel_mkstemp(&first, &fd), ret_ok);
	_close(fd);
	ASSERT_NE(unique_number_of(first.s()), 0u) << first.s();

	/* Another program already made the next name of the sequence. */
	unsigned    next = (unique_number_of(first.s()) + 1) & 0xffff;
	std::string dir  = first.s().substr(0, first.s().rfind('\\') + 1);
	char        taken[MAX_PATH];
	ASSERT_NE(GetTempFileNameA(dir.c_str(), "chp", next == 0 ? 1 : next, taken), 0u);
	int other = _open(taken, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
	ASSERT_GE(other, 0) << taken;
	ASSERT_EQ(_write(other, "theirs", 6), 6);
	_close(other);

	Buf second("x_XXXXXX");
	ASSERT_EQ(vantorel_mkstemp(&second, &fd), ret_ok);
	EXPECT_NE(second.s(), std::string(taken));
	EXPECT_NE(second.s(), first.s());

	/* Ours is new, empty, binary and open for reading and writing. */
	EXPECT_EQ(_lseek(fd, 0, SEEK_END), 0);
	ASSERT_EQ(_write(fd, "a\r\nb", 4), 4);
	ASSERT_EQ(_lseek(fd, 0, SEEK_SET), 0);
	char back[8] = {};
	EXPECT_EQ(_read(fd, back, sizeof(back)), 4);
	EXPECT_EQ(std::string(back), "a\r\nb");
	_close(fd);

	FILE *theirs = fopen(taken, "rb");
	ASSERT_NE(theirs, nullptr);
	char kept[16] = {};
	EXPECT_EQ(fread(kept, 1, sizeof(kept) - 1, theirs), 6u);
	fclose(theirs);
	EXPECT_STREQ(kept, "theirs");

	for (const std::string &name : {first.s(), std::string(taken), second.s()})
		EXPECT_EQ(_unlink(name.c_str()), 0) << name;
}
#endif

TEST(Mkstemp, BadTemplatesFail)
{
	vantorel_test::TempDir dir;
	const std::string bad[] = {
		"", dir.path() + "/no_marker", "XXXXX",
#ifndef _WIN32
		/* On Windows the template's directory is not used. */
		dir.path() + "/missing/dir/x_XXXXXX",
#endif
	};

	for (const std::string &t : bad) {
		Buf b(t);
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
	EXPECT_EQ(vantorel_fd_close(fd), ret_error);
	EXPECT_EQ(remove(b.b.buf), 0) << b.s();
}

/* ------------------------------------------------------------- descriptors */

TEST(Descriptors, BinaryModeWritesLineFeedsAsTheyAre)
{
	vantorel_test::TempDir dir;
	std::string            name = dir.path() + "/binary.txt";
	FILE                  *out  = fopen(name.c_str(), "w");
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(vantorel_fd_set_binary(fileno(out)), ret_ok);
	fputs("a\nb\n", out);
	fclose(out);

	FILE *in = fopen(name.c_str(), "rb");
	ASSERT_NE(in, nullptr);
	char   back[16] = {};
	size_t n        = fread(back, 1, sizeof(back), in);
	fclose(in);
	EXPECT_EQ(std::string(back, n), "a\nb\n");

	EXPECT_EQ(vantorel_fd_set_binary(-1), ret_error);
}

#ifdef _WIN32
TEST(Descriptors, NonblockingSocket)
{
	/* The library start-up is all the socket library needs. */
	ASSERT_EQ(vantorel_init(), ret_ok);
	SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_NE(s, INVALID_SOCKET);
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof(addr));
	addr.sin_family      = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(s, (struct sockaddr *)&addr, sizeof(addr)), 0);

	EXPECT_EQ(vantorel_fd_set_nonblocking((int)s, true), ret_ok);
	char c;
	EXPECT_EQ(recv(s, &c, 1, 0), SOCKET_ERROR);
	EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
	EXPECT_EQ(vantorel_fd_set_nodelay((int)s, true), ret_ok);
	EXPECT_EQ(vantorel_fd_set_closexec((int)s), ret_ok);

	EXPECT_EQ(vantorel_fd_close((int)s), ret_ok);
	EXPECT_EQ(vantorel_fd_close((int)s), ret_error);
	EXPECT_EQ(vantorel_fd_close(-1), ret_error);

	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fd_set_nonblocking((int)s, true), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("ERROR: Setting O_NONBLOCK to fd " + std::to_string((int)s) + ": "), std::string::npos) << err;

	/* The reason is the platform layer's short text for the socket code
	 * (a closed socket's number may already name another handle). */
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fd_set_nodelay(-1, true), ret_error);
	err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("ERROR: Setting O_NDELAY to fd -1: Descriptor is not a socket.\n\n"), std::string::npos) << err;
}

TEST(Descriptors, FdLimit)
{
	cuint_t limit = 0;
	EXPECT_EQ(vantorel_sys_fdlimit_get(&limit), ret_ok);
	EXPECT_EQ(limit, 1024u);
	/* Up to the poller's sets the limit takes effect, beyond them it is
	 * refused and stays. */
	EXPECT_EQ(vantorel_sys_fdlimit_set(4096), ret_ok);
	EXPECT_EQ(vantorel_sys_fdlimit_get(&limit), ret_ok);
	EXPECT_EQ(limit, 4096u);
	EXPECT_EQ(vantorel_sys_fdlimit_set(4097), ret_error);
	EXPECT_EQ(vantorel_sys_fdlimit_get(&limit), ret_ok);
	EXPECT_EQ(limit, 4096u);
	EXPECT_EQ(vantorel_sys_fdlimit_set(1024), ret_ok);
}
#else
TEST(Descriptors, NonblockingToggles)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);

	char c;
	EXPECT_EQ(vantorel_fd_set_nonblocking(fds[0], true), ret_ok);
	errno = 0;
	EXPECT_EQ(read(fds[0], &c, 1), -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(vantorel_fd_set_nonblocking(fds[0], false), ret_ok);
	EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);

	EXPECT_EQ(vantorel_fd_set_nodelay(fds[1], true), ret_ok);
	EXPECT_NE(fcntl(fds[1], F_GETFL) & O_NDELAY, 0);

	EXPECT_EQ(vantorel_fd_set_closexec(fds[0]), ret_ok);
	EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);

	EXPECT_EQ(vantorel_fd_close(fds[0]), ret_ok);
	EXPECT_EQ(vantorel_fd_close(fds[1]), ret_ok);
	EXPECT_EQ(vantorel_fd_close(fds[1]), ret_error);
	EXPECT_EQ(vantorel_fd_close(-1), ret_error);
}

TEST(Descriptors, FailuresAreReported)
{
	/* Far beyond any descriptor the process has open. */
	const int    closed = 1 << 20;
	ASSERT_EQ(fcntl(closed, F_GETFD), -1);
	const std::string reason = strerror(EBADF);

	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fd_set_nonblocking(closed, true), ret_error);
	EXPECT_EQ(vantorel_fd_set_nodelay(closed, true), ret_error);
	EXPECT_EQ(vantorel_fd_set_closexec(closed), ret_error);
	std::string err = testing::internal::GetCapturedStderr();

	const std::string fd = std::to_string(closed);
	EXPECT_NE(err.find(": ERROR: Setting O_NONBLOCK to fd " + fd + ": " + reason + "\n\n"), std::string::npos) << err;
	EXPECT_NE(err.find(": ERROR: Setting O_NDELAY to fd " + fd + ": " + reason + "\n\n"), std::string::npos) << err;
	EXPECT_NE(err.find(": ERROR: Setting FD_CLOEXEC to fd " + fd + ": " + reason + "\n\n"), std::string::npos) << err;
}

TEST(Descriptors, FdLimit)
{
	struct rlimit before;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
	ASSERT_GT(before.rlim_cur, 64u);

	cuint_t limit = 0;
	EXPECT_EQ(vantorel_sys_fdlimit_get(&limit), ret_ok);
	EXPECT_EQ(limit, before.rlim_cur);

	EXPECT_EQ(vantorel_sys_fdlimit_set(64), ret_ok);
	EXPECT_EQ(vantorel_sys_fdlimit_get(&limit), ret_ok);
	EXPECT_EQ(limit, 64u);

	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}
#endif

/* ------------------------------------------------------ users, groups, hosts */

#ifndef _WIN32
TEST(Users, CopiesTheRecordIntoTheScratchArea)
{
	struct passwd *system = getpwnam("root");
	ASSERT_NE(system, nullptr);
	const struct passwd expected_ids = *system;
	const std::string dir = system->pw_dir, pass = system->pw_passwd, name = system->pw_name;
	const std::string gecos = system->pw_gecos, shell = system->pw_shell;
	const size_t texts = dir.size() + pass.size() + name.size() + gecos.size() + shell.size();

	struct passwd     record;
	std::vector<char> area(texts + 6, 'X');
	ASSERT_EQ(vantorel_getpwnam("root", &record, area.data(), area.size()), ret_ok);
	EXPECT_EQ(record.pw_uid, expected_ids.pw_uid);
	EXPECT_EQ(record.pw_gid, expected_ids.pw_gid);
	EXPECT_EQ(record.pw_dir, std::string(dir));
	EXPECT_EQ(record.pw_name, name);
	EXPECT_EQ(record.pw_passwd, pass);
	EXPECT_EQ(record.pw_gecos, gecos);
	EXPECT_EQ(record.pw_shell, shell);
	EXPECT_EQ(record.pw_dir, area.data());
	for (char *text : {record.pw_passwd, record.pw_name, record.pw_gecos, record.pw_shell}) {
		EXPECT_GT(text, area.data());
		EXPECT_LT(text, area.data() + area.size());
	}
	EXPECT_EQ(area.back(), '\0');

	/* The area must be longer than the texts and their five terminators. */
	std::vector<char> tight(texts + 5);
	EXPECT_EQ(vantorel_getpwnam("root", &record, tight.data(), tight.size()), ret_error);
	EXPECT_EQ(vantorel_getpwnam("no-such-user-vantorel", &record, area.data(), area.size()), ret_error);
}

TEST(Groups, CopiesTheRecordIntoTheScratchArea)
{
	struct group *system = getgrnam("root");
	ASSERT_NE(system, nullptr);
	const gid_t       gid  = system->gr_gid;
	const std::string name = system->gr_name, pass = system->gr_passwd;

	struct group      record;
	std::vector<char> area(name.size() + pass.size() + 3);
	ASSERT_EQ(vantorel_getgrnam("root", &record, area.data(), area.size()), ret_ok);
	EXPECT_EQ(record.gr_gid, gid);
	EXPECT_EQ(record.gr_name, name);
	EXPECT_EQ(record.gr_passwd, pass);
	EXPECT_EQ(record.gr_name, area.data());
	ASSERT_NE(record.gr_mem, nullptr);
	EXPECT_EQ(record.gr_mem[0], nullptr);

	std::vector<char> tight(name.size() + pass.size() + 2);
	EXPECT_EQ(vantorel_getgrnam("root", &record, tight.data(), tight.size()), ret_error);
	EXPECT_EQ(vantorel_getgrnam("no-such-group-vantorel", &record, area.data(), area.size()), ret_error);
}
#else
TEST(Users, PlatformLayerRecordsAreCopied)
{
	/* The layer answers an all-empty record for any name (no home
	 * directory, so callers that need one refuse the user) and no group. */
	struct passwd record;
	std::vector<char> area(6, 'X');
	memset(&record, 0x55, sizeof(record));
	ASSERT_EQ(vantorel_getpwnam("somebody", &record, area.data(), area.size()), ret_ok);
	EXPECT_EQ(record.pw_uid, 0);
	EXPECT_EQ(record.pw_gid, 0);
	for (char *text : {record.pw_dir, record.pw_passwd, record.pw_name, record.pw_gecos, record.pw_shell}) {
		ASSERT_GE(text, area.data());
		ASSERT_LT(text, area.data() + area.size());
		EXPECT_STREQ(text, "");
	}
	EXPECT_EQ(record.pw_dir, area.data());

	/* Five terminators need an area longer than five bytes. */
	std::vector<char> tight(5);
	EXPECT_EQ(vantorel_getpwnam("somebody", &record, tight.data(), tight.size()), ret_error);

	struct group group_record;
	EXPECT_EQ(vantorel_getgrnam("users", &group_record, area.data(), area.size()), ret_error);
}
#endif

TEST(Hosts, ResolvesToTheFirstIPv4Address)
{
	struct in_addr addr;
	ASSERT_EQ(vantorel_init(), ret_ok);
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
	memset(&tm, 0x55, sizeof(tm));
	time_t t = 86400 * 365 + 3600 * 5 + 7;
	ASSERT_EQ(vantorel_gmtime(&t, &tm), &tm);
	EXPECT_EQ(tm.tm_year, 71);
	EXPECT_EQ(tm.tm_yday, 0);
	EXPECT_EQ(tm.tm_hour, 5);
	EXPECT_EQ(tm.tm_sec, 7);
	EXPECT_EQ(tm.tm_wday, 5);

	time_t now = time(nullptr);
	ASSERT_EQ(vantorel_localtime(&now, &tm), &tm);
	EXPECT_EQ(mktime(&tm), now);

	EXPECT_EQ(vantorel_gmtime(nullptr, &tm), nullptr);
	EXPECT_EQ(vantorel_localtime(&now, nullptr), nullptr);
}

TEST(Time, TimezoneReferenceFollowsTheLibrary)
{
	const char *old = getenv("TZ");
	std::string saved = old ? old : "";

	set_env("TZ", "EST5");
#ifdef _WIN32
	_tzset();
#else
	tzset();
#endif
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

	set_env("ComSpec", "C:/tools\\bin/sh.exe");
	ASSERT_EQ(vantorel_get_shell(&shell, &name), ret_ok);
	EXPECT_STREQ(name, "sh.exe");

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
	EXPECT_EQ(vantorel_syslog(4, &empty), ret_ok);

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
	while ((end = err.find('\n', start)) != std::string::npos) {
		std::string line = err.substr(start, end - start);
		got.push_back(line.substr(line.find(": ") + 2));
		start = end + 1;
	}
	EXPECT_EQ(got, (std::vector<std::string>{"first", "", "third", "last piece"})) << err;
#endif
	EXPECT_EQ(lines.s(), "first\n\nthird\nlast piece");
}
