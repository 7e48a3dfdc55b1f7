/* The share of a shared listening socket's connections that each worker
 * process takes (POSIX; see supervisor.h).
 *
 * All workers accept on one socket, and the first awake wins each
 * connection: a worker whose core is freer wins more, and a set of
 * kept-alive clients that connect at once can leave one worker with twice
 * the others' load for as long as they stay.  So the workers of one
 * generation publish how many connections each holds in a table in memory
 * shared before the fork, and a worker holding its share of the total
 * (plus a little slack) takes its listening sockets out of its poller,
 * leaving the next connections to the others, until it drops below.
 *
 * Nothing is ever refused for it: a worker pauses only while another one
 * still accepts (the number of accepting workers never drops below one by
 * a pause), and the socket stays open, so a waiting connection waits in
 * its queue for the next worker that accepts.  A paused worker looks
 * again at least every tenth of a second, so that it takes over when the
 * last one accepting dies. */
#ifndef VANTOREL_PROGRAM_ACCEPT_SHARE_H
#define VANTOREL_PROGRAM_ACCEPT_SHARE_H

#include <cstdint>

#include "server/server.h"

struct vantorel_accept_share;

/* The table of a generation of `workers` processes, made by the parent
 * before it forks them; NULL when no shared memory can be had (then every
 * worker just accepts). */
vantorel_accept_share *vantorel_accept_share_new(int workers);
/* The parent lets go of its mapping (the workers keep theirs). */
void vantorel_accept_share_free(vantorel_accept_share *share);
/* The parent, before a worker starts in `slot`, and after it ended. */
void vantorel_accept_share_reset(vantorel_accept_share *share, int slot);
void vantorel_accept_share_leave(vantorel_accept_share *share, int slot);

/* In a new worker: its table and slot. */
void vantorel_accept_share_join(vantorel_accept_share *share, int slot);
/* In a worker, after every step of `srv`: publishes what it holds and
 * pauses or resumes its accepting. */
void vantorel_accept_share_step(vantorel_server_t *srv);

#endif /* VANTOREL_PROGRAM_ACCEPT_SHARE_H */
