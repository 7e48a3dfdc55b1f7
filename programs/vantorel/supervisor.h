/* The supervising parent of worker processes (programs/vantorel).
 *
 * With "server!workers" above 1 the executable becomes a small parent
 * that serves nothing itself: it opens the listening socket, starts the
 * workers (each a whole server object, forked from the configured one, so
 * that all accept on the one socket the parent holds), replaces a worker
 * that dies, and passes the outside requests on: stop to every worker,
 * reopen-logs to every worker, and reload as a new generation of workers
 * built from the re-read configuration, after which the old generation
 * stops accepting and finishes the connections it holds.  Since the
 * socket stays open in the parent the whole time, no connection waiting
 * to be accepted is refused or lost, whichever worker comes and goes.
 *
 * Windows runs one process: there vantorel_supervise is not offered. */
#ifndef VANTOREL_PROGRAM_SUPERVISOR_H
#define VANTOREL_PROGRAM_SUPERVISOR_H

#include "server/server.h"

/* One worker's life: start the configured server, call `ready` once it
 * serves, serve until asked to stop (or, asked to reload, until its
 * connections are done), free the server.  Answers the exit status. */
typedef int (*vantorel_worker_body_t)(vantorel_server_t *srv, void (*ready)(void));

/* Whether this platform can run worker processes. */
bool vantorel_supervisor_available();

/* Runs the worker processes of the configured server `srv` (read from
 * `path`, which a reload reads again; as many as its "workers", 0 for
 * one per core) until a stop; takes `srv`.
 * Answers the exit status of the process that returns from it: the
 * parent's, or a worker's (a worker returns from here too, after its
 * body ran, so that the program ends through its usual path). */
int vantorel_supervise(const char *path, vantorel_server_t *srv, vantorel_worker_body_t body);

/* A worker's body calls this after every step of its server: the workers
 * even out the connections they hold (accept_share.h). */
void vantorel_supervisor_worker_stepped(vantorel_server_t *srv);

#endif /* VANTOREL_PROGRAM_SUPERVISOR_H */
