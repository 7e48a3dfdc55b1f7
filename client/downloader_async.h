/* The poller-driven downloader.
 *
 * The same exchange as vantorel_downloader_t, over a non-blocking socket
 * registered in a poller that the caller owns (and may share with other
 * downloads and descriptors): each step waits for the socket to be ready,
 * for writing while the request goes out and for reading afterwards, then
 * makes one downloader step.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_DOWNLOADER_ASYNC_H
#define VANTOREL_DOWNLOADER_ASYNC_H

#include "base/common.h"
#include "base/fdpoll.h"
#include "client/downloader.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_downloader_t  downloader;
	vantorel_fdpoll_t     *fdpoll_ref;  /* not owned */
	int                    fd_added;    /* descriptor in the poller, -1 when none */
	int                    fd_mode;     /* its registration: 1 writing, 0 reading */
} vantorel_downloader_async_t;

#define VANTOREL_DOWNLOADER_ASYNC(d) ((vantorel_downloader_async_t *)(d))

VANTOREL_EXPORT ret_t vantorel_downloader_async_new      (vantorel_downloader_async_t **adownloader);
VANTOREL_EXPORT ret_t vantorel_downloader_async_init     (vantorel_downloader_async_t *adownloader);
VANTOREL_EXPORT ret_t vantorel_downloader_async_mrproper (vantorel_downloader_async_t *adownloader);
VANTOREL_EXPORT ret_t vantorel_downloader_async_free     (vantorel_downloader_async_t *adownloader);

VANTOREL_EXPORT ret_t vantorel_downloader_async_set_fdpoll (vantorel_downloader_async_t *adownloader, vantorel_fdpoll_t *fdpoll);
VANTOREL_EXPORT ret_t vantorel_downloader_async_connect    (vantorel_downloader_async_t *adownloader);
/* Waits at most one second for the socket, then makes one step; ret_eagain
 * when nothing became ready. */
VANTOREL_EXPORT ret_t vantorel_downloader_async_step       (vantorel_downloader_async_t *adownloader);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_DOWNLOADER_ASYNC_H */
