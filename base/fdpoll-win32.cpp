/* The select-based polling method, registered as "win32": the method of
 * the Windows build, where it waits with Winsock's select, and available
 * on POSIX systems too, over select(2).
 *
 * Registered descriptors are kept in `select_fds` in no particular order,
 * so removal searches them; the two master sets say which descriptor waits
 * for what, and every wait hands copies of them to the system.
 *
 * Two platform differences matter here:
 * - A POSIX fd_set is a bitmap indexed by descriptor number and holds
 *   descriptors 0 to FD_SETSIZE - 1 only; a larger one is refused instead
 *   of being written past the set.  A Winsock fd_set is an array of socket
 *   handles, which FD_SETSIZE (set below before Winsock is included) sizes
 *   to the method's capacity.
 * - Winsock reports a failed non-blocking connect only in the exception
 *   set.  There, descriptors waiting for writability are therefore watched
 *   for exceptions too and reported as writable, so that the owner tries
 *   the connection at once and learns its error.  A POSIX exception set
 *   tells of urgent data instead, which is no room to write: it is not
 *   watched. */
#ifdef _WIN32
# define FD_SETSIZE 1024   /* the method's capacity; Winsock's default is 64 */
# include <winsock2.h>
#endif

#include "base/fdpoll_private.h"

#include <cstdlib>
#include <cstring>

static_assert(FD_SETSIZE >= VANTOREL_FDPOLL_SELECT_CAPACITY);

namespace {

using select_poll_t = vantorel_fdpoll_select_t;

select_poll_t *select_of(vantorel_fdpoll_t *fdp)
{
	return reinterpret_cast<select_poll_t *>(fdp);
}

#ifdef _WIN32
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

bool fits_set(int fd)
{
	return fd >= 0;
}
#else
int as_socket(int fd)
{
	return fd;
}

void copy_set(fd_set *to, const fd_set *from)
{
	*to = *from;
}

bool fits_set(int fd)
{
	return fd >= 0 && fd < FD_SETSIZE;
}
#endif

ret_t win32_add(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	select_poll_t *fds = select_of(fdp);

	if (fdp->npollfds >= fdp->nfiles) {
		fprintf(stderr, "%s:%d: %s", VANTOREL_SOURCE_NAME, __LINE__, "win32_add: fdpoll is full !\n");
		return ret_error;
	}
	if (!fits_set(fd)) {
		fprintf(stderr, "%s:%d: win32_add: fd %d is outside the descriptor sets (0 to %d)\n",
		        VANTOREL_SOURCE_NAME, __LINE__, fd, FD_SETSIZE - 1);
		return ret_error;
	}

	fds->select_fds[fdp->npollfds] = fd;
	switch (rw) {
	case 0:
		FD_SET(as_socket(fd), &fds->master_rfdset);
		break;
	case 1:
		FD_SET(as_socket(fd), &fds->master_wfdset);
		break;
	default:
		break;   /* registered, never reported */
	}

	if (fd > fds->maxfd)
		fds->maxfd = fd;
	fdp->npollfds++;
	return ret_ok;
}

ret_t win32_del(vantorel_fdpoll_t *fdp, int fd)
{
	select_poll_t *fds = select_of(fdp);

	int i = 0;
	while (i < fdp->npollfds && fds->select_fds[i] != fd)
		i++;
	if (i == fdp->npollfds) {
		fprintf(stderr, "%s:%d: Couldn't remove fd %d\n", VANTOREL_SOURCE_NAME, __LINE__, fd);
		return ret_error;
	}

	fdp->npollfds--;
	fds->select_fds[i] = fds->select_fds[fdp->npollfds];
	fds->select_fds[fdp->npollfds] = -1;

	FD_CLR(as_socket(fd), &fds->master_rfdset);
	FD_CLR(as_socket(fd), &fds->master_wfdset);

	if (fd >= fds->maxfd)
		fds->maxfd_recompute = 1;
	return ret_ok;
}

int win32_check(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	select_poll_t *fds = select_of(fdp);

	if (!fits_set(fd))
		return 0;
	switch (rw) {
	case 0:
		return FD_ISSET(as_socket(fd), &fds->working_rfdset) ? 1 : 0;
	case 1:
#ifdef _WIN32
		if (FD_ISSET(as_socket(fd), &fds->working_efdset))
			return 1;   /* a failed connect */
#endif
		return FD_ISSET(as_socket(fd), &fds->working_wfdset) ? 1 : 0;
	default:
		return 0;
	}
}

int win32_watch(vantorel_fdpoll_t *fdp, int timeout_msecs)
{
	select_poll_t *fds = select_of(fdp);

	copy_set(&fds->working_rfdset, &fds->master_rfdset);
	copy_set(&fds->working_wfdset, &fds->master_wfdset);
#ifdef _WIN32
	copy_set(&fds->working_efdset, &fds->master_wfdset);
#endif
	vantorel_fdpoll_select_update_maxfd(fds->select_fds, fdp->npollfds, &fds->maxfd, &fds->maxfd_recompute);

	if (fds->maxfd < 0)
		return vantorel_fdpoll_idle_wait(timeout_msecs);

	fd_set *exceptions = NULL;
#ifdef _WIN32
	/* Winsock refuses at once to wait on empty sets (descriptors
	 * registered in neither mode): wait as with nothing registered. */
	if (fds->master_rfdset.fd_count == 0 && fds->master_wfdset.fd_count == 0)
		return vantorel_fdpoll_idle_wait(timeout_msecs);
	exceptions = &fds->working_efdset;
#endif

	struct timeval room;
	return select(fds->maxfd + 1, &fds->working_rfdset, &fds->working_wfdset, exceptions,
	              vantorel_fdpoll_select_timeout(timeout_msecs, &room));
}

ret_t win32_free(vantorel_fdpoll_t *fdp)
{
	return vantorel_fdpoll_select_free(fdp, select_of(fdp)->select_fds);
}

} // namespace

ret_t
vantorel_fdpoll_win32_get_fdlimits(int *system_fd_limit, int *fd_limit)
{
#ifdef _WIN32
	*system_fd_limit = 0;
#else
	/* Descriptor numbers index the sets: a process that may open more
	 * descriptors than that has some this method cannot watch. */
	*system_fd_limit = FD_SETSIZE;
#endif
	*fd_limit = VANTOREL_FDPOLL_SELECT_CAPACITY;
	return ret_ok;
}

ret_t
vantorel_fdpoll_win32_new(vantorel_fdpoll_t **fdp, int system_fd_limit, int fd_limit)
{
	select_poll_t *n = static_cast<select_poll_t *>(calloc(1, sizeof(select_poll_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	if (fd_limit > VANTOREL_FDPOLL_SELECT_CAPACITY) {
		free(n);
		return ret_error;
	}

	vantorel_fdpoll_base_init(&n->poll, vantorel_poll_win32, system_fd_limit, fd_limit);

	FD_ZERO(&n->master_rfdset);
	FD_ZERO(&n->master_wfdset);
	FD_ZERO(&n->working_rfdset);
	FD_ZERO(&n->working_wfdset);
	FD_ZERO(&n->working_efdset);

	n->select_fds = vantorel_fdpoll_select_fds_new(fd_limit);
	if (n->select_fds == NULL) {
		free(n);
		return ret_nomem;
	}

	n->maxfd           = -1;
	n->maxfd_recompute = 0;

	n->poll.free     = win32_free;
	n->poll.add      = win32_add;
	n->poll.del      = win32_del;
	n->poll.reset    = vantorel_fdpoll_reset_nothing;
	n->poll.set_mode = vantorel_fdpoll_del_then_add;
	n->poll.check    = win32_check;
	n->poll.watch    = win32_watch;

	*fdp = &n->poll;
	return ret_ok;
}
