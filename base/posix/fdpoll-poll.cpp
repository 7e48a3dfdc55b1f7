/* The poll(2) method ("poll"), for POSIX systems.
 *
 * The registered descriptors are the first `npollfds` entries of the array
 * handed to poll(2); `fdidx` maps a descriptor to its entry, so that
 * removal, mode changes and checks take constant time.  Removal moves the
 * last entry into the hole, results (`revents`) and all, so the answers of
 * the last wait survive registrations made after it.
 *
 * poll(2) reports errors and hang-ups whatever was asked for.  A
 * descriptor registered in neither mode must never be reported, so its
 * entry holds the descriptor's one's complement, a negative number that
 * poll(2) skips. */
#include "base/fdpoll_private.h"

#include <cstdlib>

#include <poll.h>

namespace {

using poll_poll_t = vantorel_fdpoll_poll_t;

poll_poll_t *poll_of(vantorel_fdpoll_t *fdp)
{
	return reinterpret_cast<poll_poll_t *>(fdp);
}

/* The descriptor of an entry, whether it is watched or parked. */
int entry_fd(const struct pollfd &entry)
{
	return entry.fd >= 0 ? entry.fd : ~entry.fd;
}

int position_of(poll_poll_t *fds, int fd)
{
	if (fd < 0 || fd >= fds->fdidx_size)
		return -1;
	return fds->fdidx[fd];
}

ret_t poll_add(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	poll_poll_t *fds = poll_of(fdp);

	if (fdp->npollfds >= fdp->nfiles) {
		VANTOREL_PRINT_AT("poll_add: fdpoll is full !\n");
		return ret_error;
	}
	if (!vantorel_fdpoll_is_open(fd)) {
		VANTOREL_PRINT_AT("poll_add: invalid fd %d\n", fd);
		return ret_error;
	}
	if (position_of(fds, fd) != -1) {
		VANTOREL_PRINT_AT("poll_add: fd %d is already registered\n", fd);
		return ret_error;
	}

	const int absent = -1;
	ret_t ret = vantorel_fdpoll_grow_index(reinterpret_cast<void **>(&fds->fdidx), &fds->fdidx_size,
	                                       sizeof(int), fd, &absent);
	if (ret != ret_ok) {
		VANTOREL_PRINT_PRECONDITION("fdidx != NULL");
		return ret_nomem;
	}

	struct pollfd &entry = fds->pollfds[fdp->npollfds];
	switch (rw) {
	case 0:
		entry.fd = fd;
		entry.events = POLLIN;
		break;
	case 1:
		entry.fd = fd;
		entry.events = POLLOUT;
		break;
	default:
		entry.fd = ~fd;
		entry.events = 0;
		break;
	}
	entry.revents = 0;

	fds->fdidx[fd] = fdp->npollfds;
	fdp->npollfds++;
	return ret_ok;
}

ret_t poll_del(vantorel_fdpoll_t *fdp, int fd)
{
	poll_poll_t *fds = poll_of(fdp);

	int position = position_of(fds, fd);
	if (position == -1) {
		VANTOREL_PRINT_AT("Couldn't remove fd %d\n", fd);
		return ret_error;
	}

	int last = --fdp->npollfds;
	fds->pollfds[position] = fds->pollfds[last];
	fds->fdidx[entry_fd(fds->pollfds[position])] = position;
	fds->fdidx[fd] = -1;
	return ret_ok;
}

int poll_check(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	poll_poll_t *fds = poll_of(fdp);

	int position = position_of(fds, fd);
	if (position == -1)
		return 0;

	/* An error or a hang-up is readiness: the next read or write
	 * returns at once and tells what happened. */
	const struct pollfd &entry = fds->pollfds[position];
	const short failed = POLLERR | POLLHUP | POLLNVAL;
	if (rw == 0 && (entry.events & POLLIN))
		return (entry.revents & (POLLIN | failed)) ? 1 : 0;
	if (rw == 1 && (entry.events & POLLOUT))
		return (entry.revents & (POLLOUT | failed)) ? 1 : 0;
	return 0;
}

int poll_watch(vantorel_fdpoll_t *fdp, int timeout_msecs)
{
	poll_poll_t *fds = poll_of(fdp);

	if (fdp->npollfds == 0)
		return vantorel_fdpoll_idle_wait(timeout_msecs);

	return poll(fds->pollfds, static_cast<nfds_t>(fdp->npollfds), timeout_msecs < 0 ? -1 : timeout_msecs);
}

int poll_next_ready(vantorel_fdpoll_t *fdp, int *cursor, int *fd)
{
	poll_poll_t *fds = poll_of(fdp);

	while (*cursor < fdp->npollfds) {
		const struct pollfd &entry = fds->pollfds[(*cursor)++];
		int candidate = entry_fd(entry);
		if (poll_check(fdp, candidate, 0) || poll_check(fdp, candidate, 1)) {
			*fd = candidate;
			return 1;
		}
	}
	return 0;
}

ret_t poll_free(vantorel_fdpoll_t *fdp)
{
	poll_poll_t *fds = poll_of(fdp);

	free(fds->fdidx);
	free(fds->pollfds);
	free(fds);
	return ret_ok;
}

} // namespace

ret_t
vantorel_fdpoll_poll_get_fdlimits(int *system_fd_limit, int *fd_limit)
{
	/* poll(2) takes any descriptor the process can open. */
	*system_fd_limit = 0;
	*fd_limit = 0;
	return ret_ok;
}

ret_t
vantorel_fdpoll_poll_new(vantorel_fdpoll_t **fdp, int system_fd_limit, int fd_limit)
{
	poll_poll_t *n = static_cast<poll_poll_t *>(calloc(1, sizeof(poll_poll_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_fdpoll_base_init(&n->poll, vantorel_poll_poll, system_fd_limit, fd_limit);

	n->pollfds = static_cast<struct pollfd *>(calloc(static_cast<size_t>(fd_limit), sizeof(struct pollfd)));
	if (n->pollfds == NULL) {
		free(n);
		return ret_nomem;
	}
	n->fdidx      = NULL;
	n->fdidx_size = 0;

	n->poll.free     = poll_free;
	n->poll.add      = poll_add;
	n->poll.del      = poll_del;
	n->poll.reset    = vantorel_fdpoll_reset_nothing;
	n->poll.set_mode = vantorel_fdpoll_del_then_add;
	n->poll.check    = poll_check;
	n->poll.watch    = poll_watch;
	n->poll.next_ready = poll_next_ready;

	*fdp = &n->poll;
	return ret_ok;
}
