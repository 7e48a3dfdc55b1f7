/* The Windows side of the utilities (base/util_private.h).
 *
 * Descriptor flags go to the socket library, which is what the
 * descriptors of the network are; files are the C run time's.  The
 * platform layer (base/win32/posix.h) supplies what Windows lacks:
 * temporary files, user and group records, localtime_r and the system
 * log, which writes to the event log once openlog has registered the event
 * source.  The socket library was started when the base library was
 * loaded. */
#include "base/util_private.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "base/platform.h"
#include "base/win32/limits_private.h"
#include "base/win32/posix.h"

#include <ws2tcpip.h>

namespace {

ret_t set_socket_blocking_mode(int fd, vantorel_boolean_t enable, const char *format)
{
	u_long mode = enable ? 1 : 0;
	if (ioctlsocket((SOCKET)fd, FIONBIO, &mode) != 0) {
		VANTOREL_PRINT_ERRNO_AT(WSAGetLastError(), format, fd);
		return ret_error;
	}
	return ret_ok;
}

/* Whether `path` starts with a drive ("C:/" or "C:\"). */
bool has_drive(const vantorel_buffer_t *b)
{
	return b->len >= 3 && b->buf[1] == ':' && (b->buf[2] == '/' || b->buf[2] == '\\');
}

} // namespace

/* ------------------------------------------------------------ request paths */

const bool vantorel_util_file_names_ignore_case = true;


ret_t vantorel_util_absolute_path(vantorel_buffer_t *path, cuint_t *root)
{
	*root = 0;
	if (!has_drive(path) && (path->len == 0 || path->buf[0] != '/')) {
		char cwd[512];
		if (_getcwd(cwd, sizeof(cwd)) == NULL)
			return ret_error;
		if (vantorel_buffer_prepend(path, "/", 1) != ret_ok ||
		    vantorel_buffer_prepend(path, cwd, strlen(cwd)) != ret_ok)
			return ret_nomem;
	}
	vantorel_buffer_swap_chars(path, '\\', '/');
	if (has_drive(path))
		*root = 2;
	return ret_ok;
}

/* ---------------------------------------------------------- files and dirs */

cuint_t vantorel_util_first_directory_end(const vantorel_buffer_t *path)
{
	/* A drive ("C:") is no directory to create. */
	if (path->len >= 2 && path->buf[1] == ':')
		return std::min<cuint_t>(3, path->len);
	return 1;
}

int vantorel_util_mkdir(const char *path)
{
	return _mkdir(path);
}

int vantorel_util_mkstemp(vantorel_buffer_t *buffer)
{
	/* The platform layer names the file itself, in the temporary
	 * directory (a template's directory such as /tmp need not exist
	 * here), and creates it exclusively, binary and read-write.  The
	 * template stays in the buffer when that fails. */
	vantorel_buffer_t created = VANTOREL_BUF_INIT;
	int               file    = vantorel_win32_mkstemp(&created);
	if (file >= 0)
		vantorel_buffer_swap_buffers(buffer, &created);
	int error = errno;
	vantorel_buffer_mrproper(&created);
	errno = error;
	return file;
}

/* -------------------------------------------------------------------- time */

struct tm *vantorel_localtime(const time_t *timep, struct tm *result)
{
	if (timep == NULL || result == NULL)
		return NULL;
	return localtime_r(timep, result);
}

struct tm *vantorel_gmtime(const time_t *timep, struct tm *result)
{
	if (timep == NULL || result == NULL)
		return NULL;
	return gmtime_s(result, timep) == 0 ? result : NULL;
}

long *vantorel_get_timezone_ref(void)
{
	return &_timezone;
}

/* ------------------------------------------------------------------ output */

void vantorel_util_syslog_line(int priority, const char *line, int len)
{
	syslog(priority, "%.*s", len, line);
}

/* ------------------------------------------------------------- descriptors */

/* The limit is the poller's: a server may ask for any limit up to the
 * size of its select sets, and is refused beyond it. */
namespace {
cuint_t fd_limit = VANTOREL_WIN32_FDLIMIT_DEFAULT;
}

ret_t vantorel_sys_fdlimit_get(cuint_t *limit)
{
	VANTOREL_RETURN_IF_FAIL(limit != NULL, ret_error);
	*limit = fd_limit;
	return ret_ok;
}

ret_t vantorel_sys_fdlimit_set(cuint_t limit)
{
	if (limit == 0 || limit > VANTOREL_WIN32_SOCKETS_MAX)
		return ret_error;
	fd_limit = limit;
	return ret_ok;
}

ret_t vantorel_fd_set_nonblocking(int fd, vantorel_boolean_t enable)
{
	return set_socket_blocking_mode(fd, enable, VANTOREL_UTIL_NONBLOCK_ERROR);
}

ret_t vantorel_fd_set_nodelay(int fd, vantorel_boolean_t enable)
{
	return set_socket_blocking_mode(fd, enable, VANTOREL_UTIL_NDELAY_ERROR);
}

ret_t vantorel_fd_set_closexec(int fd)
{
	/* Handles are created non-inheritable: nothing to do. */
	(void)fd;
	return ret_ok;
}

ret_t vantorel_fd_close(int fd)
{
	if (fd < 0)
		return ret_error;
	if (closesocket((SOCKET)fd) == 0)
		return ret_ok;
	/* Not a socket: a descriptor of the C run time, such as the file that
	 * vantorel_mkstemp opened. */
	if (WSAGetLastError() != WSAENOTSOCK)
		return ret_error;
	return _close(fd) == 0 ? ret_ok : ret_error;
}

ret_t vantorel_fd_set_binary(int fd)
{
	if (fd < 0)
		return ret_error;
	return _setmode(fd, _O_BINARY) == -1 ? ret_error : ret_ok;
}

/* ---------------------------------------------------------- users and hosts */

ret_t vantorel_getpwnam(const char *name, struct passwd *pwbuf, char *buf, size_t buflen)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && pwbuf != NULL && buf != NULL, ret_error);
	/* The platform layer's record is shared: it is copied right away. */
	return vantorel_util_copy_user(getpwnam(name), pwbuf, buf, buflen);
}

ret_t vantorel_getgrnam(const char *name, struct group *grbuf, char *buf, size_t buflen)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && grbuf != NULL && buf != NULL, ret_error);
	/* Windows has no groups to switch to: the layer finds none. */
	return vantorel_util_copy_group(getgrnam(name), grbuf, buf, buflen);
}

/* Windows has no user or group to switch to after start-up. */
ret_t vantorel_user_ids(const char *name, int *uid, int *gid)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && uid != NULL && gid != NULL, ret_error);
	return ret_not_found;
}

ret_t vantorel_user_home(const char *name, vantorel_buffer_t *dir)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && dir != NULL, ret_error);
	return ret_not_found;
}

ret_t vantorel_group_id(const char *name, int *gid)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && gid != NULL, ret_error);
	return ret_not_found;
}

ret_t vantorel_change_identity(int uid, int gid, const char *root_dir)
{
	if (uid < 0 && gid < 0 && root_dir == NULL)
		return ret_ok;
	return ret_no_sys;
}

/* ----------------------------------------------------------- miscellaneous */

ret_t vantorel_get_shell(const char **shell, const char **binary)
{
	VANTOREL_RETURN_IF_FAIL(shell != NULL && binary != NULL, ret_error);
	const char *path = getenv("ComSpec");
	if (path == NULL)
		return ret_error;
	const char *slash     = strrchr(path, '/');
	const char *backslash = strrchr(path, '\\');
	const char *separator = vantorel_max_str((char *)slash, (char *)backslash);
	if (separator == NULL)
		return ret_error;
	*shell  = path;
	*binary = separator + 1;
	return ret_ok;
}
