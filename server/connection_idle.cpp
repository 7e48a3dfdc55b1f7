/* Kept-alive connections at rest (server/connection_idle_private.h). */
#include "server/connection_idle_private.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vantorel_idle {

// Answers true only when everything the resting record does not carry is already empty or at its
// idle value, since the pool reuses the rest. The options test is an exact match: any flag besides
// connopt_log_pending, or that one missing, keeps the connection in its full record.
bool may_rest(const vantorel_connection_t *conn)
{
	if (conn->phase != phase_reading_header || !(conn->keepalive > 0 || conn->keepalive_spent) ||
	    conn->socket.socket < 0 || conn->socket.status != socket_reading || conn->socket.is_tls != non_TLS ||
	    conn->socket.tls != NULL || conn->socket.client_addr_len <= 0 || conn->polling_fd >= 0 ||
	    conn->handler != NULL || conn->encoder != NULL || conn->validator != NULL || conn->arguments != NULL ||
	    conn->io_entry_ref != NULL || conn->options != cuint_t(connopt_log_pending) ||
	    conn->body.framing != conn_body_none || conn->body.staging.buf != NULL)
		return false;
	/* Nothing of the request may be lost with the record: no input held,
	 * no storage that the pool did not take back. */
	vantorel_buffer_t *big[VANTOREL_CONNECTION_BIG_BUFFERS];
	vantorel_buffer_t *small[VANTOREL_CONNECTION_SMALL_BUFFERS];
	vantorel_connection_lent_buffers(const_cast<vantorel_connection_t *>(conn), big, small);
	for (vantorel_buffer_t *b : big) {
		if (b->buf != NULL || b->len != 0)
			return false;
	}
	for (vantorel_buffer_t *b : small) {
		if (b->buf != NULL || b->len != 0)
			return false;
	}
	return true;
}

resting_set::~resting_set()
{
	resting *r = first_;
	while (r != nullptr) {
		// The link is read before the free, because the record's memory is gone afterwards.
		resting *later = r->later;
		free(r);
		r = later;
	}
}

// Every step that can fail comes before the first change to the list or to `conn`, so a false
// answer leaves both as they were. A descriptor that already has a resting record is refused too.
// The descriptor must not be negative, which may_rest checks: it indexes the table as a size_t.
bool resting_set::rest(vantorel_connection_t *conn)
{
	int fd = conn->socket.socket;
	try {
		// At least doubling keeps regrowth rare: with 8 slots, descriptor 8 gives max(9, 16) = 16
		// and descriptor 40 gives max(41, 16) = 41.
		if (size_t(fd) >= by_fd_.size())
			by_fd_.resize(std::max(size_t(fd) + 1, by_fd_.size() * 2), nullptr);
	} catch (const std::bad_alloc &) {
		return false;
	}
	if (by_fd_[size_t(fd)] != nullptr)
		return false;
	resting *r = static_cast<resting *>(malloc(sizeof(resting)));
	if (r == nullptr)
		return false;

	r->vserver         = conn->vserver;
	r->address         = conn->socket.client_addr;
	r->address_len     = conn->socket.client_addr_len;
	r->fd              = fd;
	r->id              = conn->id;
	r->keepalive       = conn->keepalive;
	r->keepalive_spent = conn->keepalive_spent;
	r->timeout         = conn->timeout;

	/* After the last one, unless a connection that had to wait for its
	 * first byte (no fresh time-out then) came to rest before. */
	resting *before = last_;
	// Walks back from the latest: with time-outs 10, 20, 30, a new 20 passes 30 and lands after
	// the old 20, so equal ones keep their order of arrival. A new 5 passes all three, `before`
	// ends as null and the record becomes the first.
	while (before != nullptr && before->timeout > r->timeout)
		before = before->earlier;
	r->earlier = before;
	r->later   = before != nullptr ? before->later : first_;
	if (r->later != nullptr)
		r->later->earlier = r;
	else
		last_ = r;
	if (before != nullptr)
		before->later = r;
	else
		first_ = r;
	by_fd_[size_t(fd)] = r;
	count_++;

	/* The socket is the resting record's now. */
	conn->socket.socket = -1;
	vantorel_socket_clean(&conn->socket);
	return true;
}

resting *resting_set::on(int fd) const
{
	if (fd < 0 || size_t(fd) >= by_fd_.size())
		return nullptr;
	return by_fd_[size_t(fd)];
}

// Takes the record out of both the list and the table but does not free it. It reads the record's
// links and descriptor, so wake and close call it before their free.
void resting_set::unlink(resting *r)
{
	if (r->earlier != nullptr)
		r->earlier->later = r->later;
	else
		first_ = r->later;
	if (r->later != nullptr)
		r->later->earlier = r->earlier;
	else
		last_ = r->earlier;
	by_fd_[size_t(r->fd)] = nullptr;
	count_--;
}

void resting_set::wake(resting *r, vantorel_connection_t *conn)
{
	unlink(r);
	vantorel_socket_set_sockaddr(&conn->socket, r->fd, &r->address);
	// The call above is not given the address length, so the stored one is put back here.
	conn->socket.client_addr_len = r->address_len;
	conn->vserver                = r->vserver;
	conn->id                     = r->id;
	conn->keepalive              = r->keepalive;
	conn->keepalive_spent        = r->keepalive_spent;
	conn->timeout                = r->timeout;
	free(r);
}

// Walks the whole list in the worst case, as the table is indexed by descriptor only.
resting *resting_set::with_id(uint32_t id) const
{
	for (resting *r = first_; r != nullptr; r = r->later) {
		if (r->id == id)
			return r;
	}
	return nullptr;
}

void resting_set::close(resting *r)
{
	unlink(r);
	vantorel_socket_t socket;
	vantorel_socket_init(&socket);
	// The descriptor moves to a temporary socket before the record is freed, because closing takes
	// a socket object.
	socket.socket = r->fd;
	free(r);
	vantorel_socket_close(&socket);
}

} // namespace vantorel_idle

ret_t vantorel_thread_get_record_counts(vantorel_thread_t *thd, cuint_t *resting, cuint_t *records)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL && resting != NULL && records != NULL, ret_error);
	const vantorel_idle::resting_set *set = vantorel_idle::resting_of(thd);
	*resting = set != NULL ? cuint_t(set->size()) : 0;
	*records = cuint_t(thd->active_list_num + thd->polling_list_num + thd->reuse_list_num);
	return ret_ok;
}

ret_t vantorel_thread_visit_resting(vantorel_thread_t *thd, vantorel_thread_resting_visit_t visit, void *data)
{
	VANTOREL_RETURN_IF_FAIL(thd != NULL && visit != NULL, ret_error);
	const vantorel_idle::resting_set *set = vantorel_idle::resting_of(thd);
	// `later` is read after the visit returns, so `visit` must not wake or close the connection it
	// is shown.
	for (vantorel_idle::resting *r = set != NULL ? set->earliest() : nullptr; r != nullptr; r = r->later) {
		vantorel_socket_t address;
		vantorel_socket_init(&address);
		address.client_addr     = r->address;
		address.client_addr_len = r->address_len;
		address.socket          = r->fd;
		address.status          = socket_reading;
		ret_t ret = visit(data, r->id, &address);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}
