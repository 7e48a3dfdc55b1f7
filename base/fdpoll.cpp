/* The poller's front end: the table of polling methods (their names, and
 * the constructor and limits of those this system has), creation by
 * method or by preference, and the operations that dispatch to a method's
 * own table.
 *
 * The method record of each method is in its own source file:
 * fdpoll-epoll.cpp (Linux), posix/fdpoll-poll.cpp and
 * posix/fdpoll-select.cpp (POSIX), fdpoll-win32.cpp (select-based,
 * everywhere); which of them this system has, the idle wait and the
 * platform's side of the select sets are in posix/fdpoll.cpp and
 * win32/fdpoll.cpp. */
#include "base/fdpoll_private.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/ascii_private.h"

namespace {

struct method_t {
	vantorel_poll_type_t type;
	const char          *accepted;  /* matched as a case-insensitive prefix */
	const char          *printed;
};

/* Indexed by vantorel_poll_type_t; the constructors are in
 * vantorel_fdpoll_system_methods, at the same index. */
constexpr std::array<method_t, vantorel_poll_UNSET> methods = {{
	{ vantorel_poll_epoll,  "epoll",  "epoll"  },
	{ vantorel_poll_kqueue, "kqueue", "kqueue" },
	{ vantorel_poll_port,   "port",   "ports"  },
	{ vantorel_poll_poll,   "poll",   "poll"   },
	{ vantorel_poll_select, "select", "select" },
	{ vantorel_poll_win32,  "win32",  "win32"  },
}};

/* The order in which names are matched: "port" before "poll", so that a
 * prefix test of each name's length cannot confuse them. */
constexpr std::array<vantorel_poll_type_t, 6> match_order = {
	vantorel_poll_epoll, vantorel_poll_kqueue, vantorel_poll_port,
	vantorel_poll_poll, vantorel_poll_win32, vantorel_poll_select,
};

/* The order in which vantorel_fdpoll_best_new tries the methods. */
constexpr std::array<vantorel_poll_type_t, 6> preference_order = {
	vantorel_poll_epoll, vantorel_poll_poll, vantorel_poll_kqueue,
	vantorel_poll_port, vantorel_poll_win32, vantorel_poll_select,
};

static_assert(methods[vantorel_poll_win32].type == vantorel_poll_win32);

const method_t *method_of(vantorel_poll_type_t type)
{
	int index = static_cast<int>(type);
	if (index < 0 || index >= static_cast<int>(methods.size()))
		return nullptr;
	return &methods[index];
}

bool has_prefix_nocase(const char *str, const char *prefix)
{
	return vantorel_ascii::starts_with_lower(str, prefix);
}

} // namespace

ret_t
vantorel_fdpoll_new(vantorel_fdpoll_t **fdp, vantorel_poll_type_t type, int sys_fd_limit, int fd_limit)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, ret_error);

	/* A poller holds at least one descriptor: a negative capacity
	 * would size the method's tables from garbage. */
	if (sys_fd_limit < fd_limit || sys_fd_limit <= 7 || fd_limit < 1)
		return ret_error;

	const method_t *method = method_of(type);
	if (method == nullptr) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}
	const vantorel_fdpoll_entry_t &entry = vantorel_fdpoll_system_methods[type];
	if (entry.create == nullptr)
		return ret_no_sys;

	return entry.create(fdp, sys_fd_limit, fd_limit);
}

ret_t
vantorel_fdpoll_best_new(vantorel_fdpoll_t **fdp, int sys_limit, int limit)
{
	for (vantorel_poll_type_t type : preference_order) {
		if (vantorel_fdpoll_new(fdp, type, sys_limit, limit) == ret_ok)
			return ret_ok;
	}
	VANTOREL_SHOULDNT_HAPPEN();
	return ret_error;
}

ret_t
vantorel_fdpoll_get_fdlimits(vantorel_poll_type_t type, int *sys_fd_limit, int *fd_limit)
{
	VANTOREL_RETURN_IF_FAIL(sys_fd_limit != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(fd_limit != NULL, ret_error);

	/* 0 means that the method has no limit of its own. */
	*sys_fd_limit = 0;
	*fd_limit = 0;

	const method_t *method = method_of(type);
	if (method == nullptr) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}
	const vantorel_fdpoll_entry_t &entry = vantorel_fdpoll_system_methods[type];
	if (entry.fdlimits == nullptr)
		return ret_no_sys;

	return entry.fdlimits(sys_fd_limit, fd_limit);
}

ret_t
vantorel_fdpoll_str_to_method(const char *str, vantorel_poll_type_t *poll_type)
{
	VANTOREL_RETURN_IF_FAIL(str != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(poll_type != NULL, ret_error);

	for (vantorel_poll_type_t type : match_order) {
		if (has_prefix_nocase(str, methods[type].accepted)) {
			*poll_type = type;
			return ret_ok;
		}
	}
	return ret_error;
}

ret_t
vantorel_fdpoll_get_method(vantorel_fdpoll_t *fdp, vantorel_poll_type_t *type)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(type != NULL, ret_error);

	*type = fdp->type;
	return ret_ok;
}

ret_t
vantorel_fdpoll_get_method_str(vantorel_fdpoll_t *fdp, const char **str)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(str != NULL, ret_error);

	const method_t *method = method_of(fdp->type);
	if (method == nullptr) {
		VANTOREL_SHOULDNT_HAPPEN();
		*str = "unknown";
		return ret_error;
	}
	*str = method->printed;
	return ret_ok;
}

int
vantorel_fdpoll_is_empty(vantorel_fdpoll_t *fdp)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, 1);
	return fdp->npollfds == 0 ? 1 : 0;
}

int
vantorel_fdpoll_is_full(vantorel_fdpoll_t *fdp)
{
	/* A missing poller takes nothing: answer full. */
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, 1);
	return fdp->npollfds >= fdp->nfiles ? 1 : 0;
}

/* The dispatching operations.  A poller made by a constructor has every
 * slot filled; an empty slot is answered with ret_error (-1 for watch, 0,
 * nothing ready, for check). */

ret_t
vantorel_fdpoll_free(vantorel_fdpoll_t *fdp)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(fdp->free != NULL, ret_error);
	return fdp->free(fdp);
}

ret_t
vantorel_fdpoll_add(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(fdp->add != NULL, ret_error);
	return fdp->add(fdp, fd, rw);
}

ret_t
vantorel_fdpoll_del(vantorel_fdpoll_t *fdp, int fd)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(fdp->del != NULL, ret_error);
	return fdp->del(fdp, fd);
}

ret_t
vantorel_fdpoll_forget(vantorel_fdpoll_t *fdp, int fd)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, ret_error);
	if (fdp->forget != NULL)
		return fdp->forget(fdp, fd);
	VANTOREL_RETURN_IF_FAIL(fdp->del != NULL, ret_error);
	return fdp->del(fdp, fd);
}

ret_t
vantorel_fdpoll_reset(vantorel_fdpoll_t *fdp, int fd)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(fdp->reset != NULL, ret_error);
	return fdp->reset(fdp, fd);
}

ret_t
vantorel_fdpoll_set_mode(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(fdp->set_mode != NULL, ret_error);
	return fdp->set_mode(fdp, fd, rw);
}

int
vantorel_fdpoll_next_ready(vantorel_fdpoll_t *fdp, int *cursor, int *fd)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, 0);
	VANTOREL_RETURN_IF_FAIL(cursor != NULL && fd != NULL, 0);
	VANTOREL_RETURN_IF_FAIL(fdp->next_ready != NULL, 0);
	return fdp->next_ready(fdp, cursor, fd);
}

int
vantorel_fdpoll_select_next_ready(const vantorel_fdpoll_select_sets_t *sets, int npollfds, int *cursor, int *fd)
{
	while (*cursor < npollfds) {
		int candidate = sets->select_fds[(*cursor)++];
		if (candidate < 0)
			continue;
		if (vantorel_fdpoll_select_check(sets, candidate, 0) || vantorel_fdpoll_select_check(sets, candidate, 1)) {
			*fd = candidate;
			return 1;
		}
	}
	return 0;
}

int
vantorel_fdpoll_check(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	/* Any non-zero answer means ready: a failure answers 0. */
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, 0);
	VANTOREL_RETURN_IF_FAIL(fdp->check != NULL, 0);
	return fdp->check(fdp, fd, rw);
}

int
vantorel_fdpoll_watch(vantorel_fdpoll_t *fdp, int timeout_msecs)
{
	VANTOREL_RETURN_IF_FAIL(fdp != NULL, -1);
	VANTOREL_RETURN_IF_FAIL(fdp->watch != NULL, -1);
	return fdp->watch(fdp, timeout_msecs);
}

/* Shared by the methods. */

void
vantorel_fdpoll_base_init(vantorel_fdpoll_t *fdp, vantorel_poll_type_t type, int system_fd_limit, int fd_limit)
{
	fdp->type          = type;
	fdp->nfiles        = fd_limit;
	fdp->system_nfiles = system_fd_limit;
	fdp->npollfds      = 0;
}

ret_t
vantorel_fdpoll_del_then_add(vantorel_fdpoll_t *fdp, int fd, int rw)
{
	ret_t ret = fdp->del(fdp, fd);
	if (ret != ret_ok)
		return ret;
	return fdp->add(fdp, fd, rw);
}

ret_t
vantorel_fdpoll_reset_nothing(vantorel_fdpoll_t *, int)
{
	return ret_ok;
}

ret_t
vantorel_fdpoll_select_sets_init(vantorel_fdpoll_select_sets_t *sets, int count)
{
	FD_ZERO(&sets->master_rfdset);
	FD_ZERO(&sets->master_wfdset);
	FD_ZERO(&sets->working_rfdset);
	FD_ZERO(&sets->working_wfdset);
	FD_ZERO(&sets->working_efdset);

	sets->select_fds = static_cast<int *>(malloc(static_cast<size_t>(count) * sizeof(int)));
	if (sets->select_fds == NULL)
		return ret_nomem;
	for (int i = 0; i < count; i++)
		sets->select_fds[i] = -1;

	sets->maxfd           = -1;
	sets->maxfd_recompute = 0;
	return ret_ok;
}

void
vantorel_fdpoll_select_sets_add(vantorel_fdpoll_select_sets_t *sets, int position, int fd, int rw)
{
	sets->select_fds[position] = fd;
	if (rw == 0)
		vantorel_fdpoll_select_set(&sets->master_rfdset, fd);
	else if (rw == 1)
		vantorel_fdpoll_select_set(&sets->master_wfdset, fd);

	if (fd > sets->maxfd)
		sets->maxfd = fd;
}

void
vantorel_fdpoll_select_sets_remove(vantorel_fdpoll_select_sets_t *sets, int fd)
{
	vantorel_fdpoll_select_clear(&sets->master_rfdset, fd);
	vantorel_fdpoll_select_clear(&sets->master_wfdset, fd);

	if (fd >= sets->maxfd)
		sets->maxfd_recompute = 1;
}

void
vantorel_fdpoll_select_update_maxfd(const int *select_fds, int npollfds, int *maxfd, int *maxfd_recompute)
{
	if (!*maxfd_recompute)
		return;
	*maxfd = -1;
	for (int i = 0; i < npollfds; i++) {
		if (select_fds[i] > *maxfd)
			*maxfd = select_fds[i];
	}
	*maxfd_recompute = 0;
}

struct timeval *
vantorel_fdpoll_select_timeout(int timeout_msecs, struct timeval *room)
{
	if (timeout_msecs < 0)
		return NULL;
	room->tv_sec  = timeout_msecs / 1000;
	room->tv_usec = (timeout_msecs % 1000) * 1000;
	return room;
}

ret_t
vantorel_fdpoll_select_free(vantorel_fdpoll_t *fdp, int *select_fds)
{
	free(select_fds);
	free(fdp);
	return ret_ok;
}

ret_t
vantorel_fdpoll_grow_index(void **table, int *size, size_t entry_size, int fd, const void *blank)
{
	if (fd < 0)
		return ret_error;
	if (fd < *size)
		return ret_ok;
	/* A table of INT32_MAX entries ends below INT32_MAX itself. */
	if (fd >= INT32_MAX)
		return ret_nomem;

	/* Double, so that descriptors opened in order cost few copies. */
	size_t wanted = static_cast<size_t>(*size) < 64 ? 64 : static_cast<size_t>(*size) * 2;
	if (wanted <= static_cast<size_t>(fd))
		wanted = static_cast<size_t>(fd) + 1;
	if (wanted > static_cast<size_t>(INT32_MAX))
		wanted = static_cast<size_t>(INT32_MAX);
	if (wanted > SIZE_MAX / entry_size)
		return ret_nomem;

	void *grown = realloc(*table, wanted * entry_size);
	if (grown == NULL)
		return ret_nomem;

	for (size_t i = static_cast<size_t>(*size); i < wanted; i++)
		memcpy(static_cast<char *>(grown) + i * entry_size, blank, entry_size);

	*table = grown;
	*size = static_cast<int>(wanted);
	return ret_ok;
}
