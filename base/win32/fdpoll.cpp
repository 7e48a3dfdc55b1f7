/* The Windows side of the poller (base/fdpoll_private.h): the one method
 * this system has, the idle wait, and Winsock's select sets, which are
 * arrays of socket handles.
 *
 * Winsock reports a failed non-blocking connect only in the exception
 * set.  Descriptors waiting for writability are therefore watched for
 * exceptions too and reported as writable, so that the owner tries the
 * connection at once and learns its error. */
#include "base/fdpoll_private.h"

#include <cstring>

#include <windows.h>

namespace {

SOCKET as_socket(int fd)
{
	return static_cast<SOCKET>(static_cast<unsigned int>(fd));
}

/* Only the used part of a Winsock set needs copying. */
void copy_set(fd_set *to, const fd_set *from)
{
	to->fd_count = from->fd_count;
	memcpy(to->fd_array, from->fd_array, from->fd_count * sizeof(SOCKET));
}

} // namespace

/* Indexed by vantorel_poll_type_t. */
const vantorel_fdpoll_entry_t vantorel_fdpoll_system_methods[vantorel_poll_UNSET] = {
	/* epoll  */ { nullptr, nullptr },
	/* kqueue */ { nullptr, nullptr },
	/* port   */ { nullptr, nullptr },
	/* poll   */ { nullptr, nullptr },
	/* select */ { nullptr, nullptr },
	/* win32  */ { vantorel_fdpoll_win32_new, vantorel_fdpoll_win32_get_fdlimits },
};

static_assert(vantorel_poll_win32 == 5 && vantorel_poll_UNSET == 6, "the table follows vantorel_poll_type_t");

int
vantorel_fdpoll_idle_wait(int timeout_msecs)
{
	int msecs = (timeout_msecs < 0 || timeout_msecs > 1000) ? 1000 : timeout_msecs;
	Sleep(static_cast<DWORD>(msecs));
	return -1;
}

/* ------------------------------------------------------------ select sets */

bool
vantorel_fdpoll_select_fits(int fd)
{
	return fd >= 0;
}

void
vantorel_fdpoll_select_set(fd_set *set, int fd)
{
	FD_SET(as_socket(fd), set);
}

void
vantorel_fdpoll_select_clear(fd_set *set, int fd)
{
	FD_CLR(as_socket(fd), set);
}

int
vantorel_fdpoll_select_check(const vantorel_fdpoll_select_sets_t *sets, int fd, int rw)
{
	if (!vantorel_fdpoll_select_fits(fd))
		return 0;
	switch (rw) {
	case 0:
		return FD_ISSET(as_socket(fd), &sets->working_rfdset) ? 1 : 0;
	case 1:
		if (FD_ISSET(as_socket(fd), &sets->working_efdset))
			return 1;   /* a failed connect */
		return FD_ISSET(as_socket(fd), &sets->working_wfdset) ? 1 : 0;
	default:
		return 0;
	}
}

int
vantorel_fdpoll_select_wait(vantorel_fdpoll_select_sets_t *sets, int npollfds, int timeout_msecs)
{
	copy_set(&sets->working_rfdset, &sets->master_rfdset);
	copy_set(&sets->working_wfdset, &sets->master_wfdset);
	copy_set(&sets->working_efdset, &sets->master_wfdset);
	vantorel_fdpoll_select_update_maxfd(sets->select_fds, npollfds, &sets->maxfd, &sets->maxfd_recompute);

	if (sets->maxfd < 0)
		return vantorel_fdpoll_idle_wait(timeout_msecs);

	/* Winsock refuses at once to wait on empty sets (descriptors
	 * registered in neither mode): wait as with nothing registered. */
	if (sets->master_rfdset.fd_count == 0 && sets->master_wfdset.fd_count == 0)
		return vantorel_fdpoll_idle_wait(timeout_msecs);

	struct timeval room;
	return select(sets->maxfd + 1, &sets->working_rfdset, &sets->working_wfdset, &sets->working_efdset,
	              vantorel_fdpoll_select_timeout(timeout_msecs, &room));
}

int
vantorel_fdpoll_select_system_fd_limit(void)
{
	return 0;
}
