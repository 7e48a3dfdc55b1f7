/* Kept-alive connections at rest: a connection that waits for the first
 * byte of its next request, with nothing of the last one left, keeps
 * only what must outlive the wait in a small record, and its connection
 * record goes back to the thread's pool of free records.  When the
 * socket brings the next request (or its time-out passes, or the server
 * makes room or stops) the connection takes a record from the pool again
 * and goes on as it would have in its own.
 *
 * What must outlive the wait is what `vantorel_connection_clean` leaves
 * and the next request reads: the socket and the client's address, the
 * connection's number, its site, the keep-alive requests left (and
 * whether they are spent) and its time-out.  Traffic needs nothing: the
 * end of the request folded it into the site's totals.
 *
 * A connection rests only in that state: phase_reading_header, no input
 * held, no handler, nothing parked, no storage lent, its socket waiting
 * to read.  A TLS connection never rests: its session lives with the
 * socket in the record.
 *
 * The thread keeps the resting connections by descriptor and in the
 * order of their time-outs (which is nearly always the order in which
 * they came to rest), so that the earliest comes first.
 *
 * C++ only: the engine's own. */
#ifndef VANTOREL_CONNECTION_IDLE_PRIVATE_H
#define VANTOREL_CONNECTION_IDLE_PRIVATE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/common.h"
#include "base/socket.h"
#include "server/connection.h"
#include "server/thread.h"

namespace vantorel_idle {

struct resting {
	resting                   *earlier;     /* in time-out order */
	resting                   *later;
	vantorel_virtual_server_t *vserver;
	vantorel_sockaddr_t        address;
	int                        address_len;
	int                        fd;
	uint32_t                   id;
	uint32_t                   keepalive;
	int32_t                    timeout;
	bool                       keepalive_spent;
};

/* Whether `conn` is in the state in which it may rest. */
bool may_rest(const vantorel_connection_t *conn);

class resting_set {
public:
	resting_set() = default;
	resting_set(const resting_set &) = delete;
	resting_set &operator=(const resting_set &) = delete;
	/* Frees the records; their sockets are the owner's to close first. */
	~resting_set();

	/* Takes the connection's socket and state into a new resting record:
	 * `conn` is left without a socket, ready for the pool.  False (and
	 * `conn` untouched) when there is no memory for it. */
	bool rest(vantorel_connection_t *conn);

	/* The resting connection on `fd`, NULL when none rests there. */
	resting *on(int fd) const;

	/* The resting connection numbered `id`, NULL when none is. */
	resting *with_id(uint32_t id) const;

	/* The one whose time-out comes first (the others follow by `later`),
	 * NULL when none rests. */
	resting *earliest() const { return first_; }

	/* Gives the resting connection back to the record `conn` (a clean
	 * one from the pool) and frees its resting record. */
	void wake(resting *r, vantorel_connection_t *conn);

	/* Frees the resting record and closes its socket (which the poller
	 * forgot before, if it still holds it). */
	void close(resting *r);

	size_t size() const { return count_; }

private:
	void unlink(resting *r);

	std::vector<resting *> by_fd_;
	resting               *first_ = nullptr;
	resting               *last_  = nullptr;
	size_t                 count_ = 0;
};

/* The thread's resting connections; NULL for a thread without its engine. */
VANTOREL_EXPORT resting_set *resting_of(vantorel_thread_t *thd);

} // namespace vantorel_idle

VANTOREL_BEGIN_C_DECLS

/* How the thread holds its connections: `resting` kept-alive ones rest in
 * small records, `records` full connection records exist (serving,
 * parked or free in the pool). */
VANTOREL_EXPORT ret_t vantorel_thread_get_record_counts (vantorel_thread_t *thd, cuint_t *resting, cuint_t *records);

/* The resting connection numbered `id` takes its record again and is
 * active (so that it can be told to end): ret_not_found when none rests
 * with that number. */
VANTOREL_EXPORT ret_t vantorel_thread_wake_resting (vantorel_thread_t *thd, uint32_t id);

/* Calls `visit` for each resting connection with its number and a copy
 * of its socket (to read its address from, never to close); stops at the
 * first answer other than ret_ok and returns it. */
typedef ret_t (*vantorel_thread_resting_visit_t) (void *data, uint32_t id, const vantorel_socket_t *address);
VANTOREL_EXPORT ret_t vantorel_thread_visit_resting (vantorel_thread_t *thd, vantorel_thread_resting_visit_t visit, void *data);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CONNECTION_IDLE_PRIVATE_H */
