/* The time-outs of a thread's connections, earliest first.
 *
 * Every connection with a time-out is in a binary min-heap keyed by it;
 * the connection's `timeout_index` is its place there (-1 when it has
 * none), so that a changed time-out costs one sift, O(log n), and the
 * expired ones are found at the top without a scan.
 *
 * Internal to the server library: the event loop (server/thread.cpp)
 * owns one heap a thread. */
#ifndef VANTOREL_SERVER_THREAD_TIMEOUTS_PRIVATE_H
#define VANTOREL_SERVER_THREAD_TIMEOUTS_PRIVATE_H

#include <cstdint>
#include <vector>

#include "server/connection.h"

namespace vantorel_thread_timeouts {

struct heap_entry {
	int32_t                key;
	vantorel_connection_t *conn;
};

using timeout_heap = std::vector<heap_entry>;

void heap_remove (timeout_heap &heap, vantorel_connection_t *conn);

/* Brings the heap in line with the connection's time-out. */
void heap_sync   (timeout_heap &heap, vantorel_connection_t *conn);

} // namespace vantorel_thread_timeouts

#endif
