/* The POSIX side of the poller (base/fdpoll_private.h): the methods this
 * system has, the idle wait, descriptor checks, and select(2) sets, which
 * are bitmaps indexed by descriptor number.
 *
 * A POSIX exception set tells of urgent data, which is no room to write:
 * it is not watched. */
#include "base/fdpoll_private.h"

#include <cerrno>

#include <fcntl.h>
#include <time.h>

#ifdef __linux__
# define EPOLL_ENTRY { vantorel_fdpoll_epoll_new, vantorel_fdpoll_epoll_get_fdlimits }
#else
# define EPOLL_ENTRY { nullptr, nullptr }
#endif

/* Indexed by vantorel_poll_type_t. */
const vantorel_fdpoll_entry_t vantorel_fdpoll_system_methods[vantorel_poll_UNSET] = {
	/* epoll  */ EPOLL_ENTRY,
	/* kqueue */ { nullptr, nullptr },
	/* port   */ { nullptr, nullptr },
	/* poll   */ { vantorel_fdpoll_poll_new, vantorel_fdpoll_poll_get_fdlimits },
	/* select */ { vantorel_fdpoll_select_new, vantorel_fdpoll_select_get_fdlimits },
	/* win32  */ { vantorel_fdpoll_win32_new, vantorel_fdpoll_win32_get_fdlimits },
};

static_assert(vantorel_poll_epoll == 0 && vantorel_poll_kqueue == 1 && vantorel_poll_port == 2 &&
              vantorel_poll_poll == 3 && vantorel_poll_select == 4 && vantorel_poll_win32 == 5 &&
              vantorel_poll_UNSET == 6, "the table follows vantorel_poll_type_t");

int
vantorel_fdpoll_idle_wait(int timeout_msecs)
{
	int msecs = (timeout_msecs < 0 || timeout_msecs > 1000) ? 1000 : timeout_msecs;

	struct timespec left;
	left.tv_sec = msecs / 1000;
	left.tv_nsec = static_cast<long>(msecs % 1000) * 1000000L;
	while (nanosleep(&left, &left) != 0 && errno == EINTR)
		;
	return -1;
}

bool
vantorel_fdpoll_is_open(int fd)
{
	return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

/* ------------------------------------------------------------ select sets */

bool
vantorel_fdpoll_select_fits(int fd)
{
	return fd >= 0 && fd < FD_SETSIZE;
}

void
vantorel_fdpoll_select_set(fd_set *set, int fd)
{
	FD_SET(fd, set);
}

void
vantorel_fdpoll_select_clear(fd_set *set, int fd)
{
	FD_CLR(fd, set);
}

int
vantorel_fdpoll_select_check(const vantorel_fdpoll_select_sets_t *sets, int fd, int rw)
{
	if (!vantorel_fdpoll_select_fits(fd))
		return 0;
	switch (rw) {
	case 0:
		return FD_ISSET(fd, &sets->working_rfdset) ? 1 : 0;
	case 1:
		return FD_ISSET(fd, &sets->working_wfdset) ? 1 : 0;
	default:
		return 0;
	}
}

int
vantorel_fdpoll_select_wait(vantorel_fdpoll_select_sets_t *sets, int npollfds, int timeout_msecs)
{
	sets->working_rfdset = sets->master_rfdset;
	sets->working_wfdset = sets->master_wfdset;
	vantorel_fdpoll_select_update_maxfd(sets->select_fds, npollfds, &sets->maxfd, &sets->maxfd_recompute);

	if (sets->maxfd < 0)
		return vantorel_fdpoll_idle_wait(timeout_msecs);

	struct timeval room;
	return select(sets->maxfd + 1, &sets->working_rfdset, &sets->working_wfdset, NULL,
	              vantorel_fdpoll_select_timeout(timeout_msecs, &room));
}

int
vantorel_fdpoll_select_system_fd_limit(void)
{
	return FD_SETSIZE;
}
