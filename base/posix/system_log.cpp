/* The POSIX side of opening the system log (base/system_log.h).
 *
 * Whether the log can be reached is checked the way the C library's
 * syslog reaches it: by connecting to the log socket. */

#include "base/system_log.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "base/util.h"

#ifndef _PATH_LOG
# define _PATH_LOG "/dev/log"
#endif

namespace {

unsigned int open_count = 0;

/* openlog keeps the pointer it is given: the ident lives here. */
char ident_copy[64];

/* 0 when something accepts messages on the log socket, else the error. */
int log_socket_error()
{
	struct sockaddr_un address;
	memset(&address, 0, sizeof(address));
	address.sun_family = AF_UNIX;
	strncpy(address.sun_path, _PATH_LOG, sizeof(address.sun_path) - 1);

	int error = 0;
	for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
		int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return errno;
		int r = connect(fd, (struct sockaddr *)&address, sizeof(address));
		error = r == 0 ? 0 : errno;
		close(fd);
		if (error != EPROTOTYPE)
			break;
	}
	return error;
}

} // namespace

ret_t vantorel_system_log_open(const char *ident)
{
	VANTOREL_RETURN_IF_FAIL(ident != NULL, ret_error);

	int error = log_socket_error();
	if (error != 0) {
		vantorel_print_errno(error, "Couldn't open the system log (%s): ${errno}\n", _PATH_LOG);
		return ret_error;
	}
	if (open_count++ == 0) {
		strncpy(ident_copy, ident, sizeof(ident_copy) - 1);
		ident_copy[sizeof(ident_copy) - 1] = '\0';
		openlog(ident_copy, LOG_PID | LOG_NDELAY, LOG_DAEMON);
	}
	return ret_ok;
}

ret_t vantorel_system_log_close(void)
{
	if (open_count == 0)
		return ret_ok;
	if (--open_count == 0)
		closelog();
	return ret_ok;
}

