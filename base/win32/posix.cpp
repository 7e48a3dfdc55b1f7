/* The small POSIX functions of the Windows build: users and groups,
 * processes, pauses, strings, time, processor count.
 *
 * Windows has no user database of the POSIX kind and no groups that a
 * server could switch to: the user functions describe the account the
 * process runs as, and group look-ups find nothing, so a configuration
 * that asks for a group fails instead of running with the wrong rights. */
#include "base/win32/posix.h"

#include <initializer_list>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <windows.h>

namespace {

char  anonymous[]  = "anonymous";
char  no_crypt[]   = "No crypt";
char  empty_text[] = "";
char  home_dir[]   = ".";
char  shell_text[] = "not command.com!";
char *login_name   = nullptr;

struct passwd current_user;
struct passwd unknown_user;

/* A copy of the environment variable's value up to the first blank, tab,
 * CR or LF; null when it is not set, `anonymous` when the copy fails. */
char *login_from_environment(const char *variable)
{
	const char *value = getenv(variable);
	if (value == NULL)
		return nullptr;
	char *copy = strdup(value);
	if (copy == nullptr) {
		VANTOREL_PRINT_AT("Out of memory.\n");
		return anonymous;
	}
	copy[strcspn(copy, " \t\r\n")] = '\0';
	return copy;
}

char *determine_login()
{
	char  name[256 + 1];
	DWORD size = sizeof(name);
	if (GetUserNameA(name, &size) && name[0] != '\0') {
		char *copy = strdup(name);
		if (copy != nullptr)
			return copy;
	}
	for (const char *variable : {"LOGIN", "USER", "MAILNAME"}) {
		char *login = login_from_environment(variable);
		if (login != nullptr)
			return login;
	}
	return anonymous;
}

} // namespace

/* ------------------------------------------------------ users and groups */

char *win_getlogin(void)
{
	if (login_name == nullptr)
		login_name = determine_login();
	return login_name;
}

struct passwd *getpwuid(uid_t uid)
{
	(void)uid;
	current_user = {win_getlogin(), empty_text, 0, 0, empty_text, home_dir, shell_text};
	return &current_user;
}

struct passwd *getpwnam(const char *name)
{
	(void)name;
	unknown_user = {empty_text, empty_text, 0, 0, empty_text, empty_text, empty_text};
	return &unknown_user;
}

struct group *getgrnam(const char *name)
{
	(void)name;
	return NULL;
}

char *crypt(const char *key, const char *salt)
{
	(void)key;
	(void)salt;
	VANTOREL_SHOULDNT_HAPPEN();
	return no_crypt;
}

/* ------------------------------------------------------------ processes */

int kill(pid_t pid, int sig)
{
	(void)sig;
	HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, (DWORD)pid);
	if (process == NULL)
		return 0;
	BOOL ended = TerminateProcess(process, (UINT)-1);
	CloseHandle(process);
	return ended ? 1 : 0;
}

unsigned int win_sleep(unsigned int seconds)
{
	/* Sleep takes milliseconds in 32 bits; INFINITE is excluded. */
	unsigned long long msecs = (unsigned long long)seconds * 1000u;
	Sleep(msecs >= INFINITE ? INFINITE - 1 : (DWORD)msecs);
	return 0;
}

ret_t set_system_fd_num_limit(cuint_t limit)
{
	(void)limit;
	return ret_error;
}

int dcc_ncpus(int *ncpus)
{
	VANTOREL_RETURN_IF_FAIL(ncpus != NULL, -1);

	SYSTEM_INFO sys_info;
	GetSystemInfo(&sys_info);
	VANTOREL_RETURN_IF_FAIL(sys_info.dwNumberOfProcessors > 0, -1);
	*ncpus = (int)sys_info.dwNumberOfProcessors;
	return 0;
}

/* ---------------------------------------------------------------- strings */

char *strnstr(const char *s1, const char *s2, size_t len)
{
	if (s1 == NULL || s2 == NULL)
		return NULL;

	size_t needle = strlen(s2);
	if (needle == 0)
		return (char *)s1;

	/* The characters from a start position on are counted once, and no
	 * further than the last start position needs (a bound that would
	 * wrap means no bound). */
	size_t limit = len > SIZE_MAX - needle ? SIZE_MAX : len + needle;
	size_t left  = strnlen(s1, limit);
	for (size_t start = 0; start < len && left >= needle; start++, left--)
		if (strncasecmp(s1 + start, s2, needle) == 0)
			return (char *)(s1 + start);
	return NULL;
}

/* ------------------------------------------------------------------ time */

struct tm *win_localtime_r(const time_t *timep, struct tm *result)
{
	if (timep == NULL || result == NULL)
		return NULL;
	return localtime_s(result, timep) == 0 ? result : NULL;
}

long random(void)
{
	return rand();
}
