/* The response side of a connection: the response head, the body steps of
 * the handler (through the content encoder, framed as chunks when the
 * length is not known), the writes, and the half-close and lingering read
 * that end a connection cleanly.
 *
 * The thread (server/thread.h) calls these from the phases that build and
 * send the answer.  Writes gather what is ready into one vectored write:
 * the head goes out with the first body piece (or with the memory block a
 * handler set), and a chunk goes out with its size line and trailer, the
 * body never copied for it.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_CONNECTION_SEND_H
#define VANTOREL_CONNECTION_SEND_H

#include "base/common.h"
#include "server/connection.h"

VANTOREL_BEGIN_C_DECLS

/* Builds the complete head into `buffer`: the status line, the Connection
 * line, chunking, Date (the cached text), Server, the authentication
 * challenge of a 401, expiry, Location, the encoder's lines, Allow for
 * OPTIONS, then the handler's lines.  The length of the body counts as
 * known only when the handler states it; an encoder changes the length,
 * so its Content-Length line is dropped then.  Without a known length the
 * body is chunked (HTTP/1.1, chunking allowed) or the connection closes
 * after it.  Answers without a body (HEAD, OPTIONS, 1xx, 204, 304) are
 * never chunked.  A handler that writes its own head gets none.
 * `header_buffer` is empty afterwards. */
VANTOREL_EXPORT ret_t vantorel_connection_build_header  (vantorel_connection_t *conn);

/* Writes `buffer` (the head): ret_ok when all of it went, ret_eagain with
 * the rest kept, or the write's result. */
VANTOREL_EXPORT ret_t vantorel_connection_send_header   (vantorel_connection_t *conn);

/* The 101 answer of a protocol switch. */
VANTOREL_EXPORT ret_t vantorel_connection_send_switching (vantorel_connection_t *conn);

/* Asks the handler for the next body piece into `buffer` (unless a piece
 * is still there to send), passes it through the encoder and prepares its
 * chunk framing.  An empty piece is never framed: the answer is then
 * ret_eagain and the handler is stepped again at the next turn. */
VANTOREL_EXPORT ret_t vantorel_connection_step          (vantorel_connection_t *conn);

/* Writes what is pending, in one vectored write: a head that waits in
 * `header_buffer` (the thread puts it there to send it with the first
 * piece), then the piece in `buffer`, framed when chunked.  ret_ok when
 * all of it went, ret_eagain with the rest kept, ret_eof, ret_error. */
VANTOREL_EXPORT ret_t vantorel_connection_send          (vantorel_connection_t *conn);

/* Writes the head in `buffer` and the memory block (`mmaped`,
 * `mmaped_len`) in one vectored write. */
VANTOREL_EXPORT ret_t vantorel_connection_send_header_and_mmaped (vantorel_connection_t *conn);

/* Whether anything of the answer is still to be written. */
VANTOREL_EXPORT int   vantorel_connection_has_pending_output (vantorel_connection_t *conn);

/* Half-close: the write side is shut down and the client has 3 seconds
 * to close its side; linger_read discards what it still sends. */
VANTOREL_EXPORT ret_t vantorel_connection_shutdown_wr   (vantorel_connection_t *conn);
VANTOREL_EXPORT ret_t vantorel_connection_linger_read   (vantorel_connection_t *conn);

/* Removes a Content-Length line from `header_buffer`. */
VANTOREL_EXPORT ret_t vantorel_connection_clean_error_headers (vantorel_connection_t *conn);

/* Whether the answer to this request carries no body: HEAD and OPTIONS
 * requests, and the statuses 1xx, 204 and 304. */
VANTOREL_EXPORT int   vantorel_connection_answer_has_no_body (vantorel_connection_t *conn);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CONNECTION_SEND_H */
