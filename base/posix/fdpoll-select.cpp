/* The POSIX select method ("select").
 *
 * Like the select-based "win32" method it keeps two master sets and hands
 * copies of them to select(2), but since POSIX descriptor numbers are
 * small it also records each descriptor's position in `select_fds`, so
 * that removal takes constant time.  select(2) sets are bitmaps indexed by
 * descriptor number: a descriptor of FD_SETSIZE or more cannot be watched
 * and is refused. */
#include "base/fdpoll_private.h"

#include <cstdlib>

namespace {

using posix_select_t = vantorel_fdpoll_posix_select_t;

posix_select_t *select_of(vantorel_fdpoll_t *fdp)
{
	return reinterpret_cast<posix_select_t *>(fdp);
}

ret_t select_add(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	posix_select_t *fds = select_of(fdp);

	if (fdp->npollfds >= fdp->nfiles) {
		VANTOREL_PRINT_AT("select_add: fdpoll is full !\n");
		return ret_error;
	}
	if (!vantorel_fdpoll_select_fits(fd)) {
		VANTOREL_PRINT_AT("select_add: fd %d is outside the descriptor sets (0 to %d)\n", fd, FD_SETSIZE - 1);
		return ret_error;
	}
	if (fds->select_fdidx[fd] != -1) {
		VANTOREL_PRINT_AT("select_add: fd %d is already registered\n", fd);
		return ret_error;
	}

	vantorel_fdpoll_select_sets_add(&fds->sets, fdp->npollfds, fd, rw);
	fds->select_fdidx[fd] = fdp->npollfds;
	fdp->npollfds++;
	return ret_ok;
}

ret_t select_del(vantorel_fdpoll_t *fdp, int fd)
{
	posix_select_t *fds = select_of(fdp);

	if (!vantorel_fdpoll_select_fits(fd) || fds->select_fdidx[fd] == -1) {
		VANTOREL_PRINT_AT("Couldn't remove fd %d\n", fd);
		return ret_error;
	}

	int *select_fds = fds->sets.select_fds;
	int  position   = fds->select_fdidx[fd];
	int  last       = --fdp->npollfds;
	int  moved      = select_fds[last];

	select_fds[position] = moved;
	fds->select_fdidx[moved] = position;
	select_fds[last] = -1;
	fds->select_fdidx[fd] = -1;

	vantorel_fdpoll_select_sets_remove(&fds->sets, fd);
	return ret_ok;
}

int select_check(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	return vantorel_fdpoll_select_check(&select_of(fdp)->sets, fd, rw);
}

int select_watch(vantorel_fdpoll_t *fdp, int timeout_msecs)
{
	return vantorel_fdpoll_select_wait(&select_of(fdp)->sets, fdp->npollfds, timeout_msecs);
}

int select_next_ready(vantorel_fdpoll_t *fdp, int *cursor, int *fd)
{
	return vantorel_fdpoll_select_next_ready(&select_of(fdp)->sets, fdp->npollfds, cursor, fd);
}

ret_t select_free(vantorel_fdpoll_t *fdp)
{
	return vantorel_fdpoll_select_free(fdp, select_of(fdp)->sets.select_fds);
}

} // namespace

ret_t
vantorel_fdpoll_select_get_fdlimits(int *system_fd_limit, int *fd_limit)
{
	/* Descriptor numbers index the sets. */
	*system_fd_limit = FD_SETSIZE;
	*fd_limit = FD_SETSIZE;
	return ret_ok;
}

ret_t
vantorel_fdpoll_select_new(vantorel_fdpoll_t **fdp, int system_fd_limit, int fd_limit)
{
	if (fd_limit > FD_SETSIZE)
		return ret_error;

	posix_select_t *n = static_cast<posix_select_t *>(calloc(1, sizeof(posix_select_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_fdpoll_base_init(&n->poll, vantorel_poll_select, system_fd_limit, fd_limit);

	if (vantorel_fdpoll_select_sets_init(&n->sets, fd_limit) != ret_ok) {
		free(n);
		return ret_nomem;
	}
	for (int &position : n->select_fdidx)
		position = -1;

	n->poll.free     = select_free;
	n->poll.add      = select_add;
	n->poll.del      = select_del;
	n->poll.reset    = vantorel_fdpoll_reset_nothing;
	n->poll.set_mode = vantorel_fdpoll_del_then_add;
	n->poll.check    = select_check;
	n->poll.watch    = select_watch;
	n->poll.next_ready = select_next_ready;

	*fdp = &n->poll;
	return ret_ok;
}
