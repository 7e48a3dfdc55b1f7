/* The descriptor poller.
 *
 * A poller watches a set of descriptors, each registered for reading or
 * for writing, and tells after a wait which of them are ready.  Every
 * worker thread owns one, and so does the client library's asynchronous
 * downloader.
 *
 * The poller is an interface over several polling methods.  A method's
 * record begins with vantorel_fdpoll_t, whose operation table the method's
 * constructor fills; the operations below dispatch through that table.
 * Which methods exist depends on the system: epoll on Linux, poll and
 * select on POSIX systems, and the select-based "win32" method everywhere
 * (over Winsock on Windows).  The others can be named and printed, but
 * creating them answers ret_no_sys.
 *
 * Calling order: create; add, del and set_mode between waits; watch, then
 * check for each descriptor of interest (the answers stay valid until the
 * next watch); free.  Closing a descriptor does not unregister it: delete
 * it from the poller first.  A poller belongs to one thread; nothing locks.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_FDPOLL_H
#define VANTOREL_FDPOLL_H

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	vantorel_poll_epoll  = 0,
	vantorel_poll_kqueue = 1,
	vantorel_poll_port   = 2,
	vantorel_poll_poll   = 3,
	vantorel_poll_select = 4,
	vantorel_poll_win32  = 5,
	vantorel_poll_UNSET  = 6   /* no method chosen: the best available */
} vantorel_poll_type_t;

typedef struct vantorel_fdpoll vantorel_fdpoll_t;

/* The base record of every method. */
struct vantorel_fdpoll {
	vantorel_poll_type_t type;
	int                  nfiles;         /* capacity */
	int                  system_nfiles;  /* system limit given at creation */
	int                  npollfds;       /* descriptors registered now */

	/* Operation table, filled by the method's constructor. */
	ret_t (*free)     (vantorel_fdpoll_t *fdp);
	ret_t (*add)      (vantorel_fdpoll_t *fdp, int fd, int rw);
	ret_t (*del)      (vantorel_fdpoll_t *fdp, int fd);
	ret_t (*reset)    (vantorel_fdpoll_t *fdp, int fd);
	ret_t (*set_mode) (vantorel_fdpoll_t *fdp, int fd, int rw);
	int   (*check)    (vantorel_fdpoll_t *fdp, int fd, int rw);
	int   (*watch)    (vantorel_fdpoll_t *fdp, int timeout_msecs);
	int   (*next_ready) (vantorel_fdpoll_t *fdp, int *cursor, int *fd);
	ret_t (*forget)   (vantorel_fdpoll_t *fdp, int fd);   /* may be NULL: del does it */
};

#define VANTOREL_FDPOLL(x) ((vantorel_fdpoll_t *)(x))

/* Creation and method facts. */
VANTOREL_EXPORT ret_t vantorel_fdpoll_new           (vantorel_fdpoll_t **fdp, vantorel_poll_type_t type, int sys_fd_limit, int fd_limit);
VANTOREL_EXPORT ret_t vantorel_fdpoll_best_new      (vantorel_fdpoll_t **fdp, int sys_limit, int limit);
VANTOREL_EXPORT ret_t vantorel_fdpoll_get_fdlimits  (vantorel_poll_type_t type, int *sys_fd_limit, int *fd_limit);
VANTOREL_EXPORT ret_t vantorel_fdpoll_str_to_method (const char *str, vantorel_poll_type_t *poll_type);
VANTOREL_EXPORT ret_t vantorel_fdpoll_get_method    (vantorel_fdpoll_t *fdp, vantorel_poll_type_t *type);
VANTOREL_EXPORT ret_t vantorel_fdpoll_get_method_str(vantorel_fdpoll_t *fdp, const char **str);

/* 1 or 0. */
VANTOREL_EXPORT int   vantorel_fdpoll_is_empty      (vantorel_fdpoll_t *fdp);
VANTOREL_EXPORT int   vantorel_fdpoll_is_full       (vantorel_fdpoll_t *fdp);

/* Dispatch to the method.  `rw` is 0 (reading) or 1 (writing); any other
 * mode registers a descriptor that is never reported. */
VANTOREL_EXPORT ret_t vantorel_fdpoll_free          (vantorel_fdpoll_t *fdp);
VANTOREL_EXPORT ret_t vantorel_fdpoll_add           (vantorel_fdpoll_t *fdp, int fd, int rw);
VANTOREL_EXPORT ret_t vantorel_fdpoll_del           (vantorel_fdpoll_t *fdp, int fd);
/* Like del, for a descriptor that the caller closes right after and that
 * no other process holds: where the close itself unregisters it (epoll),
 * the system is not asked. */
VANTOREL_EXPORT ret_t vantorel_fdpoll_forget        (vantorel_fdpoll_t *fdp, int fd);
VANTOREL_EXPORT ret_t vantorel_fdpoll_reset         (vantorel_fdpoll_t *fdp, int fd);
VANTOREL_EXPORT ret_t vantorel_fdpoll_set_mode      (vantorel_fdpoll_t *fdp, int fd, int rw);

/* After a wait: non-zero when `fd` is ready in mode `rw`. */
VANTOREL_EXPORT int   vantorel_fdpoll_check         (vantorel_fdpoll_t *fdp, int fd, int rw);

/* After a wait: the descriptors it reported ready, one per call.  Set
 * `*cursor` to 0 before the first call; each call answers 1 with the next
 * ready descriptor in `*fd`, or 0 when there is none left.  With epoll the
 * walk costs in proportion to the ready descriptors; the select and poll
 * methods walk their registered ones, as their waits do.  Adding or
 * removing descriptors during the walk may skip or repeat some of them:
 * collect first, then act. */
VANTOREL_EXPORT int   vantorel_fdpoll_next_ready    (vantorel_fdpoll_t *fdp, int *cursor, int *fd);

/* Waits at most `timeout_msecs` (-1: without limit); answers the number of
 * ready descriptors, 0 when the time passed, -1 on failure.  With nothing
 * registered it sleeps for the time-out but at most one second and
 * answers -1.  Callers treat any answer that is not positive as nothing
 * ready. */
VANTOREL_EXPORT int   vantorel_fdpoll_watch         (vantorel_fdpoll_t *fdp, int timeout_msecs);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_FDPOLL_H */
