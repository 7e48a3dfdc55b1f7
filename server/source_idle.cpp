/* The back-end connections a source keeps idle (server/source.h).
 *
 * A connection whose exchange ended exactly where its answer ended is
 * kept for the next request to the same source, newest first: the newest
 * is the one most likely still open at the back end.  Kept connections
 * are not watched by the poller; a back end that closed one has left its
 * end of stream there, which one non-blocking read finds before the
 * connection is used.  A connection older than `keepalive_timeout` is
 * closed instead of used. */
#include "server/source.h"

#include <cstdlib>
#include <vector>

#include "base/bogotime.h"

struct vantorel_source_idle {
	struct kept {
		vantorel_socket_t socket;
		time_t            since;
	};
	std::vector<kept> connections;   /* oldest first */
};

namespace {

void close_kept(vantorel_socket_t *sock)
{
	vantorel_socket_close(sock);
	vantorel_socket_mrproper(sock);
}

/* A kept connection is usable while reading it finds nothing yet: an end
 * of stream, an error or bytes nobody asked for all mean it is not. */
bool still_open(vantorel_socket_t *sock)
{
	char   byte;
	size_t got = 0;
	return vantorel_socket_read(sock, &byte, 1, &got) == ret_eagain;
}

} // namespace

ret_t vantorel_source_take_idle(vantorel_source_t *src, vantorel_socket_t *sock)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL && sock != NULL, ret_error);

	vantorel_source_idle *idle = src->idle;
	if (idle == NULL)
		return ret_not_found;

	while (!idle->connections.empty()) {
		vantorel_source_idle::kept kept = idle->connections.back();
		idle->connections.pop_back();
		bool fresh = vantorel_bogonow_now <= kept.since + time_t(src->keepalive_timeout);
		if (fresh && still_open(&kept.socket)) {
			*sock = kept.socket;
			vantorel_socket_set_status(sock, socket_reading);
			return ret_ok;
		}
		close_kept(&kept.socket);
	}
	return ret_not_found;
}

ret_t vantorel_source_keep_idle(vantorel_source_t *src, vantorel_socket_t *sock)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL && sock != NULL, ret_error);

	if (sock->socket < 0)
		return ret_deny;
	if (src->keepalive == 0 || src->keepalive_timeout == 0) {
		vantorel_socket_close(sock);
		return ret_deny;
	}

	try {
		if (src->idle == NULL)
			src->idle = new vantorel_source_idle;
		vantorel_source_idle *idle = src->idle;
		if (idle->connections.size() >= src->keepalive) {
			/* The oldest makes room: it is the likeliest to be closed by now. */
			close_kept(&idle->connections.front().socket);
			idle->connections.erase(idle->connections.begin());
		}
		idle->connections.push_back({*sock, vantorel_bogonow_now});
	} catch (...) {
		vantorel_socket_close(sock);
		return ret_deny;
	}
	sock->socket = -1;
	sock->status = socket_closed;
	return ret_ok;
}

ret_t vantorel_source_drop_idle(vantorel_source_t *src)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL, ret_error);

	if (src->idle == NULL)
		return ret_ok;
	for (vantorel_source_idle::kept &kept : src->idle->connections)
		close_kept(&kept.socket);
	delete src->idle;
	src->idle = NULL;
	return ret_ok;
}

ret_t vantorel_source_idle_count(vantorel_source_t *src, cuint_t *count)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL && count != NULL, ret_error);
	*count = src->idle != NULL ? cuint_t(src->idle->connections.size()) : 0;
	return ret_ok;
}
