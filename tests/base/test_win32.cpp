/* The Windows platform layer against the real system: socket start-up,
 * error texts, dynamic loading, file mappings, the stop event and the
 * temporary files.  Everything here is Windows-only, and only the Windows
 * build makes this program (the contracts shared with other platforms are
 * tested in test_platform.cpp). */
#include <gtest/gtest.h>

#ifdef _WIN32

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "base/platform.h"
#include "base/win32/posix.h"
#include "tests/support/support.h"

using vantorel_test::TempDir;
using vantorel_test::str;

namespace {

/* ------------------------------------------------------------ start-up */

TEST(Win32Startup, SocketsWorkWithoutTheCallerStartingTheLibrary)
{
	SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_NE(INVALID_SOCKET, s) << WSAGetLastError();
	EXPECT_GT(getdtablesize(), (int)s);
	closesocket(s);

	/* A second start-up (the library initialisation does one) is harmless. */
	init_win32();
	s = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_NE(INVALID_SOCKET, s);
	closesocket(s);
}

/* --------------------------------------------------------- error texts */

TEST(Win32Strerror, TextsByNumberingScheme)
{
	struct Case {
		int         err;
		const char *text;
	};
	const Case cases[] = {
		{10061, "Connection refused"},
		{10035, "Call would block"},
		{10004, "Call interrupted."},
		{10093, "Winsock library not initalised"},
		{11003, "Unrecoverable error in call to nameserver"},
		{ENOENT, strerror(ENOENT)},
		{0x7fff1234, "Unknown error 2147422772 (0x7fff1234)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.err);
		char buf[128];
		ASSERT_EQ(buf, win_strerror(c.err, buf, sizeof(buf)));
		EXPECT_STREQ(c.text, buf);
	}
}

TEST(Win32Strerror, SystemMessagesComeWithoutLineEnd)
{
	char buf[256];
	ASSERT_EQ(buf, win_strerror(ERROR_INVALID_WINDOW_HANDLE, buf, sizeof(buf)));
	size_t len = strlen(buf);
	ASSERT_GT(len, 2u);
	EXPECT_NE('\n', buf[len - 1]);
	EXPECT_NE('\r', buf[len - 1]);
	EXPECT_EQ(nullptr, strstr(buf, "Unknown error")) << buf;
}

TEST(Win32Strerror, SmallOrMissingBufferGivesNull)
{
	char buf[64];
	EXPECT_EQ(nullptr, win_strerror(10061, buf, 32));
	EXPECT_EQ(nullptr, win_strerror(10061, buf, 63));
	EXPECT_EQ(nullptr, win_strerror(10061, NULL, 128));

	/* The smallest accepted buffer still gets a terminated text, even
	 * from the message table. */
	memset(buf, 'z', sizeof(buf));
	ASSERT_EQ(buf, win_strerror(ERROR_INVALID_WINDOW_HANDLE, buf, sizeof(buf)));
	EXPECT_LT(strlen(buf), sizeof(buf));
}

/* ----------------------------------------------------- dynamic loading */

TEST(Win32Dlfcn, BaseLibraryLoadsAndResolvesItsExports)
{
	void *base = win_dlopen("libvantorel-base-0.dll", RTLD_NOW);
	ASSERT_NE(nullptr, base) << win_dlerror();
	EXPECT_EQ(nullptr, win_dlerror());

	void *symbol = win_dlsym(base, "win_strerror");
	ASSERT_NE(nullptr, symbol) << win_dlerror();
	EXPECT_EQ(nullptr, win_dlerror());
	using strerror_fn = char *(*)(int, char *, size_t);
	char text[64];
	EXPECT_STREQ("Connection refused", ((strerror_fn)symbol)(10061, text, sizeof(text)));

	/* The same macros a POSIX-style loader uses. */
	void *kernel = dlopen("kernel32.dll", RTLD_LAZY);
	ASSERT_NE(nullptr, kernel);
	EXPECT_EQ((void *)GetProcAddress((HMODULE)kernel, "GetTickCount"), dlsym(kernel, "GetTickCount"));
	EXPECT_EQ(0, dlclose(kernel));

	EXPECT_EQ(0, win_dlclose(base));
	EXPECT_EQ(nullptr, win_dlerror());
}

TEST(Win32Dlfcn, FailuresNameTheOperationAndStayUntilTheNext)
{
	struct Case {
		const char *prefix;
		bool (*fail)();
	};
	const Case cases[] = {
		{"win_dlopen(): ", [] { return win_dlopen("no-such-library-here.dll", 0) == nullptr; }},
		{"win_dlsym(): ", [] {
			 void *base = win_dlopen("libvantorel-base-0.dll", 0);
			 void *sym  = win_dlsym(base, "no_such_symbol_anywhere");
			 return sym == nullptr;
		 }},
		{"win_dlsym(): ", [] { return win_dlsym(NULL, "no_such_symbol_anywhere") == nullptr; }},
		{"win_dlclose(): ", [] { return win_dlclose(NULL) == -1; }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.prefix);
		ASSERT_TRUE(c.fail());
		const char *text = win_dlerror();
		ASSERT_NE(nullptr, text);
		std::string first = text;
		EXPECT_EQ(0u, first.find(c.prefix)) << first;
		EXPECT_GT(first.size(), strlen(c.prefix)) << "no reason given";
		EXPECT_EQ(nullptr, strstr(text, "\n"));
		/* Asking again gives the same text. */
		EXPECT_STREQ(first.c_str(), win_dlerror());
	}

	/* The next successful operation clears it. */
	void *self = win_dlopen(NULL, 0);
	ASSERT_EQ((void *)GetModuleHandleA(NULL), self);
	EXPECT_EQ(nullptr, win_dlerror());
	/* Closing the program's own handle unloads nothing: it stays usable. */
	EXPECT_EQ(0, win_dlclose(self));
	EXPECT_EQ(0, win_dlclose(self));
	EXPECT_EQ(nullptr, win_dlerror());
	char path[MAX_PATH];
	EXPECT_GT(GetModuleFileNameA((HMODULE)self, path, sizeof(path)), 0u);
	EXPECT_EQ(self, (void *)GetModuleHandleA(NULL));
}

/* The system's own message for a system error code, without its line end. */
std::string system_message(DWORD code)
{
	char  text[512] = "";
	DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code, 0, text,
	                         sizeof(text), NULL);
	std::string message(text, n);
	while (!message.empty() && strchr(" \r\n", message.back()) != nullptr)
		message.pop_back();
	return message;
}

TEST(Win32Dlfcn, ReasonIsTheSystemMessageOfTheCode)
{
	/* ERROR_INVALID_HANDLE is 6: read as a run-time error number it
	 * would come out as the text of ENXIO. */
	ASSERT_EQ(-1, win_dlclose(NULL));
	const std::string invalid_handle = system_message(ERROR_INVALID_HANDLE);
	ASSERT_FALSE(invalid_handle.empty());
	ASSERT_NE(nullptr, win_dlerror());
	EXPECT_EQ("win_dlclose(): " + invalid_handle, std::string(win_dlerror()));
	EXPECT_EQ(nullptr, strstr(win_dlerror(), strerror(ERROR_INVALID_HANDLE))) << win_dlerror();

	/* A file that is not a library at all. */
	TempDir     dir;
	std::string fake = dir.write("not-a-library.dll", "plain text, no image");
	ASSERT_EQ(nullptr, win_dlopen(fake.c_str(), 0));
	DWORD code = GetLastError();
	ASSERT_NE(nullptr, win_dlerror());
	EXPECT_EQ("win_dlopen(): " + system_message(code), std::string(win_dlerror())) << code;
}

/* ------------------------------------------------------------ mappings */

class Win32Mmap : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (int i = 0; i < 5000; i++)
			content.push_back((char)(i * 7 + i / 256));
		path = dir.write("data.bin", content);
		fd   = _open(path.c_str(), _O_RDONLY | _O_BINARY);
		ASSERT_GE(fd, 0);
	}
	void TearDown() override
	{
		if (fd >= 0)
			_close(fd);
	}

	TempDir     dir;
	std::string content;
	std::string path;
	int         fd = -1;
};

TEST_F(Win32Mmap, ReadOnlyViewHoldsTheFileBytes)
{
	void *view = win_mmap(fd, content.size(), PROT_READ);
	ASSERT_NE(nullptr, view);
	EXPECT_EQ(0, memcmp(view, content.data(), content.size()));

	/* A wrong size finds no mapping and keeps this one. */
	errno = 0;
	EXPECT_EQ(-1, win_munmap(view, content.size() - 1));
	EXPECT_EQ(EINVAL, errno);
	EXPECT_EQ(0, memcmp(view, content.data(), content.size()));

	EXPECT_EQ(0, win_munmap(view, content.size()));
	EXPECT_EQ(-1, win_munmap(view, content.size()));
}

TEST_F(Win32Mmap, WritableViewIsACopyThatLeavesTheFileAlone)
{
	void *view = win_mmap(fd, content.size(), PROT_READ | PROT_WRITE);
	ASSERT_NE(nullptr, view);
	memcpy(view, "changed", 7);
	EXPECT_EQ(0, memcmp(view, "changed", 7));

	void *other = win_mmap(fd, content.size(), PROT_READ);
	ASSERT_NE(nullptr, other);
	EXPECT_EQ(0, memcmp(other, content.data(), content.size()));

	EXPECT_EQ(0, win_munmap(view, content.size()));
	EXPECT_EQ(0, win_munmap(other, content.size()));
}

TEST_F(Win32Mmap, BadRequestsAreRefused)
{
	struct Case {
		int    fd;
		size_t size;
		int    prot;
		int    error;
	};
	const Case cases[] = {
		{-1, 10, PROT_READ, EINVAL},
		{fd, 0, PROT_READ, EINVAL},
		{fd, 10, PROT_NONE, EINVAL},
		{9999, 10, PROT_READ, EBADF},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.fd);
		errno = 0;
		EXPECT_EQ(nullptr, win_mmap(c.fd, c.size, c.prot));
		EXPECT_EQ(c.error, errno);
	}
	/* More than the file holds would fault in the reader: refused. */
	EXPECT_EQ(nullptr, win_mmap(fd, content.size() + 4096 * 4, PROT_READ));

	int x = 0;
	EXPECT_EQ(-1, win_munmap(NULL, 10));
	EXPECT_EQ(-1, win_munmap(&x, 0));
	EXPECT_EQ(-1, win_munmap(&x, sizeof(x)));
}

/* ---------------------------------------------------------- stop event */

/* Whether the object's security sets an access list that lets everybody
 * in: a present but null list (which grants everything to everybody) or
 * an entry for the world.  An object made with default security carries
 * the creator's default list; Wine leaves such objects without a list. */
bool grants_everybody(HANDLE object)
{
	alignas(8) char buffer[4096];
	DWORD           needed = 0;
	if (!GetKernelObjectSecurity(object, DACL_SECURITY_INFORMATION, (PSECURITY_DESCRIPTOR)buffer,
	                             sizeof(buffer), &needed))
		return true;
	BOOL present = FALSE, defaulted = FALSE;
	PACL dacl    = nullptr;
	if (!GetSecurityDescriptorDacl((PSECURITY_DESCRIPTOR)buffer, &present, &dacl, &defaulted))
		return true;
	if (!present)
		return false;
	if (dacl == nullptr)
		return true;

	PSID                     world           = nullptr;
	SID_IDENTIFIER_AUTHORITY world_authority = SECURITY_WORLD_SID_AUTHORITY;
	if (!AllocateAndInitializeSid(&world_authority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &world))
		return true;
	bool granted = false;
	for (DWORD i = 0; !granted && i < dacl->AceCount; i++) {
		ACE_HEADER *ace = nullptr;
		if (GetAce(dacl, i, (void **)&ace) && ace->AceType == ACCESS_ALLOWED_ACE_TYPE)
			granted = EqualSid(&((ACCESS_ALLOWED_ACE *)ace)->SidStart, world);
	}
	FreeSid(world);
	return granted;
}

/* The child of StopEventThatCannotBeCreatedStopsTheServer: another kind
 * of object holds the event's name, so the event cannot be created.  It
 * answers through its exit code before any test runs. */
const bool shutdown_child_ran = [] {
	if (getenv("VANTOREL_TEST_SHUTDOWN_CHILD") == NULL)
		return false;
	HANDLE squatter = CreateMutexA(NULL, FALSE, VANTOREL_WIN32_EXIT_EVENT);
	if (squatter == NULL || GetLastError() == ERROR_ALREADY_EXISTS)
		ExitProcess(3);
	/* Every call tries again, and every failed try answers "stop". */
	bool first  = vantorel_win32_shutdown_signaled(1);
	bool second = vantorel_win32_shutdown_signaled(1);
	ExitProcess(first && second ? 10 : 11);
	return true;
}();

TEST(Win32Shutdown, StopEventThatCannotBeCreatedStopsTheServer)
{
	EXPECT_FALSE(shutdown_child_ran);
	char self[MAX_PATH];
	ASSERT_GT(GetModuleFileNameA(NULL, self, sizeof(self)), 0u);
	ASSERT_TRUE(SetEnvironmentVariableA("VANTOREL_TEST_SHUTDOWN_CHILD", "1"));
	STARTUPINFOA        startup = {};
	PROCESS_INFORMATION child   = {};
	startup.cb   = sizeof(startup);
	BOOL started = CreateProcessA(self, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child);
	SetEnvironmentVariableA("VANTOREL_TEST_SHUTDOWN_CHILD", NULL);
	ASSERT_TRUE(started) << GetLastError();

	ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(child.hProcess, 30000));
	DWORD code = 0;
	ASSERT_TRUE(GetExitCodeProcess(child.hProcess, &code));
	CloseHandle(child.hThread);
	CloseHandle(child.hProcess);
	if (code == 3)
		GTEST_SKIP() << "the event's name is taken by a live event";
	EXPECT_EQ(10u, code);
}

TEST(Win32Shutdown, OwnAllowEverybodyProbeSeesANullAccessList)
{
	/* The probe itself must catch the fault it is there for. */
	SECURITY_DESCRIPTOR open_to_all;
	ASSERT_TRUE(InitializeSecurityDescriptor(&open_to_all, SECURITY_DESCRIPTOR_REVISION));
	ASSERT_TRUE(SetSecurityDescriptorDacl(&open_to_all, TRUE, NULL, FALSE));
	SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &open_to_all, FALSE};
	HANDLE event = CreateEventA(&attributes, FALSE, FALSE, NULL);
	ASSERT_NE(nullptr, event);
	EXPECT_TRUE(grants_everybody(event));
	CloseHandle(event);
}

TEST(Win32Shutdown, EventSetByAnotherHandleIsSeenOncePerClockSecond)
{
	const time_t now = 1000000;
	EXPECT_FALSE(vantorel_win32_shutdown_signaled(now));

	HANDLE event = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE | READ_CONTROL, FALSE, VANTOREL_WIN32_EXIT_EVENT);
	ASSERT_NE(nullptr, event) << GetLastError();
	EXPECT_FALSE(grants_everybody(event));

	ASSERT_TRUE(SetEvent(event));
	/* Same clock value: the event is not looked at, and stays set. */
	EXPECT_FALSE(vantorel_win32_shutdown_signaled(now));
	EXPECT_FALSE(vantorel_win32_shutdown_signaled(now));
	/* Next second: seen, and the look resets it. */
	EXPECT_TRUE(vantorel_win32_shutdown_signaled(now + 1));
	EXPECT_FALSE(vantorel_win32_shutdown_signaled(now + 2));
	EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(event, 0));

	/* A stop requested during a second is seen at the next one. */
	ASSERT_TRUE(SetEvent(event));
	EXPECT_FALSE(vantorel_win32_shutdown_signaled(now + 2));
	EXPECT_TRUE(vantorel_win32_shutdown_signaled(now + 3));
	CloseHandle(event);
}

/* The child of EventLeftSetIsStaleUnlessTheLauncherMadeIt: a server of
 * the port in VANTOREL_TEST_EVENT_CHILD names its events after it and
 * answers through its exit code whether its first look saw a stop. */
const bool event_child_ran = [] {
	const char *port = getenv("VANTOREL_TEST_EVENT_CHILD");
	if (port == NULL)
		return false;
	vantorel_win32_events_port(atoi(port));
	ExitProcess(vantorel_win32_shutdown_signaled(1) ? 21 : 20);
	return true;
}();

DWORD run_event_child(const char *port, const char *instance)
{
	char self[MAX_PATH];
	if (GetModuleFileNameA(NULL, self, sizeof(self)) == 0)
		return 0;
	SetEnvironmentVariableA("VANTOREL_TEST_EVENT_CHILD", port);
	SetEnvironmentVariableA(VANTOREL_WIN32_INSTANCE_VARIABLE, instance);
	STARTUPINFOA        startup = {};
	PROCESS_INFORMATION child   = {};
	startup.cb   = sizeof(startup);
	BOOL started = CreateProcessA(self, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &child);
	SetEnvironmentVariableA("VANTOREL_TEST_EVENT_CHILD", NULL);
	SetEnvironmentVariableA(VANTOREL_WIN32_INSTANCE_VARIABLE, NULL);
	if (!started)
		return 0;
	DWORD code = 0;
	if (WaitForSingleObject(child.hProcess, 30000) == WAIT_OBJECT_0)
		GetExitCodeProcess(child.hProcess, &code);
	CloseHandle(child.hThread);
	CloseHandle(child.hProcess);
	return code;
}

TEST(Win32Shutdown, EventLeftSetIsStaleUnlessTheLauncherMadeIt)
{
	EXPECT_FALSE(event_child_ran);
	/* A predecessor's stop, left set under the port's name: the new
	 * server of that port clears it and runs. */
	const std::string port = std::to_string(40000 + GetCurrentProcessId() % 20000);
	HANDLE left = CreateEventA(NULL, TRUE, TRUE, (std::string(VANTOREL_WIN32_EXIT_EVENT "_") + port).c_str());
	ASSERT_NE(nullptr, left);
	EXPECT_EQ(20u, run_event_child(port.c_str(), NULL));
	EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(left, 0));
	CloseHandle(left);

	/* The launcher's event (the instance comes from the environment): a
	 * stop set before the server's first look is seen, whatever the port. */
	const std::string instance = "test" + port;
	HANDLE launcher = CreateEventA(NULL, TRUE, TRUE, (std::string(VANTOREL_WIN32_EXIT_EVENT "_") + instance).c_str());
	ASSERT_NE(nullptr, launcher);
	EXPECT_EQ(21u, run_event_child(port.c_str(), instance.c_str()));
	CloseHandle(launcher);
}

/* ------------------------------------------------------ temporary files */

/* The 16-bit unique number of a generated name ...\chpXXXX.tmp. */
unsigned unique_of(const std::string &name)
{
	size_t at = name.rfind("chp");
	return at == std::string::npos ? 0 : (unsigned)strtoul(name.substr(at + 3, 4).c_str(), NULL, 16);
}

TEST(Win32Mkstemp, ExistingNameIsSkippedAndItsContentKept)
{
	vantorel_buffer_t first = VANTOREL_BUF_INIT;
	int fd = vantorel_win32_mkstemp(&first);
	ASSERT_GE(fd, 0);
	_close(fd);
	std::string name = str(first);
	ASSERT_NE(0u, unique_of(name)) << name;

	/* Somebody else already owns the next name in the sequence. */
	unsigned next = (unique_of(name) + 1) & 0xffff;
	if (next == 0)
		next = 1;
	char taken_name[MAX_PATH];
	std::string dir = name.substr(0, name.rfind('\\') + 1);
	ASSERT_NE(0u, GetTempFileNameA(dir.c_str(), "chp", next, taken_name));
	int taken_fd = _open(taken_name, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
	ASSERT_GE(taken_fd, 0) << taken_name;
	ASSERT_EQ(15, _write(taken_fd, "somebody else's", 15));
	_close(taken_fd);

	vantorel_buffer_t second = VANTOREL_BUF_INIT;
	fd = vantorel_win32_mkstemp(&second);
	ASSERT_GE(fd, 0);
	EXPECT_NE(std::string(taken_name), str(second));
	EXPECT_NE(name, str(second));
	_close(fd);

	FILE *taken = fopen(taken_name, "rb");
	ASSERT_NE(nullptr, taken);
	char back[32] = {};
	fread(back, 1, sizeof(back) - 1, taken);
	fclose(taken);
	EXPECT_STREQ("somebody else's", back);

	for (const char *path : {(const char *)name.c_str(), (const char *)taken_name, (const char *)second.buf})
		EXPECT_EQ(0, _unlink(path)) << path;
	vantorel_buffer_mrproper(&first);
	vantorel_buffer_mrproper(&second);
}

TEST(Win32Stat, DriveRootKeepsItsSlash)
{
	char windows_dir[MAX_PATH];
	ASSERT_GT(GetWindowsDirectoryA(windows_dir, sizeof(windows_dir)), 2u);
	std::string root = std::string(windows_dir, 2) + "/";
	struct stat info;
	ASSERT_EQ(0, vantorel_win32_stat(root.c_str(), &info)) << root;
	EXPECT_TRUE(S_ISDIR(info.st_mode));
	std::string dir = std::string(windows_dir) + "//";
	ASSERT_EQ(0, vantorel_win32_stat(dir.c_str(), &info)) << dir;
	EXPECT_TRUE(S_ISDIR(info.st_mode));
}

/* ------------------------------------------------------- users, groups */

TEST(Win32Users, AccountRecordsAndNoGroups)
{
	const char *login = getlogin();
	ASSERT_NE(nullptr, login);
	EXPECT_NE('\0', login[0]);
	EXPECT_EQ(login, getlogin());

	struct passwd *self = getpwuid(0);
	ASSERT_NE(nullptr, self);
	EXPECT_STREQ(login, self->pw_name);
	EXPECT_STREQ(".", self->pw_dir);
	EXPECT_STREQ("not command.com!", self->pw_shell);
	EXPECT_STREQ("", self->pw_passwd);
	EXPECT_EQ(0, self->pw_uid);

	/* Any name gives an all-empty record, and asking again allocates
	 * nothing new. */
	struct passwd *someone = getpwnam("nobody-at-all");
	ASSERT_NE(nullptr, someone);
	EXPECT_STREQ("", someone->pw_name);
	EXPECT_STREQ("", someone->pw_dir);
	EXPECT_EQ(someone, getpwnam("other"));

	for (const char *group : {"users", "root", ""})
		EXPECT_EQ(nullptr, getgrnam(group)) << group;

	EXPECT_STREQ("No crypt", crypt("secret", "ab"));
}

/* ------------------------------------------------------------ processes */

TEST(Win32Kill, EndsTheProcessWithExitCodeMinusOne)
{
	/* A suspended copy of this program: it never runs a test of its own. */
	char self[MAX_PATH];
	ASSERT_GT(GetModuleFileNameA(NULL, self, sizeof(self)), 0u);
	STARTUPINFOA        startup = {};
	PROCESS_INFORMATION child   = {};
	startup.cb = sizeof(startup);
	ASSERT_TRUE(CreateProcessA(self, NULL, NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL, &startup, &child));

	EXPECT_NE(0, kill((pid_t)child.dwProcessId, 15));
	ASSERT_EQ((DWORD)WAIT_OBJECT_0, WaitForSingleObject(child.hProcess, 30000));
	DWORD code = 0;
	ASSERT_TRUE(GetExitCodeProcess(child.hProcess, &code));
	EXPECT_EQ((DWORD)-1, code);
	CloseHandle(child.hThread);
	CloseHandle(child.hProcess);

	/* No such process: nothing ended. */
	EXPECT_EQ(0, kill((pid_t)-1, 15));
}

/* -------------------------------------------------- strings and numbers */

TEST(Win32Strnstr, CaseInsensitiveWithBoundedStarts)
{
	struct Case {
		const char *haystack;
		const char *needle;
		size_t      len;
		int         at; /* -1: not found */
	};
	const Case cases[] = {
		{"Content-Length: 12", "content-length", 18, 0},
		{"x-Keep-ALIVE", "keep-alive", 12, 2},
		{"x-Keep-ALIVE", "keep-alive", 3, 2},  /* start 2 is the third */
		{"x-Keep-ALIVE", "keep-alive", 2, -1},
		{"abc", "", 0, 0},
		{"abc", "abcd", 10, -1},
		{"abcab", "ab", 100, 0},
		{"zzab", "AB", 100, 2},
		{"", "a", 5, -1},
		/* No bound at all: the count of start positions must not wrap. */
		{"x-Keep-ALIVE", "keep-alive", (size_t)-1, 2},
		{"abc", "c", (size_t)-1, 2},
		{"abc", "d", (size_t)-1, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.haystack) + " / " + c.needle);
		char *found = strnstr(c.haystack, c.needle, c.len);
		if (c.at < 0) {
			EXPECT_EQ(nullptr, found);
		} else {
			EXPECT_EQ(c.haystack + c.at, found);
		}
	}
}

TEST(Win32Misc, TimeProcessorsAndLimits)
{
	time_t    now = 86400 * 365;
	struct tm mine;
	ASSERT_EQ(&mine, localtime_r(&now, &mine));
	struct tm *shared = localtime(&now);
	ASSERT_NE(nullptr, shared);
	EXPECT_EQ(shared->tm_year, mine.tm_year);
	EXPECT_EQ(shared->tm_yday, mine.tm_yday);
	EXPECT_EQ(shared->tm_hour, mine.tm_hour);
	EXPECT_EQ(nullptr, localtime_r(&now, NULL));

	int ncpus = 0;
	ASSERT_EQ(0, dcc_ncpus(&ncpus));
	SYSTEM_INFO info;
	GetSystemInfo(&info);
	EXPECT_EQ((int)info.dwNumberOfProcessors, ncpus);
	EXPECT_GE(ncpus, 1);
	EXPECT_EQ(-1, dcc_ncpus(NULL));

	EXPECT_EQ(ret_error, set_system_fd_num_limit(4096));
	EXPECT_EQ(0u, sleep(0));
}

} // namespace

#endif /* _WIN32 */
