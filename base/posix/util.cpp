/* The POSIX side of the utilities (base/util_private.h): descriptor flags
 * and limits through fcntl and setrlimit, time conversion, the re-entrant
 * user and group look-ups, host names through the resolver, temporary
 * files, directories and the system log as the system offers them. */
#include "base/util_private.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Wraps the system calls behind paths, time, descriptors, accounts and the change of identity,
// turning most failures into ret_t codes. Descriptor status flags go through one read-change-write
// helper, which keeps the other flags as they were. User and group look-ups run over a growing
// heap area and are copied into the caller's buffer before that area is freed; the id and home
// functions build on them. Account names have to be resolved before a change of root directory
// hides the account files.
ret_t set_status_flag(int fd, int flag, vantorel_boolean_t enable, const char *format)
{
	int flags = fcntl(fd, F_GETFL, 0);
	if (flags >= 0)
		flags = fcntl(fd, F_SETFL, enable ? (flags | flag) : (flags & ~flag));
	// Catches a failure of either fcntl, since flags then holds the result of the last call made.
	if (flags < 0) {
		VANTOREL_PRINT_ERRNO_AT(errno, format, fd);
		return ret_error;
	}
	return ret_ok;
}

/* Runs a *_r look-up with a scratch area that grows while it is too small.
 * Answers the heap scratch area (to be released) or null. */
template <typename Lookup>
char *lookup_with_scratch(Lookup lookup)
{
	size_t size = 1024;
	for (;;) {
		char *scratch = (char *)malloc(size);
		if (scratch == NULL)
			return NULL;
		int error = lookup(scratch, size);
		if (error == 0)
			return scratch;
		free(scratch);
		// Only ERANGE means the area was too small. Sizes double from 1024 bytes up to 1 MiB,
		// which is tried once before giving up. An unknown name is no error here: the look-up
		// answers 0 and leaves its result pointer null.
		if (error != ERANGE || size >= (1u << 20))
			return NULL;
		size *= 2;
	}
}

} // namespace

/* ------------------------------------------------------------ request paths */

const bool vantorel_util_file_names_ignore_case = false;


ret_t vantorel_util_absolute_path(vantorel_buffer_t *path, cuint_t *root)
{
	*root = 0;
	if (path->len == 0 || path->buf[0] != '/') {
		char cwd[512];
		if (getcwd(cwd, sizeof(cwd)) == NULL)
			return ret_error;
		// The slash goes in before the folder, as each prepend lands in front: "logs/a" becomes
		// "/logs/a", then "/srv/logs/a" when the working directory is "/srv".
		if (vantorel_buffer_prepend(path, "/", 1) != ret_ok ||
		    vantorel_buffer_prepend(path, cwd, strlen(cwd)) != ret_ok)
			return ret_nomem;
	}
	return ret_ok;
}

/* ---------------------------------------------------------- files and dirs */

cuint_t vantorel_util_first_directory_end(const vantorel_buffer_t *)
{
	return 1;
}

int vantorel_util_mkdir(const char *path)
{
	// The process umask cuts this mode down: 022 leaves 0755.
	return mkdir(path, 0777);
}

int vantorel_util_mkstemp(vantorel_buffer_t *buffer)
{
	// The name must end in six X characters and a null byte; mkstemp overwrites the X characters
	// in place, so the buffer's length stays right.
	return mkstemp(buffer->buf);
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
	return gmtime_r(timep, result);
}

long *vantorel_get_timezone_ref(void)
{
	// This is the C library's own variable, in seconds west of UTC. It is filled by tzset, and the
	// caller must not free it.
	return &timezone;
}

/* ------------------------------------------------------------------ output */

void vantorel_util_syslog_line(int priority, const char *line, int len)
{
	// The line is passed as an argument, not as the format, so a percent sign in it is printed as
	// it stands. The length bounds the read, so no null terminator is needed.
	syslog(priority, "%.*s", len, line);
}

/* ------------------------------------------------------------- descriptors */

ret_t vantorel_sys_fdlimit_get(cuint_t *limit)
{
	VANTOREL_RETURN_IF_FAIL(limit != NULL, ret_error);
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return ret_error;
	*limit = (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > UINT32_MAX) ? UINT32_MAX : (cuint_t)rl.rlim_cur;
	return ret_ok;
}

ret_t vantorel_sys_fdlimit_set(cuint_t limit)
{
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return ret_error;
	rl.rlim_cur = limit;
	// The hard limit is only ever raised, which takes privileges. With a hard limit of 4096,
	// asking for 2048 leaves it alone, while asking for 8192 raises both.
	if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < limit)
		rl.rlim_max = limit;
	return setrlimit(RLIMIT_NOFILE, &rl) == 0 ? ret_ok : ret_error;
}

ret_t vantorel_fd_set_nonblocking(int fd, vantorel_boolean_t enable)
{
	return set_status_flag(fd, O_NONBLOCK, enable, VANTOREL_UTIL_NONBLOCK_ERROR);
}

ret_t vantorel_fd_set_nodelay(int fd, vantorel_boolean_t enable)
{
	// On Linux O_NDELAY is the same bit as O_NONBLOCK, so this and vantorel_fd_set_nonblocking
	// undo each other there.
	return set_status_flag(fd, O_NDELAY, enable, VANTOREL_UTIL_NDELAY_ERROR);
}

ret_t vantorel_fd_set_closexec(int fd)
{
	// Close-on-exec belongs to the descriptor, not to the open file, so it needs F_GETFD and
	// F_SETFD and cannot go through set_status_flag.
	int flags = fcntl(fd, F_GETFD, 0);
	if (flags >= 0)
		flags = fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
	if (flags < 0) {
		VANTOREL_PRINT_ERRNO_AT(errno, "ERROR: Setting FD_CLOEXEC to fd %d: ${errno}\n\n", fd);
		return ret_error;
	}
	return ret_ok;
}

ret_t vantorel_fd_close(int fd)
{
	if (fd < 0)
		return ret_error;
	return close(fd) == 0 ? ret_ok : ret_error;
}

ret_t vantorel_fd_set_binary(int fd)
{
	// POSIX has no text mode to leave, so only a negative descriptor is refused.
	return fd < 0 ? ret_error : ret_ok;
}

/* ---------------------------------------------------------- users and hosts */

ret_t vantorel_getpwnam(const char *name, struct passwd *pwbuf, char *buf, size_t buflen)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && pwbuf != NULL && buf != NULL, ret_error);
	struct passwd  record;
	struct passwd *found   = NULL;
	char          *scratch = lookup_with_scratch([&](char *area, size_t size) {
		return getpwnam_r(name, &record, area, size, &found);
	});
	// The strings of the found record lie in the scratch area, so the copy has to come before the
	// free. After a failed look-up found is null, and so may scratch be, which free accepts.
	ret_t ret = vantorel_util_copy_user(found, pwbuf, buf, buflen);
	free(scratch);
	return ret;
}

ret_t vantorel_getgrnam(const char *name, struct group *grbuf, char *buf, size_t buflen)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && grbuf != NULL && buf != NULL, ret_error);
	struct group  record;
	struct group *found   = NULL;
	char         *scratch = lookup_with_scratch([&](char *area, size_t size) {
		return getgrnam_r(name, &record, area, size, &found);
	});
	ret_t ret = vantorel_util_copy_group(found, grbuf, buf, buflen);
	free(scratch);
	return ret;
}

ret_t vantorel_user_ids(const char *name, int *uid, int *gid)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && uid != NULL && gid != NULL, ret_error);
	struct passwd pwd;
	char          scratch[1024];
	// An account without a home directory counts as not found, even though only its ids are
	// wanted.
	if (vantorel_getpwnam(name, &pwd, scratch, sizeof(scratch)) != ret_ok ||
	    pwd.pw_dir == NULL || pwd.pw_dir[0] == '\0')
		return ret_not_found;
	*uid = int(pwd.pw_uid);
	*gid = int(pwd.pw_gid);
	return ret_ok;
}

ret_t vantorel_user_home(const char *name, vantorel_buffer_t *dir)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && dir != NULL, ret_error);
	struct passwd pwd;
	char          scratch[1024];
	if (vantorel_getpwnam(name, &pwd, scratch, sizeof(scratch)) != ret_ok ||
	    pwd.pw_dir == NULL || pwd.pw_dir[0] == '\0')
		return ret_not_found;
	return vantorel_buffer_add(dir, pwd.pw_dir, strlen(pwd.pw_dir));
}

ret_t vantorel_group_id(const char *name, int *gid)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && gid != NULL, ret_error);
	struct group grp;
	char         scratch[1024];
	// Each failed look-up is reported as not found, whatever its cause.
	if (vantorel_getgrnam(name, &grp, scratch, sizeof(scratch)) != ret_ok)
		return ret_not_found;
	*gid = int(grp.gr_gid);
	return ret_ok;
}

// A negative id or a null root_dir skips its step. Nothing is rolled back: if a later step fails,
// the earlier ones stay in force.
ret_t vantorel_change_identity(int uid, int gid, const char *root_dir)
{
	/* The group goes first: once the user has changed, the process may no
	 * longer change its groups.  Supplementary groups (root's among them)
	 * are dropped with it. */
	if (gid >= 0) {
		if (setgroups(0, NULL) != 0) {
			vantorel_print_errno(errno, "ERROR: Could not clear the supplementary groups: ${errno}\n");
			return ret_error;
		}
		if (setgid(gid_t(gid)) != 0) {
			vantorel_print_errno(errno, "ERROR: Could not change to group %d: ${errno}\n", gid);
			return ret_error;
		}
	}

	/* Changing the root directory needs the privileges the user change
	 * gives up. */
	if (root_dir != NULL) {
		if (chroot(root_dir) != 0) {
			vantorel_print_errno(errno, "ERROR: Could not change the root directory to '%s': ${errno}\n", root_dir);
			return ret_error;
		}
		// chroot does not move the working directory; without this step relative paths would still
		// start outside the new root.
		if (chdir("/") != 0) {
			vantorel_print_errno(errno, "ERROR: Could not enter the new root directory '%s': ${errno}\n", root_dir);
			return ret_error;
		}
	}

	if (uid >= 0) {
		if (setuid(uid_t(uid)) != 0) {
			vantorel_print_errno(errno, "ERROR: Could not change to user %d: ${errno}\n", uid);
			return ret_error;
		}
		/* A process that could become root again has not given root up. */
		if (uid != 0 && (setuid(0) == 0 || geteuid() == 0)) {
			// No errno text is printed, because getting here means that a call succeeded or an id
			// was still 0.
			fprintf(stderr, "ERROR: The server can still become root after changing to user %d\n", uid);
			return ret_error;
		}
	}
	return ret_ok;
}

/* ----------------------------------------------------------- miscellaneous */

ret_t vantorel_get_shell(const char **shell, const char **binary)
{
	// Both answers are string constants, so the caller must not free or change them.
	VANTOREL_RETURN_IF_FAIL(shell != NULL && binary != NULL, ret_error);
	/* The interpreter that system() and popen() use. */
	*shell  = "/bin/sh";
	*binary = "sh";
	return ret_ok;
}
