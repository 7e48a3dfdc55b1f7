/* The time-outs of a thread's connections (server/thread_timeouts_private.h).
 *
 * A failed growth of the heap leaves the connection without a time-out
 * rather than failing its request: it lives on until it ends by itself. */
#include "server/thread_timeouts_private.h"

#include <algorithm>
#include <new>

namespace vantorel_thread_timeouts {

namespace {

void heap_place(timeout_heap &heap, size_t i)
{
	heap[i].conn->timeout_index = cint_t(i);
}

void heap_up(timeout_heap &heap, size_t i)
{
	while (i > 0) {
		size_t parent = (i - 1) / 2;
		if (heap[parent].key <= heap[i].key)
			break;
		std::swap(heap[parent], heap[i]);
		heap_place(heap, i);
		i = parent;
	}
	heap_place(heap, i);
}

void heap_down(timeout_heap &heap, size_t i)
{
	size_t n = heap.size();
	for (;;) {
		size_t smallest = i;
		size_t left = 2 * i + 1, right = left + 1;
		if (left < n && heap[left].key < heap[smallest].key)
			smallest = left;
		if (right < n && heap[right].key < heap[smallest].key)
			smallest = right;
		if (smallest == i)
			break;
		std::swap(heap[smallest], heap[i]);
		heap_place(heap, i);
		i = smallest;
	}
	heap_place(heap, i);
}

} // namespace

void heap_remove(timeout_heap &heap, vantorel_connection_t *conn)
{
	if (conn->timeout_index < 0)
		return;
	size_t i = size_t(conn->timeout_index);
	size_t last = heap.size() - 1;
	conn->timeout_index = -1;
	if (i != last) {
		heap[i] = heap[last];
		heap.pop_back();
		vantorel_connection_t *moved = heap[i].conn;
		heap_up(heap, i);
		heap_down(heap, size_t(moved->timeout_index));
	} else {
		heap.pop_back();
	}
}

void heap_sync(timeout_heap &heap, vantorel_connection_t *conn)
{
	if (conn->timeout < 0) {
		heap_remove(heap, conn);
		return;
	}
	if (conn->timeout_index < 0) {
		try {
			heap.push_back({conn->timeout, conn});
		} catch (const std::bad_alloc &) {
			return; /* the connection lives on without a time-out */
		}
		heap_up(heap, heap.size() - 1);
		return;
	}
	size_t i = size_t(conn->timeout_index);
	int32_t old = heap[i].key;
	if (old == conn->timeout)
		return;
	heap[i].key = conn->timeout;
	if (conn->timeout < old)
		heap_up(heap, i);
	else
		heap_down(heap, i);
}

} // namespace vantorel_thread_timeouts
