/* The records of the polling methods and the pieces they share with the
 * front end.  Not part of the interface: only the library and its tests
 * include this header.
 *
 * The select-based records embed the system's fd_set, which each platform
 * declares in its own header.  On Windows its size is fixed by FD_SETSIZE
 * when <winsock2.h> is first included: this header sets it to the
 * method's capacity, so it must come before any other include that may
 * pull in Winsock. */
#ifndef VANTOREL_FDPOLL_PRIVATE_H
#define VANTOREL_FDPOLL_PRIVATE_H

#include "base/fdpoll.h"

/* A POSIX set is a bitmap of 1024 descriptors; a Winsock set an array
 * of any size, made as large as the highest limit a server may ask for. */
#ifdef _WIN32
# include "base/win32/limits_private.h"
# define VANTOREL_FDPOLL_SELECT_CAPACITY VANTOREL_WIN32_SOCKETS_MAX
#else
# define VANTOREL_FDPOLL_SELECT_CAPACITY 1024
#endif

#ifdef _WIN32
# ifndef FD_SETSIZE
#  define FD_SETSIZE VANTOREL_FDPOLL_SELECT_CAPACITY
# endif
# include <winsock2.h>
#else
# include <sys/select.h>
#endif

#ifdef __linux__
# include <sys/epoll.h>
#endif

/* Winsock's sets are arrays of handles, POSIX sets bitmaps indexed by
 * descriptor number; either way a set must hold the whole capacity. */
static_assert(FD_SETSIZE >= VANTOREL_FDPOLL_SELECT_CAPACITY,
              "<winsock2.h> was included before base/fdpoll_private.h");

VANTOREL_BEGIN_C_DECLS

/* The part of the record that the two select-based methods share: the
 * sets handed to select, and the registered descriptors. */
typedef struct {
	fd_set  master_rfdset;
	fd_set  master_wfdset;
	fd_set  working_rfdset;
	fd_set  working_wfdset;
	fd_set  working_efdset;  /* Winsock: write-mode descriptors watched for exceptions */
	int    *select_fds;      /* registered descriptors first, then -1 */
	int     maxfd;           /* largest registered descriptor, -1 when none */
	int     maxfd_recompute; /* the largest was removed: recompute before waiting */
} vantorel_fdpoll_select_sets_t;

/* The select-based method ("win32").  A registered descriptor is in at
 * most one master set. */
typedef struct {
	vantorel_fdpoll_t             poll;
	vantorel_fdpoll_select_sets_t sets;
} vantorel_fdpoll_select_t;

/* The POSIX select method ("select"): the sets of the method above, plus
 * each descriptor's position in `select_fds`, so that removal does not
 * search. */
typedef struct {
	vantorel_fdpoll_t             poll;
	vantorel_fdpoll_select_sets_t sets;
	int                           select_fdidx[FD_SETSIZE];  /* position in select_fds, -1 when absent */
} vantorel_fdpoll_posix_select_t;

/* The poll method (POSIX): the array handed to poll(2), and each
 * descriptor's position in it.  A descriptor registered in neither mode is
 * stored as its one's complement, which poll(2) skips. */
typedef struct {
	vantorel_fdpoll_t poll;
	struct pollfd    *pollfds;      /* `nfiles` entries, the first `npollfds` used */
	int              *fdidx;        /* by descriptor: position in pollfds, -1 when absent */
	int               fdidx_size;
} vantorel_fdpoll_poll_t;

#ifdef __linux__
/* What the epoll method knows of one descriptor. */
typedef struct {
	int      rw;          /* registered mode, -1 when not registered */
	int      ready_rw;    /* the mode it was reported ready in */
	cuint_t  ready_wait;  /* number of the wait that reported it, 0: none */
} vantorel_fdpoll_epoll_fd_t;

/* The epoll method.  Only descriptors registered for reading or writing
 * are in the kernel's interest list. */
typedef struct {
	vantorel_fdpoll_t           poll;
	int                         ep_fd;
	struct epoll_event         *ep_events;   /* results of one wait */
	int                         ep_nevents;  /* room in ep_events */
	vantorel_fdpoll_epoll_fd_t *fds;         /* indexed by descriptor */
	int                         fds_size;
	cuint_t                     wait_number; /* counts the waits, never 0 */
	int                         ep_ready;    /* results of the last wait */
} vantorel_fdpoll_epoll_t;
#endif

/* Constructors, reached through vantorel_fdpoll_new.  The select-based
 * "win32" method is everywhere, poll and select on POSIX, epoll on Linux. */
ret_t vantorel_fdpoll_win32_new  (vantorel_fdpoll_t **fdp, int system_fd_limit, int fd_limit);
ret_t vantorel_fdpoll_win32_get_fdlimits (int *system_fd_limit, int *fd_limit);
ret_t vantorel_fdpoll_select_new (vantorel_fdpoll_t **fdp, int system_fd_limit, int fd_limit);
ret_t vantorel_fdpoll_select_get_fdlimits (int *system_fd_limit, int *fd_limit);
ret_t vantorel_fdpoll_poll_new   (vantorel_fdpoll_t **fdp, int system_fd_limit, int fd_limit);
ret_t vantorel_fdpoll_poll_get_fdlimits (int *system_fd_limit, int *fd_limit);
ret_t vantorel_fdpoll_epoll_new  (vantorel_fdpoll_t **fdp, int system_fd_limit, int fd_limit);
ret_t vantorel_fdpoll_epoll_get_fdlimits (int *system_fd_limit, int *fd_limit);

/* A method's constructor and limits. */
typedef struct {
	ret_t (*create)   (vantorel_fdpoll_t **fdp, int system_fd_limit, int fd_limit);
	ret_t (*fdlimits) (int *system_fd_limit, int *fd_limit);
} vantorel_fdpoll_entry_t;

/* The methods this system has, indexed by vantorel_poll_type_t; the
 * entries of the others are null.  Defined by the platform sources,
 * base/posix/fdpoll.cpp and base/win32/fdpoll.cpp. */
extern const vantorel_fdpoll_entry_t vantorel_fdpoll_system_methods[vantorel_poll_UNSET];

/* Fills the base record of a new poller; the operation table is left to
 * the method. */
void vantorel_fdpoll_base_init (vantorel_fdpoll_t *fdp, vantorel_poll_type_t type, int system_fd_limit, int fd_limit);

/* set_mode of the methods for which a mode change is a removal followed
 * by an addition: the first failure is returned. */
ret_t vantorel_fdpoll_del_then_add (vantorel_fdpoll_t *fdp, int fd, int rw);

/* reset of the methods that keep nothing to reset. */
ret_t vantorel_fdpoll_reset_nothing (vantorel_fdpoll_t *fdp, int fd);

/* Shared by the two select-based methods. */

/* Empty sets and room for `count` registered descriptors, every entry -1;
 * ret_nomem when out of memory. */
ret_t vantorel_fdpoll_select_sets_init (vantorel_fdpoll_select_sets_t *sets, int count);

/* Registers `fd` at `position` of `select_fds`, in the master set of `rw`
 * (0 reading, 1 writing, else none: registered, never reported). */
void vantorel_fdpoll_select_sets_add (vantorel_fdpoll_select_sets_t *sets, int position, int fd, int rw);

/* Takes `fd` out of both master sets; its place in `select_fds` is the
 * caller's. */
void vantorel_fdpoll_select_sets_remove (vantorel_fdpoll_select_sets_t *sets, int fd);

/* Recomputes `*maxfd` from the registered descriptors when the largest was
 * removed since the last wait. */
void vantorel_fdpoll_select_update_maxfd (const int *select_fds, int npollfds, int *maxfd, int *maxfd_recompute);

/* The time limit handed to select: NULL (no limit) for a negative time-out,
 * else `*room` filled with the whole seconds and microseconds. */
struct timeval *vantorel_fdpoll_select_timeout (int timeout_msecs, struct timeval *room);

/* Releases the record of a select-based method and its descriptor array. */
ret_t vantorel_fdpoll_select_free (vantorel_fdpoll_t *fdp, int *select_fds);

/* The platform's side of the sets (base/posix/fdpoll.cpp,
 * base/win32/fdpoll.cpp). */

/* Whether the sets can hold `fd`: a POSIX set is a bitmap of FD_SETSIZE
 * descriptors, a Winsock set an array of any handles. */
bool vantorel_fdpoll_select_fits (int fd);

/* Puts `fd` into, or takes it out of, one set. */
void vantorel_fdpoll_select_set   (fd_set *set, int fd);
void vantorel_fdpoll_select_clear (fd_set *set, int fd);

/* Whether the last wait reported `fd` ready in mode `rw`. */
int vantorel_fdpoll_select_check (const vantorel_fdpoll_select_sets_t *sets, int fd, int rw);

/* The next descriptor of `select_fds` that the last wait reported ready
 * (next_ready of the select-based methods). */
int vantorel_fdpoll_select_next_ready (const vantorel_fdpoll_select_sets_t *sets, int npollfds, int *cursor, int *fd);

/* Waits on copies of the master sets: select's answer, or that of
 * vantorel_fdpoll_idle_wait when there is nothing to wait on. */
int vantorel_fdpoll_select_wait (vantorel_fdpoll_select_sets_t *sets, int npollfds, int timeout_msecs);

/* The system limit that the "win32" method reports: descriptor numbers
 * index POSIX sets, so a process that may open more descriptors than
 * FD_SETSIZE has some the method cannot watch; 0 (none) on Windows. */
int vantorel_fdpoll_select_system_fd_limit (void);

/* The wait of a poller with nothing registered: sleeps for the time-out,
 * at most one second (also when unlimited), so that a caller's loop
 * neither spins nor hangs; answers -1, nothing ready. */
int vantorel_fdpoll_idle_wait (int timeout_msecs);

/* Whether `fd` is an open descriptor of the process (POSIX).  The methods
 * whose tables are indexed by descriptor number ask before a table grows:
 * a number that is no descriptor would otherwise cost a table as large as
 * the number, or one that cannot cover it at all. */
bool vantorel_fdpoll_is_open (int fd);

/* Grows a table indexed by descriptor number so that it covers `fd`; new
 * entries are copies of `blank`.  ret_nomem leaves the table unchanged. */
ret_t vantorel_fdpoll_grow_index (void **table, int *size, size_t entry_size, int fd, const void *blank);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_FDPOLL_PRIVATE_H */
