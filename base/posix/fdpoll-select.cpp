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

bool fits_set(int fd)
{
	return fd >= 0 && fd < FD_SETSIZE;
}

ret_t select_add(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	posix_select_t *fds = select_of(fdp);

	if (fdp->npollfds >= fdp->nfiles) {
		fprintf(stderr, "%s:%d: %s", VANTOREL_SOURCE_NAME, __LINE__, "select_add: fdpoll is full !\n");
		return ret_error;
	}
	if (!fits_set(fd)) {
		fprintf(stderr, "%s:%d: select_add: fd %d is outside the descriptor sets (0 to %d)\n",
		        VANTOREL_SOURCE_NAME, __LINE__, fd, FD_SETSIZE - 1);
		return ret_error;
	}
	if (fds->select_fdidx[fd] != -1) {
		fprintf(stderr, "%s:%d: select_add: fd %d is already registered\n", VANTOREL_SOURCE_NAME, __LINE__, fd);
		return ret_error;
	}

	fds->select_fds[fdp->npollfds] = fd;
	fds->select_fdidx[fd] = fdp->npollfds;
	if (rw == 0)
		FD_SET(fd, &fds->master_rfdset);
	else if (rw == 1)
		FD_SET(fd, &fds->master_wfdset);

	if (fd > fds->maxfd)
		fds->maxfd = fd;
	fdp->npollfds++;
	return ret_ok;
}

ret_t select_del(vantorel_fdpoll_t *fdp, int fd)
{
	posix_select_t *fds = select_of(fdp);

	if (!fits_set(fd) || fds->select_fdidx[fd] == -1) {
		fprintf(stderr, "%s:%d: Couldn't remove fd %d\n", VANTOREL_SOURCE_NAME, __LINE__, fd);
		return ret_error;
	}

	int position = fds->select_fdidx[fd];
	int last = --fdp->npollfds;
	int moved = fds->select_fds[last];

	fds->select_fds[position] = moved;
	fds->select_fdidx[moved] = position;
	fds->select_fds[last] = -1;
	fds->select_fdidx[fd] = -1;

	FD_CLR(fd, &fds->master_rfdset);
	FD_CLR(fd, &fds->master_wfdset);

	if (fd >= fds->maxfd)
		fds->maxfd_recompute = 1;
	return ret_ok;
}

int select_check(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	posix_select_t *fds = select_of(fdp);

	if (!fits_set(fd))
		return 0;
	if (rw == 0)
		return FD_ISSET(fd, &fds->working_rfdset) ? 1 : 0;
	if (rw == 1)
		return FD_ISSET(fd, &fds->working_wfdset) ? 1 : 0;
	return 0;
}

int select_watch(vantorel_fdpoll_t *fdp, int timeout_msecs)
{
	posix_select_t *fds = select_of(fdp);

	fds->working_rfdset = fds->master_rfdset;
	fds->working_wfdset = fds->master_wfdset;
	vantorel_fdpoll_select_update_maxfd(fds->select_fds, fdp->npollfds, &fds->maxfd, &fds->maxfd_recompute);

	if (fds->maxfd < 0)
		return vantorel_fdpoll_idle_wait(timeout_msecs);

	struct timeval room;
	return select(fds->maxfd + 1, &fds->working_rfdset, &fds->working_wfdset, NULL,
	              vantorel_fdpoll_select_timeout(timeout_msecs, &room));
}

ret_t select_free(vantorel_fdpoll_t *fdp)
{
	return vantorel_fdpoll_select_free(fdp, select_of(fdp)->select_fds);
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

	FD_ZERO(&n->master_rfdset);
	FD_ZERO(&n->master_wfdset);
	FD_ZERO(&n->working_rfdset);
	FD_ZERO(&n->working_wfdset);

	n->select_fds = vantorel_fdpoll_select_fds_new(fd_limit);
	if (n->select_fds == NULL) {
		free(n);
		return ret_nomem;
	}
	for (int &position : n->select_fdidx)
		position = -1;

	n->maxfd           = -1;
	n->maxfd_recompute = 0;

	n->poll.free     = select_free;
	n->poll.add      = select_add;
	n->poll.del      = select_del;
	n->poll.reset    = vantorel_fdpoll_reset_nothing;
	n->poll.set_mode = vantorel_fdpoll_del_then_add;
	n->poll.check    = select_check;
	n->poll.watch    = select_watch;

	*fdp = &n->poll;
	return ret_ok;
}

