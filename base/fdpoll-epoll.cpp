/* The epoll method ("epoll"), Linux only: the preferred method there, as
 * it holds as many descriptors as the process may open and a wait costs
 * in proportion to the ready descriptors, not the registered ones.
 *
 * The kernel keeps the interest list; this side keeps, by descriptor
 * number, the mode each descriptor is registered in and the number of the
 * wait that last reported it, so that check answers without searching the
 * results.  Descriptors registered in neither mode stay out of the
 * kernel's list: epoll reports errors and hang-ups whatever was asked for,
 * and such a descriptor must never be reported.  Readiness is level
 * triggered, like the select-based methods: a descriptor that a wait had
 * no room to report is reported by the next one. */
#ifdef __linux__

#include "base/fdpoll_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

using epoll_poll_t = vantorel_fdpoll_epoll_t;

/* Results taken from the kernel per wait. */
constexpr int max_events_per_wait = 4096;

epoll_poll_t *epoll_of(vantorel_fdpoll_t *fdp)
{
	return reinterpret_cast<epoll_poll_t *>(fdp);
}

bool in_kernel_list(int rw)
{
	return rw == 0 || rw == 1;
}

uint32_t events_of(int rw)
{
	return rw == 0 ? EPOLLIN : EPOLLOUT;
}

vantorel_fdpoll_epoll_fd_t *entry_of(epoll_poll_t *fds, int fd)
{
	if (fd < 0 || fd >= fds->fds_size || fds->fds[fd].rw == -1)
		return nullptr;
	return &fds->fds[fd];
}

ret_t control(epoll_poll_t *fds, int operation, int fd, int rw)
{
	struct epoll_event event;
	memset(&event, 0, sizeof(event));
	event.events = events_of(rw);
	event.data.fd = fd;

	if (epoll_ctl(fds->ep_fd, operation, fd, &event) != 0) {
		int error = errno;
		VANTOREL_PRINT_AT("epoll_ctl (fd %d, rw %d): %s\n", fd, rw, strerror(error));
		return ret_error;
	}
	return ret_ok;
}

ret_t epoll_add(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	epoll_poll_t *fds = epoll_of(fdp);

	if (fdp->npollfds >= fdp->nfiles) {
		VANTOREL_PRINT_AT("epoll_add: fdpoll is full !\n");
		return ret_error;
	}
	if (entry_of(fds, fd) != nullptr) {
		VANTOREL_PRINT_AT("epoll_add: fd %d is already registered\n", fd);
		return ret_error;
	}

	/* The kernel's addition is the check that `fd` is an open descriptor,
	 * made before the table grows to cover its number: a descriptor kept
	 * out of the kernel's list is looked at on its own. */
	bool listed = in_kernel_list(rw);
	if (listed) {
		struct epoll_event event;
		memset(&event, 0, sizeof(event));
		event.events  = events_of(rw);
		event.data.fd = fd;
		if (epoll_ctl(fds->ep_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
			int error = errno;
			if (error == EBADF)
				VANTOREL_PRINT_AT("epoll_add: invalid fd %d\n", fd);
			else
				VANTOREL_PRINT_AT("epoll_ctl (fd %d, rw %d): %s\n", fd, rw, strerror(error));
			return ret_error;
		}
	} else if (!vantorel_fdpoll_is_open(fd)) {
		VANTOREL_PRINT_AT("epoll_add: invalid fd %d\n", fd);
		return ret_error;
	}

	const vantorel_fdpoll_epoll_fd_t blank = { -1, -1, 0 };
	if (vantorel_fdpoll_grow_index(reinterpret_cast<void **>(&fds->fds), &fds->fds_size,
	                               sizeof(blank), fd, &blank) != ret_ok) {
		if (listed)
			epoll_ctl(fds->ep_fd, EPOLL_CTL_DEL, fd, NULL);
		VANTOREL_PRINT_PRECONDITION("fds != NULL");
		return ret_nomem;
	}

	fds->fds[fd] = blank;
	fds->fds[fd].rw = rw;
	fdp->npollfds++;
	return ret_ok;
}

ret_t epoll_del(vantorel_fdpoll_t *fdp, int fd)
{
	epoll_poll_t *fds = epoll_of(fdp);

	vantorel_fdpoll_epoll_fd_t *entry = entry_of(fds, fd);
	if (entry == nullptr) {
		VANTOREL_PRINT_AT("Couldn't remove fd %d\n", fd);
		return ret_error;
	}

	/* A descriptor closed too early has already left the kernel's list;
	 * the registration goes all the same. */
	if (in_kernel_list(entry->rw))
		epoll_ctl(fds->ep_fd, EPOLL_CTL_DEL, fd, NULL);

	entry->rw = -1;
	fdp->npollfds--;
	return ret_ok;
}

/* The descriptor is closed right after: the close takes it out of the
 * kernel's list, so only the table forgets it. */
ret_t epoll_forget(vantorel_fdpoll_t *fdp, int fd)
{
	vantorel_fdpoll_epoll_fd_t *entry = entry_of(epoll_of(fdp), fd);
	if (entry == nullptr)
		return epoll_del(fdp, fd);
	entry->rw = -1;
	fdp->npollfds--;
	return ret_ok;
}

/* The answers of the last wait stay as they were, as with the
 * select-based methods, whose mode change touches only the master sets. */
ret_t epoll_set_mode(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	epoll_poll_t *fds = epoll_of(fdp);

	vantorel_fdpoll_epoll_fd_t *entry = entry_of(fds, fd);
	if (entry == nullptr) {
		VANTOREL_PRINT_AT("Couldn't remove fd %d\n", fd);
		return ret_error;
	}

	ret_t ret = ret_ok;
	bool was_listed = in_kernel_list(entry->rw);
	bool listed = in_kernel_list(rw);
	if (was_listed && listed)
		ret = control(fds, EPOLL_CTL_MOD, fd, rw);
	else if (listed)
		ret = control(fds, EPOLL_CTL_ADD, fd, rw);
	else if (was_listed)
		epoll_ctl(fds->ep_fd, EPOLL_CTL_DEL, fd, NULL);

	if (ret != ret_ok) {
		/* Like removal followed by a refused addition. */
		if (was_listed)
			epoll_ctl(fds->ep_fd, EPOLL_CTL_DEL, fd, NULL);
		entry->rw = -1;
		fdp->npollfds--;
		return ret;
	}
	entry->rw = rw;
	return ret_ok;
}

int epoll_check(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	epoll_poll_t *fds = epoll_of(fdp);

	if (fd < 0 || fd >= fds->fds_size)
		return 0;
	const vantorel_fdpoll_epoll_fd_t &entry = fds->fds[fd];
	return (entry.ready_wait != 0 && entry.ready_wait == fds->wait_number && entry.ready_rw == rw) ? 1 : 0;
}

int epoll_watch(vantorel_fdpoll_t *fdp, int timeout_msecs)
{
	epoll_poll_t *fds = epoll_of(fdp);

	if (fdp->npollfds == 0)
		return vantorel_fdpoll_idle_wait(timeout_msecs);

	/* A new wait number forgets every earlier answer at once. */
	fds->wait_number++;
	if (fds->wait_number == 0) {
		for (int i = 0; i < fds->fds_size; i++)
			fds->fds[i].ready_wait = 0;
		fds->wait_number = 1;
	}

	int ready = epoll_wait(fds->ep_fd, fds->ep_events, fds->ep_nevents, timeout_msecs < 0 ? -1 : timeout_msecs);
	fds->ep_ready = ready > 0 ? ready : 0;
	for (int i = 0; i < ready; i++) {
		int fd = fds->ep_events[i].data.fd;
		vantorel_fdpoll_epoll_fd_t *entry = entry_of(fds, fd);
		if (entry == nullptr)
			continue;
		entry->ready_wait = fds->wait_number;
		entry->ready_rw = entry->rw;
	}
	return ready;
}

int epoll_next_ready(vantorel_fdpoll_t *fdp, int *cursor, int *fd)
{
	epoll_poll_t *fds = epoll_of(fdp);

	while (*cursor < fds->ep_ready) {
		int candidate = fds->ep_events[(*cursor)++].data.fd;
		const vantorel_fdpoll_epoll_fd_t *entry = entry_of(fds, candidate);
		if (entry != nullptr && entry->ready_wait == fds->wait_number) {
			*fd = candidate;
			return 1;
		}
	}
	return 0;
}

ret_t epoll_free(vantorel_fdpoll_t *fdp)
{
	epoll_poll_t *fds = epoll_of(fdp);

	close(fds->ep_fd);
	free(fds->fds);
	free(fds->ep_events);
	free(fds);
	return ret_ok;
}

} // namespace

ret_t
vantorel_fdpoll_epoll_get_fdlimits(int *system_fd_limit, int *fd_limit)
{
	/* epoll takes any descriptor the process can open. */
	*system_fd_limit = 0;
	*fd_limit = 0;
	return ret_ok;
}

ret_t
vantorel_fdpoll_epoll_new(vantorel_fdpoll_t **fdp, int system_fd_limit, int fd_limit)
{
	epoll_poll_t *n = static_cast<epoll_poll_t *>(calloc(1, sizeof(epoll_poll_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_fdpoll_base_init(&n->poll, vantorel_poll_epoll, system_fd_limit, fd_limit);

	n->ep_nevents = fd_limit < max_events_per_wait ? fd_limit : max_events_per_wait;
	n->ep_events = static_cast<struct epoll_event *>(calloc(static_cast<size_t>(n->ep_nevents),
	                                                        sizeof(struct epoll_event)));
	if (n->ep_events == NULL) {
		free(n);
		return ret_nomem;
	}

	n->ep_fd = epoll_create1(EPOLL_CLOEXEC);
	if (n->ep_fd < 0) {
		int error = errno;
		VANTOREL_PRINT_AT("epoll_create1: %s\n", strerror(error));
		free(n->ep_events);
		free(n);
		return ret_error;
	}

	n->fds         = NULL;
	n->fds_size    = 0;
	n->wait_number = 0;

	n->poll.free     = epoll_free;
	n->poll.add      = epoll_add;
	n->poll.del      = epoll_del;
	n->poll.reset    = vantorel_fdpoll_reset_nothing;
	n->poll.set_mode = epoll_set_mode;
	n->poll.check    = epoll_check;
	n->poll.watch    = epoll_watch;
	n->poll.next_ready = epoll_next_ready;
	n->poll.forget     = epoll_forget;

	*fdp = &n->poll;
	return ret_ok;
}

#endif /* __linux__ */
