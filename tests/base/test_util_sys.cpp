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

#include "base/util.h"
#include "tests/support/support.h"

#ifdef _WIN32
# include <winsock2.h>
# include <ws2tcpip.h>
# include <io.h>
#else
# include <arpa/inet.h>
# include <grp.h>
# include <netinet/in.h>
# include <pwd.h>
# include <sys/resource.h>
# include <syslog.h>
# include <unistd.h>
#endif

using vantorel_test::str;

namespace {

struct Buf {
	vantorel_buffer_t b = VANTOREL_BUF_INIT;
	explicit Buf(const std::string &text = "") { vantorel_buffer_add(&b, text.data(), text.size()); }
	~Buf() { vantorel_buffer_mrproper(&b); }
	vantorel_buffer_t *operator&() { return &b; }
	std::string s() const { return str(b); }
};

bool is_dir(const std::string &path)
{
	struct stat info;
	return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == S_IFDIR;
}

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
		EXPECT_EQ(b.s().size(), tmpl.size());
		EXPECT_EQ(b.s().compare(0, tmpl.size() - 6, tmpl, 0, tmpl.size() - 6), 0);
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
#endif
	}
	EXPECT_EQ(names.size(), 3u);
}

TEST(Mkstemp, BadTemplatesFail)
{
	vantorel_test::TempDir dir;
	const std::string bad[] = {"", dir.path() + "/no_marker", dir.path() + "/missing/dir/x_XXXXXX", "XXXXX"};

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

/* ------------------------------------------------------------- descriptors */

#ifdef _WIN32
namespace {
struct Winsock {
	Winsock() { WSADATA data; EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0); }
	~Winsock() { WSACleanup(); }
};
}

TEST(Descriptors, NonblockingSocket)
{
	Winsock ws;
	SOCKET  s = socket(AF_INET, SOCK_DGRAM, 0);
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
}

TEST(Descriptors, FdLimit)
{
	cuint_t limit = 0;
	EXPECT_EQ(vantorel_sys_fdlimit_get(&limit), ret_ok);
	EXPECT_EQ(limit, 1024u);
	EXPECT_EQ(vantorel_sys_fdlimit_set(4096), ret_ok);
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
TEST(Users, LeftToThePlatformLayer)
{
	char area[256];
	EXPECT_EQ(vantorel_getpwnam("root", reinterpret_cast<struct passwd *>(area + 128), area, 128), ret_no_sys);
	EXPECT_EQ(vantorel_getgrnam("root", reinterpret_cast<struct group *>(area + 128), area, 128), ret_no_sys);
}
#endif

TEST(Hosts, ResolvesToTheFirstIPv4Address)
{
	struct in_addr addr;
#ifdef _WIN32
	Winsock ws;
#endif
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
	EXPECT_EQ(vantorel_syslog(4, &lines), ret_no_sys);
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
