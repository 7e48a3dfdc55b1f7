/* The Windows side of base/process.h: the console's stop events recorded
 * in one flag word, and the replace-by-rename file writer.
 *
 * Windows has no reload or reopen signal; the service program stops the
 * server through the named event that the server's step looks at, and asks
 * for the logs to be reopened through a second one, looked at here. */
#include "base/process.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#include <direct.h>
#include <process.h>

#include "base/bogotime.h"
#include "base/platform.h"
#include "base/win32/posix.h"

namespace {

std::atomic<int> pending_requests{0};

/* Runs on a thread of its own that the system starts; it only records. */
BOOL WINAPI on_console_event(DWORD event)
{
	switch (event) {
	case CTRL_C_EVENT:
	case CTRL_BREAK_EVENT:
	case CTRL_CLOSE_EVENT:
	case CTRL_SHUTDOWN_EVENT:
		pending_requests.fetch_or(VANTOREL_PROCESS_STOP);
		return TRUE;
	default:
		return FALSE;
	}
}

} // namespace

ret_t vantorel_process_handle_requests(void)
{
	return SetConsoleCtrlHandler(on_console_event, TRUE) ? ret_ok : ret_error;
}

int vantorel_process_take_requests(void)
{
	/* The log-reopen event stands in for the reopen signal of POSIX. */
	if (vantorel_win32_reopen_signaled(vantorel_bogonow_now))
		pending_requests.fetch_or(VANTOREL_PROCESS_REOPEN);
	return pending_requests.exchange(0);
}

void vantorel_process_post_requests(int requests)
{
	pending_requests.fetch_or(requests);
}

const char *vantorel_process_requests_help(void)
{
	return "Stopping: Ctrl-C or Ctrl-Break in the server's console; as a service, `sc stop Vantorel`\n"
	       "  or `vantorelserv -stop`; a server started by hand also stops when its event\n"
	       "  vantorel_exit_1_PORT is set.\n"
	       "Logs: `vantorelserv -reopen` (the service's server) or `vantorelserv -reopen PORT`\n"
	       "  reopens them, after they were renamed.\n"
	       "Reloading: restart the server or the service (`sc stop Vantorel`, `sc start Vantorel`).\n";
}

int vantorel_process_enter_program_folder(void)
{
	wchar_t program[MAX_PATH * 4];
	DWORD   len = GetModuleFileNameW(NULL, program, MAX_PATH * 4);
	if (len == 0 || len >= MAX_PATH * 4) {
		errno = ENAMETOOLONG;
		return -1;
	}
	while (len > 0 && program[len - 1] != L'\\')
		len--;
	program[len] = L'\0';
	if (!SetCurrentDirectoryW(program)) {
		errno = ENOENT;
		return -1;
	}
	return 0;
}

int vantorel_process_relative_paths_allowed(void)
{
	return 1;
}

/* A Windows server has no worker processes. */
void vantorel_process_end_with_parent(void)
{
}

long vantorel_process_id(void)
{
	return long(_getpid());
}

/* A server leaves its working directory for "/" at start-up, so that it
 * holds no mounted file system busy.  Windows has no such mounts, and its
 * installed tree names its paths relative to the folder the server starts
 * in (its own, or the service's start-up directory): there the server
 * stays. */
int vantorel_process_chdir(const char *path)
{
	if (path != NULL && strcmp(path, "/") == 0)
		return 0;
	return _chdir(path);
}

vantorel_boolean_t vantorel_process_user_known(int uid)
{
	return getpwuid(uid_t(uid)) != NULL;
}

int vantorel_file_write_replace(const char *path, const char *data, size_t len)
{
	if (path == NULL || path[0] == '\0' || (data == NULL && len > 0)) {
		errno = EINVAL;
		return -1;
	}

	/* A fresh name beside the target, created exclusively. */
	std::string tmp;
	int fd = -1;
	for (unsigned attempt = 0; attempt < 100 && fd < 0; attempt++) {
		char suffix[32];
		snprintf(suffix, sizeof(suffix), ".%lu.%u", (unsigned long)GetCurrentProcessId(), attempt);
		tmp = std::string(path) + suffix;
		fd  = _open(tmp.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
		            _S_IREAD | _S_IWRITE);
		if (fd < 0 && errno != EEXIST)
			return -1;
	}
	if (fd < 0)
		return -1;

	bool ok = true;
	while (ok && len > 0) {
		unsigned chunk = len > 0x40000000u ? 0x40000000u : unsigned(len);
		int n = _write(fd, data, chunk);
		ok = n > 0;
		if (ok) {
			data += n;
			len  -= size_t(n);
		}
	}
	int saved = errno;
	if (_close(fd) != 0 && ok) {
		ok    = false;
		saved = errno;
	}
	if (ok && MoveFileExA(tmp.c_str(), path, MOVEFILE_REPLACE_EXISTING))
		return 0;
	if (ok)
		saved = EACCES;
	_unlink(tmp.c_str());
	errno = saved;
	return -1;
}
