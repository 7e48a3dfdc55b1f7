/* The select-based polling method, registered as "win32": the method of
 * the Windows build, where it waits with Winsock's select, and available
 * on POSIX systems too, over select(2).
 *
 * Registered descriptors are kept in `select_fds` in no particular order,
 * so removal searches them; the two master sets say which descriptor waits
 * for what, and every wait hands copies of them to the system.
 *
 * Two platform differences matter here, both in the platform's side of
 * the sets (posix/fdpoll.cpp, win32/fdpoll.cpp):
 * - A POSIX fd_set is a bitmap indexed by descriptor number and holds
 *   descriptors 0 to FD_SETSIZE - 1 only; a larger one is refused instead
 *   of being written past the set.  A Winsock fd_set is an array of socket
 *   handles, which FD_SETSIZE (set by base/fdpoll_private.h before Winsock
 *   is included) sizes to the method's capacity.
 * - Winsock reports a failed non-blocking connect only in the exception
 *   set.  There, descriptors waiting for writability are therefore watched
 *   for exceptions too and reported as writable, so that the owner tries
 *   the connection at once and learns its error.  A POSIX exception set
 *   tells of urgent data instead, which is no room to write: it is not
 *   watched. */
#include "base/fdpoll_private.h"

#include <cstdlib>

namespace {

using select_poll_t = vantorel_fdpoll_select_t;

select_poll_t *select_of(vantorel_fdpoll_t *fdp)
{
	return reinterpret_cast<select_poll_t *>(fdp);
}

ret_t win32_add(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	select_poll_t *fds = select_of(fdp);

	if (fdp->npollfds >= fdp->nfiles) {
		VANTOREL_PRINT_AT("win32_add: fdpoll is full !\n");
		return ret_error;
	}
	if (!vantorel_fdpoll_select_fits(fd)) {
		VANTOREL_PRINT_AT("win32_add: fd %d is outside the descriptor sets (0 to %d)\n", fd, FD_SETSIZE - 1);
		return ret_error;
	}

	vantorel_fdpoll_select_sets_add(&fds->sets, fdp->npollfds, fd, rw);
	fdp->npollfds++;
	return ret_ok;
}

ret_t win32_del(vantorel_fdpoll_t *fdp, int fd)
{
	select_poll_t *fds = select_of(fdp);

	int *select_fds = fds->sets.select_fds;
	int  i          = 0;
	while (i < fdp->npollfds && select_fds[i] != fd)
		i++;
	if (i == fdp->npollfds) {
		VANTOREL_PRINT_AT("Couldn't remove fd %d\n", fd);
		return ret_error;
	}

	fdp->npollfds--;
	select_fds[i] = select_fds[fdp->npollfds];
	select_fds[fdp->npollfds] = -1;

	vantorel_fdpoll_select_sets_remove(&fds->sets, fd);
	return ret_ok;
}

int win32_check(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	return vantorel_fdpoll_select_check(&select_of(fdp)->sets, fd, rw);
}

int win32_watch(vantorel_fdpoll_t *fdp, int timeout_msecs)
{
	return vantorel_fdpoll_select_wait(&select_of(fdp)->sets, fdp->npollfds, timeout_msecs);
}

int win32_next_ready(vantorel_fdpoll_t *fdp, int *cursor, int *fd)
{
	return vantorel_fdpoll_select_next_ready(&select_of(fdp)->sets, fdp->npollfds, cursor, fd);
}

ret_t win32_free(vantorel_fdpoll_t *fdp)
{
	return vantorel_fdpoll_select_free(fdp, select_of(fdp)->sets.select_fds);
}

} // namespace

ret_t
vantorel_fdpoll_win32_get_fdlimits(int *system_fd_limit, int *fd_limit)
{
	*system_fd_limit = vantorel_fdpoll_select_system_fd_limit();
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

	if (vantorel_fdpoll_select_sets_init(&n->sets, fd_limit) != ret_ok) {
		free(n);
		return ret_nomem;
	}

	n->poll.free     = win32_free;
	n->poll.add      = win32_add;
	n->poll.del      = win32_del;
	n->poll.reset    = vantorel_fdpoll_reset_nothing;
	n->poll.set_mode = vantorel_fdpoll_del_then_add;
	n->poll.check    = win32_check;
	n->poll.watch    = win32_watch;
	n->poll.next_ready = win32_next_ready;

	*fdp = &n->poll;
	return ret_ok;
}
