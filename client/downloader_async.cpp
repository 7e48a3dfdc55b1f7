/* The poller-driven downloader: readiness first, then one step.
 *
 * The registration follows the exchange: writing while the head and the
 * body go out, reading from then on (and writing again when the record is
 * reused for a further request), so that a wait sleeps until there is
 * something to do instead of waking at once on a socket that is always
 * writable. */
#include "client/downloader_async.h"

#include <cstdlib>

#include "base/util.h"

namespace {

constexpr int wait_msecs = 1000;

int mode_for(const vantorel_downloader_t *d)
{
	return d->phase <= downloader_phase_send_post ? socket_writing : socket_reading;
}

ret_t follow_phase(vantorel_downloader_async_t *a)
{
	if (a->fd_added < 0)
		return ret_ok;
	int wanted = mode_for(&a->downloader);
	if (wanted == a->fd_mode)
		return ret_ok;
	ret_t ret = vantorel_fdpoll_set_mode(a->fdpoll_ref, a->fd_added, wanted);
	if (ret == ret_ok)
		a->fd_mode = wanted;
	return ret;
}

} // namespace

ret_t vantorel_downloader_async_init(vantorel_downloader_async_t *adownloader)
{
	VANTOREL_RETURN_IF_FAIL(adownloader != NULL, ret_error);

	adownloader->fdpoll_ref = NULL;
	adownloader->fd_added   = -1;
	adownloader->fd_mode    = socket_writing;
	return vantorel_downloader_init(&adownloader->downloader);
}

ret_t vantorel_downloader_async_new(vantorel_downloader_async_t **adownloader)
{
	VANTOREL_RETURN_IF_FAIL(adownloader != NULL, ret_error);

	auto *n = static_cast<vantorel_downloader_async_t *>(malloc(sizeof(vantorel_downloader_async_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	ret_t ret = vantorel_downloader_async_init(n);
	if (ret != ret_ok) {
		vantorel_downloader_mrproper(&n->downloader);
		free(n);
		return ret;
	}
	*adownloader = n;
	return ret_ok;
}

ret_t vantorel_downloader_async_mrproper(vantorel_downloader_async_t *adownloader)
{
	VANTOREL_RETURN_IF_FAIL(adownloader != NULL, ret_error);

	if (adownloader->fd_added >= 0 && adownloader->fdpoll_ref != NULL) {
		vantorel_fdpoll_del(adownloader->fdpoll_ref, adownloader->fd_added);
		adownloader->fd_added = -1;
	}
	return vantorel_downloader_mrproper(&adownloader->downloader);
}

ret_t vantorel_downloader_async_free(vantorel_downloader_async_t *adownloader)
{
	VANTOREL_RETURN_IF_FAIL(adownloader != NULL, ret_error);

	vantorel_downloader_async_mrproper(adownloader);
	free(adownloader);
	return ret_ok;
}

ret_t vantorel_downloader_async_set_fdpoll(vantorel_downloader_async_t *adownloader, vantorel_fdpoll_t *fdpoll)
{
	VANTOREL_RETURN_IF_FAIL(adownloader != NULL, ret_error);

	adownloader->fdpoll_ref = fdpoll;
	return ret_ok;
}

ret_t vantorel_downloader_async_connect(vantorel_downloader_async_t *adownloader)
{
	VANTOREL_RETURN_IF_FAIL(adownloader != NULL, ret_error);

	if (adownloader->fdpoll_ref == NULL)
		return ret_error;

	ret_t ret = vantorel_downloader_connect(&adownloader->downloader);
	if (ret != ret_ok)
		return ret;

	int fd = adownloader->downloader.socket.socket;
	ret = vantorel_fd_set_nonblocking(fd, true);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_fdpoll_add(adownloader->fdpoll_ref, fd, socket_writing);
	if (ret != ret_ok)
		return ret;

	adownloader->fd_added = fd;
	adownloader->fd_mode  = socket_writing;
	return ret_ok;
}

ret_t vantorel_downloader_async_step(vantorel_downloader_async_t *adownloader)
{
	VANTOREL_RETURN_IF_FAIL(adownloader != NULL, ret_error);

	vantorel_fdpoll_t *fdpoll = adownloader->fdpoll_ref;
	VANTOREL_RETURN_IF_FAIL((fdpoll != NULL), ret_error);

	/* A reused record starts over with a request to send. */
	ret_t ret = follow_phase(adownloader);
	if (ret != ret_ok)
		return ret;

	int ready = vantorel_fdpoll_watch(fdpoll, wait_msecs);
	if (ready <= 0)
		return ret_eagain;

	vantorel_downloader_t *d = &adownloader->downloader;
	int rw = mode_for(d);
	if (vantorel_fdpoll_check(fdpoll, d->socket.socket, rw) == -1) {
		VANTOREL_PRINT_AT("Error polling fd=%d rw=%d\n", d->socket.socket, rw);
		return ret_error;
	}

	ret = vantorel_downloader_step(d, NULL, NULL);

	if (follow_phase(adownloader) != ret_ok)
		return ret_error;
	return ret;
}
