/* The response side of a connection (server/connection_send.h).
 *
 * A body piece is copied once, by the handler into `buffer`; framing and
 * the head are gathered around it by the vectored write, never copied
 * into it.  The Date line is the thread's copy of the cached clock's
 * text, so building a head reads no clock. */
#include "server/connection_send.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "base/bogotime.h"
#include "base/buffer_append_private.h"
#include "base/dtm.h"
#include "base/util.h"
#include "server/encoder.h"
#include "server/handler.h"
#include "server/nonce.h"
#include "server/response_headers.h"
#include "server/server.h"
#include "server/thread.h"
#include "server/validator.h"

namespace {

// Builds the answer's head, fetches the body piece by piece and writes both, keeping whatever the
// socket did not take for the next call. vantorel_connection_build_header settles keep-alive and
// chunking before it writes the head, since the head announces both. vantorel_connection_step then
// fills `buffer`, encoding and framing the piece, and vantorel_connection_send empties it again; a
// non-empty `buffer` is what tells step that the last piece is still waiting. Progress within a
// chunk lives in `chunked_len`, `chunked_sent` and `chunked_last_package`, which step sets and
// send consumes. After the answer, vantorel_connection_shutdown_wr comes before
// vantorel_connection_linger_read.
constexpr char chunk_trailer[]      = "\r\n";
// Ends the data of the final piece and adds the zero-size chunk in the same write, for when step
// already knows that no more data follows.
constexpr char chunk_trailer_last[] = "\r\n0\r\n\r\n";
// Ends the body when its end is found with no data left to carry it; no data precedes it, so it
// has no leading line break.
constexpr char last_chunk[]         = "0\r\n\r\n";

/* Every response carries at most this many gathered pieces: the head, a
 * chunk's size line, the body piece and the chunk's trailer. */
constexpr int max_pieces = 4;

/* Bytes of a memory block handed to the encoder at a time. */
constexpr size_t encoded_piece_max = 65536;

// Taking the text by array reference keeps its length in the type; a plain char pointer does not
// compile here.
template <size_t N> ret_t add_text(vantorel_buffer_t *buf, const char (&text)[N])
{
	return vantorel_buffer_append_text(buf, text);
}

// Without a handler every support bit reads as unset, so callers need no null check of their own.
cuint_t handler_support(vantorel_connection_t *conn)
{
	return conn->handler != NULL ? conn->handler->support : 0;
}

// Falls back to the global clock text when the connection has no thread or the thread's copy is
// still empty, so the Date line gets no empty value from the thread.
vantorel_buffer_t *date_text(vantorel_connection_t *conn)
{
	if (conn->thread != NULL && conn->thread->bogo_now_strgmt.len > 0)
		return &conn->thread->bogo_now_strgmt;
	return &vantorel_bogonow_strgmt;
}

/* The position of a "Content-Length: " line in `buf`, letter case
 * ignored, or -1. */
long find_length_line(const vantorel_buffer_t *buf)
{
	static const char name[] = "Content-Length: ";
	const size_t name_len = sizeof(name) - 1;
	if (buf->len < name_len)
		return -1;
	// The bound is written as a sum because `len - name_len` would wrap for a short buffer; the
	// comparison below therefore stays inside the text.
	for (size_t i = 0; i + name_len <= buf->len; i++) {
		// The name must open a line: in "X-Content-Length: 5" the match at offset 2 follows a '-',
		// not a line feed, and is passed over.
		if ((i == 0 || buf->buf[i - 1] == '\n') && strncasecmp(buf->buf + i, name, name_len) == 0)
			return long(i);
	}
	return -1;
}

/* ------------------------------------------------------------ the head */

ret_t add_authentication(vantorel_connection_t *conn, vantorel_buffer_t *buf)
{
	ret_t ret = ret_ok;

	// With both bits set the answer carries two challenges, Basic first, and the client picks one.
	if (conn->auth_type & http_auth_basic) {
		ret = add_text(buf, "WWW-Authenticate: Basic realm=\"");
		if (ret == ret_ok)
			ret = vantorel_buffer_add_buffer(buf, conn->realm_ref);
		if (ret == ret_ok)
			ret = add_text(buf, "\"\r\n");
	}
	if (ret != ret_ok || !(conn->auth_type & http_auth_digest))
		return ret;

	/* The client's nonce is repeated only while the table holds it;
	 * otherwise the challenge carries a fresh one. */
	vantorel_nonce_table_t *nonces = conn->server != NULL ? conn->server->nonces : NULL;
	// A Digest challenge cannot be made without a nonce table, so the whole head fails here rather
	// than going out with half a challenge.
	if (nonces == NULL)
		return ret_error;
	vantorel_buffer_t  fresh = VANTOREL_BUF_INIT;
	vantorel_buffer_t *nonce = NULL;
	if (conn->validator != NULL && conn->validator->nonce.len > 0 &&
	    vantorel_nonce_table_check(nonces, &conn->validator->nonce) == ret_ok) {
		nonce = &conn->validator->nonce;
	} else {
		// The thread's scratch buffer saves an allocation; `fresh` serves only a connection
		// without a thread. The scratch content has to last just until the nonce is copied into
		// `buf` below.
		nonce = conn->thread != NULL ? &conn->thread->tmp_buf1 : &fresh;
		vantorel_buffer_clean(nonce);
		ret = vantorel_nonce_table_generate(nonces, conn, nonce);
		if (ret != ret_ok && ret != ret_nomem) {
			vantorel_buffer_mrproper(&fresh);
			return ret;
		}
	}

	ret = add_text(buf, "WWW-Authenticate: Digest realm=\"");
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(buf, conn->realm_ref);
	if (ret == ret_ok)
		ret = add_text(buf, "\", nonce=\"");
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(buf, nonce);
	if (ret == ret_ok)
		ret = add_text(buf, "\", qop=\"auth\", algorithm=MD5");
	// Tells the client that its nonce was the problem and not the password, so it can repeat the
	// request with the new nonce without asking the user again.
	if (ret == ret_ok && conn->auth_stale)
		ret = add_text(buf, ", stale=true");
	if (ret == ret_ok)
		ret = add_text(buf, "\r\n");
	vantorel_buffer_mrproper(&fresh);
	return ret;
}

ret_t add_expiration(vantorel_connection_t *conn, vantorel_buffer_t *buf)
{
	switch (conn->expiration) {
	case vantorel_expiration_none:
		return ret_ok;
	case vantorel_expiration_epoch:
		// A date long past makes the answer stale on arrival, and no-cache says the same to caches
		// that follow Cache-Control.
		return add_text(buf, "Expires: Tue, 01 Jan 1970 00:00:01 GMT\r\nCache-Control: no-cache\r\n");
	case vantorel_expiration_max:
		return add_text(buf, "Expires: Thu, 31 Dec 2037 23:55:55 GMT\r\nCache-Control: max-age=315360000\r\n");
	case vantorel_expiration_time: {
		time_t now = conn->thread != NULL ? conn->thread->bogo_now : vantorel_bogonow_now;
		// Both lines derive from the same lifetime: with `expiration_time` 3600, Expires is one
		// hour after the cached clock and max-age is 3600.
		time_t when = now + time_t(conn->expiration_time);
		struct tm tm_when;
		char text[32];
		if (vantorel_gmtime(&when, &tm_when) == NULL)
			return ret_error;
		size_t len = vantorel_dtm_gmttm2str(text, sizeof(text), &tm_when);
		ret_t ret = add_text(buf, "Expires: ");
		if (ret == ret_ok)
			ret = vantorel_buffer_add(buf, text, len);
		if (ret == ret_ok)
			ret = vantorel_buffer_add_va(buf, "\r\nCache-Control: max-age=%lld\r\n", (long long)conn->expiration_time);
		return ret;
	}
	default:
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_ok;
	}
}

/* The head of the answer, without the handler's lines and the empty line
 * that ends it. */
ret_t build_response_header(vantorel_connection_t *conn, vantorel_buffer_t *buf)
{
	// Starts from an empty buffer, so whatever `buf` held is lost; callers append the remaining
	// lines and the closing empty line.
	vantorel_buffer_clean(buf);

	ret_t ret = add_text(buf, conn->header.version == http_version_10 ? "HTTP/1.0 " : "HTTP/1.1 ");
	if (ret == ret_ok)
		ret = vantorel_http_code_copy(conn->error_code, buf);
	if (ret == ret_ok)
		ret = add_text(buf, "\r\n");

	if (ret == ret_ok) {
		// An upgrade takes precedence over keep-alive. Without a handler the line says close even
		// if `keepalive` still has requests left.
		if (conn->upgrade != http_upgrade_nothing) {
			ret = add_text(buf, "Connection: Upgrade\r\n");
		} else if (conn->handler != NULL && conn->keepalive > 0) {
			ret = add_text(buf, "Connection: Keep-Alive\r\n");
			if (ret == ret_ok && conn->server != NULL)
				ret = vantorel_buffer_append_buffer(buf, &conn->server->timeout_header);
		} else {
			ret = add_text(buf, "Connection: close\r\n");
		}
	}
	if (ret == ret_ok && conn->chunked_encoding)
		ret = add_text(buf, "Transfer-Encoding: chunked\r\n");
	if (ret != ret_ok)
		return ret;

	// Such a handler brings the remaining lines itself. The status, Connection and
	// Transfer-Encoding lines are written before this return because they depend on decisions
	// taken by the connection.
	if (handler_support(conn) & hsupport_full_headers)
		return ret_ok;

	ret = add_text(buf, "Date: ");
	if (ret == ret_ok)
		ret = vantorel_buffer_append_buffer(buf, date_text(conn));
	if (ret == ret_ok)
		ret = add_text(buf, "\r\nServer: ");
	if (ret == ret_ok && conn->server != NULL)
		ret = vantorel_buffer_append_buffer(buf, &conn->server->server_string);
	if (ret == ret_ok)
		ret = add_text(buf, "\r\n");

	// A 401 without a realm goes out without a challenge.
	if (ret == ret_ok && conn->realm_ref != NULL && conn->error_code == http_unauthorized)
		ret = add_authentication(conn, buf);
	if (ret == ret_ok)
		ret = add_expiration(conn, buf);
	if (ret == ret_ok && conn->redirect.len > 0) {
		ret = add_text(buf, "Location: ");
		if (ret == ret_ok)
			ret = vantorel_buffer_add_buffer(buf, &conn->redirect);
		if (ret == ret_ok)
			ret = add_text(buf, "\r\n");
	}
	if (ret == ret_ok && conn->encoder != NULL)
		ret = vantorel_encoder_add_headers(conn->encoder, buf);
	if (ret == ret_ok && conn->header.method == http_options)
		ret = add_text(buf, "Allow: GET, HEAD, POST, OPTIONS\r\n");
	return ret;
}

/* Whether the body's end is marked by its stated length. */
bool length_is_known(vantorel_connection_t *conn)
{
	// Three cases: without hsupport_length the length is unknown; with it alone the handler's word
	// is enough; with hsupport_maybe_length as well, the header lines must really contain a
	// Content-Length. The handler's lines must therefore be in `header_buffer` before this is
	// asked.
	cuint_t support = handler_support(conn);
	if (!(support & hsupport_length))
		return false;
	if (!(support & hsupport_maybe_length))
		return true;
	return find_length_line(&conn->header_buffer) >= 0;
}

/* ------------------------------------------------------------- writing */

/* One vectored write of `pieces`; the bytes written are counted. */
/* One gathered write: ret_ok (bytes counted), ret_eof and ret_eagain as
 * the socket says, ret_error for everything else, which also ends the
 * connection's keep-alive. */
ret_t write_pieces(vantorel_connection_t *conn, struct iovec *pieces, uint16_t count, size_t *written)
{
	*written = 0;
	ret_t ret = vantorel_socket_writev(&conn->socket, pieces, count, written);
	switch (ret) {
	case ret_ok:
		vantorel_connection_tx_add(conn, *written);
		return ret_ok;
	case ret_eof:
	case ret_eagain:
		return ret;
	case ret_error:
		break;
	default:
		VANTOREL_RET_UNKNOWN(ret);
		break;
	}
	// After a failed write the client may hold a partial answer, so no further request can be
	// served on this connection.
	conn->keepalive = 0;
	return ret_error;
}

/* Takes `n` written bytes off the front of the pending head. */
size_t consume_head(vantorel_buffer_t *head, size_t n)
{
	// Returns how many of the written bytes belong to what followed the head. With a 200-byte
	// head, a write of 500 empties it and returns 300; a write of 150 leaves 50 bytes of head and
	// returns 0.
	size_t taken = n < head->len ? n : head->len;
	if (taken == head->len)
		vantorel_buffer_clean(head);
	else if (taken > 0)
		vantorel_buffer_move_to_begin(head, cuint_t(taken));
	return n - taken;
}

/* A memory block goes through the encoder like any body: piece by piece
 * into `buffer`. */
ret_t take_mmaped_piece(vantorel_connection_t *conn)
{
	if (conn->mmaped_len <= 0)
		return ret_eof;
	// A block of 150000 bytes is taken as 65536, 65536 and 18928; the last piece returns
	// ret_eof_have_data, which makes step flush the encoder instead of asking for more.
	size_t take = size_t(conn->mmaped_len) < encoded_piece_max ? size_t(conn->mmaped_len) : encoded_piece_max;
	if (vantorel_buffer_add(&conn->buffer, static_cast<const char *>(conn->mmaped), take) != ret_ok)
		return ret_error;
	conn->mmaped = static_cast<char *>(conn->mmaped) + take;
	conn->mmaped_len -= int32_t(take);
	return conn->mmaped_len > 0 ? ret_ok : ret_eof_have_data;
}

} // namespace

/* --------------------------------------------------------------- head */

int vantorel_connection_answer_has_no_body(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, 0);
	if (conn->header.method == http_head || conn->header.method == http_options)
		return 1;
	return vantorel_http_code_is_bodiless(conn->error_code);
}

// Collects the handler's lines first, because the choice between stated length, chunks and closing
// depends on them, and only then writes the head that announces the choice.
ret_t vantorel_connection_build_header(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn->handler != NULL, ret_error);

	if (conn->handler->support & hsupport_skip_headers)
		return ret_ok;

	// ret_eagain leaves before the head is begun, so a later call starts with the handler's lines
	// again.
	ret_t ret = vantorel_handler_add_headers(conn->handler, &conn->header_buffer);
	switch (ret) {
	case ret_ok:
		break;
	case ret_eof:
	case ret_eagain:
	case ret_error:
		return ret;
	default:
		VANTOREL_RET_UNKNOWN(ret);
		return ret_error;
	}

	/* An encoder changes the length: the handler's length would be a lie. */
	if (conn->encoder != NULL) {
		// Repeats until no such line is left, since each call removes one; a line that cannot be
		// removed returns an error and so ends the loop.
		while (find_length_line(&conn->header_buffer) >= 0) {
			if (vantorel_connection_clean_error_headers(conn) != ret_ok)
				return ret_error;
		}
		// Clearing the bit makes length_is_known answer no below, and also changes how
		// vantorel_connection_send counts `range_end`.
		conn->handler->support &= ~cuint_t(hsupport_length);
	}

	/* A body of unknown length is chunked also on a connection that ends
	 * after it: only the last chunk tells the client that the answer is
	 * whole, where a close could just as well be a transfer cut short. */
	if (!vantorel_connection_answer_has_no_body(conn) && !length_is_known(conn)) {
		bool may_chunk = conn->server != NULL && conn->server->chunked_encoding &&
		                 conn->header.version == http_version_11;
		if (may_chunk) {
			conn->chunked_encoding = true;
		} else {
			// Closing is then the only mark of the body's end. `keepalive` must drop to 0 before
			// the head is built, or the Connection line would promise a connection that is about
			// to end.
			conn->chunked_encoding = false;
			conn->keepalive        = 0;
		}
	}

	ret = build_response_header(conn, &conn->buffer);
	if (ret == ret_ok)
		ret = vantorel_buffer_append_buffer(&conn->buffer, &conn->header_buffer);
	// Applied after the handler's lines are in place and before the empty line, so it works on the
	// complete set of headers while the head is still open.
	if (ret == ret_ok)
		ret = vantorel_response_headers_apply(conn->response_headers, &conn->buffer);
	if (ret == ret_ok)
		ret = add_text(&conn->buffer, "\r\n");
	// Emptied on failure too. Lines left here would be taken by vantorel_connection_send for a
	// waiting head and be written a second time.
	vantorel_buffer_clean(&conn->header_buffer);
	return ret == ret_ok ? ret_ok : ret_error;
}

ret_t vantorel_connection_send_header(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	if (conn->buffer.len == 0)
		return ret_ok;

	size_t written = 0;
	ret_t  ret = vantorel_socket_bufwrite(&conn->socket, &conn->buffer, &written);
	if (ret != ret_ok)
		return ret;
	vantorel_connection_tx_add(conn, written);
	// The unsent rest moves to the front, so the next call simply writes `buffer` from its start.
	if (written < conn->buffer.len) {
		vantorel_buffer_move_to_begin(&conn->buffer, cuint_t(written));
		return ret_eagain;
	}
	vantorel_buffer_clean(&conn->buffer);
	return ret_ok;
}

ret_t vantorel_connection_send_switching(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	// An empty buffer means the answer has not been built yet. After a partial write the rest is
	// still there, and rebuilding it would send the status line twice.
	if (conn->buffer.len == 0) {
		conn->error_code = http_switching_protocols;
		ret_t ret = build_response_header(conn, &conn->buffer);
		if (ret == ret_ok)
			ret = add_text(&conn->buffer, "\r\n");
		if (ret != ret_ok)
			return ret_error;
	}

	ret_t ret = vantorel_connection_send_header(conn);
	switch (ret) {
	case ret_ok:
	case ret_eof:
	case ret_eagain:
	case ret_error:
		return ret;
	default:
		VANTOREL_RET_UNKNOWN(ret);
		return ret;
	}
}

/* --------------------------------------------------------------- body */

ret_t vantorel_connection_step(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn->handler != NULL, ret_error);

	// The waiting piece is already encoded and framed; running it through again would encode it
	// twice and reset `chunked_sent` in the middle of a chunk.
	if (conn->buffer.len > 0)
		return ret_ok;

	// A memory block comes this way only when there is an encoder; otherwise
	// vantorel_connection_send_header_and_mmaped writes it straight from memory.
	ret_t ret = conn->encoder != NULL && conn->mmaped != NULL ? take_mmaped_piece(conn)
	                                                          : vantorel_handler_step(conn->handler, &conn->buffer);
	switch (ret) {
	case ret_ok:
	case ret_eof:
	case ret_eof_have_data:
		break;
	case ret_eagain:
	case ret_ok_and_sent:
	case ret_error:
		return ret;
	default:
		VANTOREL_RET_UNKNOWN(ret);
		return ret;
	}

	if (conn->encoder != NULL) {
		ret_t encoded;
		if (ret == ret_ok) {
			encoded = vantorel_encoder_encode(conn->encoder, &conn->buffer, &conn->encoder_buffer);
		} else {
			// The last input goes in with the flush, and the encoder may still release bytes it
			// held back. Whether the end carries data is therefore judged by the encoder's output
			// and not by the handler's result.
			encoded = vantorel_encoder_flush(conn->encoder, &conn->buffer, &conn->encoder_buffer);
			ret = conn->encoder_buffer.len > 0 ? ret_eof_have_data : ret_eof;
		}
		if (encoded < ret_ok)
			return encoded;
		// Swapping puts the encoded bytes where send looks for them without copying; the raw input
		// ends up in `encoder_buffer` and is dropped.
		vantorel_buffer_swap_buffers(&conn->buffer, &conn->encoder_buffer);
		vantorel_buffer_clean(&conn->encoder_buffer);
	}

	/* Nothing came out (an encoder holding its input back, say): there is
	 * nothing to frame or send; the handler is asked again. */
	if (conn->buffer.len == 0) {
		// A size line for zero bytes would itself be the end mark of a chunked body, so an empty
		// piece in mid-body must not be framed.
		if (ret == ret_ok)
			return ret_eagain;
		ret = ret_eof;
	}

	if (!conn->chunked_encoding)
		return ret;

	if (ret == ret_eof) {
		// The end mark is already complete framing. Turning chunking off makes send write it as
		// plain bytes instead of wrapping it in a chunk of its own.
		conn->chunked_encoding = false;
		return add_text(&conn->buffer, last_chunk) == ret_ok ? ret_eof_have_data : ret_error;
	}

	// The size line is made from the encoded length, so this has to follow the swap. A piece of
	// 4096 bytes gets "1000", as chunk sizes are hexadecimal.
	conn->chunked_last_package = (ret == ret_eof_have_data);
	vantorel_buffer_clean(&conn->chunked_len);
	if (vantorel_buffer_ensure_size(&conn->chunked_len, 13) != ret_ok ||
	    vantorel_buffer_add_ulong16(&conn->chunked_len, culong_t(conn->buffer.len)) != ret_ok ||
	    add_text(&conn->chunked_len, "\r\n") != ret_ok)
		return ret_error;
	conn->chunked_sent = 0;
	return ret;
}

int vantorel_connection_has_pending_output(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, 0);
	// The size line counts only while chunking is on, the same condition under which send would
	// frame the piece.
	return conn->header_buffer.len > 0 || conn->buffer.len > 0 ||
	       (conn->chunked_encoding && conn->chunked_len.len > 0);
}

ret_t vantorel_connection_send(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	vantorel_buffer_t *head = &conn->header_buffer;
	// An empty `chunked_len` means that no chunk is prepared, for instance when only the head
	// waits.
	const bool framed = conn->chunked_encoding && conn->chunked_len.len > 0;

	struct iovec all[max_pieces];
	uint16_t     count = 0;
	if (head->len > 0)
		all[count++] = {head->buf, head->len};

	/* The piece: with chunking, its size line, the data and the trailer,
	 * of which the first `chunked_sent` bytes already went. */
	struct iovec piece[3];
	uint16_t     piece_count = 0;
	struct iovec rest[3];
	uint16_t     rest_count = 0;
	if (framed) {
		const char *trailer     = conn->chunked_last_package ? chunk_trailer_last : chunk_trailer;
		size_t      trailer_len = conn->chunked_last_package ? sizeof(chunk_trailer_last) - 1 : sizeof(chunk_trailer) - 1;
		piece[piece_count++] = {conn->chunked_len.buf, conn->chunked_len.len};
		piece[piece_count++] = {conn->buffer.buf, conn->buffer.len};
		piece[piece_count++] = {const_cast<char *>(trailer), trailer_len};
		// The pieces are rebuilt in full on every call and the sent part is skipped. With
		// "1000\r\n", 4096 bytes and a 2-byte trailer the chunk is 4104 bytes; after 1000 sent
		// bytes the size line and 994 bytes of data are left out.
		if (vantorel_iovec_skip_sent(piece, piece_count, rest, &rest_count, conn->chunked_sent) != ret_ok)
			return ret_error;
	} else if (conn->buffer.len > 0) {
		rest[rest_count++] = {conn->buffer.buf, conn->buffer.len};
	}
	for (uint16_t i = 0; i < rest_count; i++) {
		if (rest[i].iov_len > 0)
			all[count++] = rest[i];
	}
	if (count == 0)
		return ret_ok;

	size_t written = 0;
	ret_t  ret = write_pieces(conn, all, count, &written);
	if (ret != ret_ok)
		return ret;

	// The head comes first in the write, so it absorbs written bytes first; what remains belongs
	// to the piece and may include chunk framing.
	size_t body_written = consume_head(head, written);
	if (!(handler_support(conn) & hsupport_length))
		conn->range_end += int32_t(body_written);
	// The socket stopped inside the head, so nothing of the piece has gone and its state stays as
	// it is.
	if (head->len > 0)
		return ret_eagain;

	if (framed) {
		conn->chunked_sent += cuint_t(body_written);
		// Compared with the full pieces, since `chunked_sent` counts from the start of the size
		// line. The data stays in `buffer` unmoved until the whole chunk is out; shifting it would
		// make that count wrong.
		if (vantorel_iovec_was_sent(piece, piece_count, conn->chunked_sent) != ret_ok)
			return ret_eagain;
		vantorel_buffer_clean(&conn->chunked_len);
		vantorel_buffer_clean(&conn->buffer);
		conn->chunked_sent = 0;
		return ret_ok;
	}

	if (body_written >= conn->buffer.len) {
		vantorel_buffer_clean(&conn->buffer);
		return ret_ok;
	}
	// An unframed piece keeps no count; its rest is moved to the front instead.
	if (body_written > 0)
		vantorel_buffer_move_to_begin(&conn->buffer, cuint_t(body_written));
	return ret_eagain;
}

ret_t vantorel_connection_send_header_and_mmaped(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	struct iovec pieces[2];
	uint16_t     count = 0;
	if (conn->buffer.len > 0)
		pieces[count++] = {conn->buffer.buf, conn->buffer.len};
	if (conn->mmaped != NULL && conn->mmaped_len > 0)
		pieces[count++] = {conn->mmaped, size_t(conn->mmaped_len)};
	if (count == 0)
		return ret_ok;

	size_t written = 0;
	ret_t  ret = write_pieces(conn, pieces, count, &written);
	if (ret != ret_ok)
		return ret;

	// `buffer` holds only the head here, so bytes beyond it were taken from the memory block.
	size_t body_written = consume_head(&conn->buffer, written);
	if (conn->buffer.len > 0)
		return ret_eagain;
	// Pointer and length advance together, so the next call finds `buffer` empty and resumes the
	// block where this write stopped.
	conn->mmaped = static_cast<char *>(conn->mmaped) + body_written;
	conn->mmaped_len -= int32_t(body_written);
	return conn->mmaped_len > 0 ? ret_eagain : ret_ok;
}

/* ---------------------------------------------------------- the ending */

ret_t vantorel_connection_shutdown_wr(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	// Set before the shutdown, so from here on the socket is marked as plain, for the lingering
	// reads as well.
	conn->socket.is_tls = non_TLS;
	time_t now = conn->thread != NULL ? conn->thread->bogo_now : vantorel_bogonow_now;
	// The deadline is an absolute time taken from the cached clock, not a duration.
	conn->timeout = int32_t(now + 3);
	return vantorel_socket_shutdown(&conn->socket, VANTOREL_SHUT_WR);
}

ret_t vantorel_connection_linger_read(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn->thread != NULL, ret_error);

	vantorel_buffer_t *scratch = &conn->thread->tmp_buf1;
	// One byte of the buffer is held back: a size of 4097 gives reads of up to 4096 bytes. The
	// bytes land in the thread's scratch buffer without changing its length, and each read
	// overwrites the last.
	if (scratch->size < 4097 && vantorel_buffer_ensure_size(scratch, 4097) != ret_ok)
		return ret_error;
	int room = int(scratch->size - 1);

	for (int attempt = 0; attempt < 2; attempt++) {
		size_t got = 0;
		ret_t  ret = vantorel_socket_read(&conn->socket, scratch->buf, room, &got);
		switch (ret) {
		case ret_ok:
			// A full read suggests that more is waiting, so it is followed by one more; two reads
			// at most keep a client that sends without pause from holding the thread.
			if (int(got) == room && attempt == 0)
				continue;
			return ret_ok;
		case ret_eof:
		case ret_eagain:
		case ret_error:
			return ret;
		default:
			VANTOREL_RET_UNKNOWN(ret);
			return ret_error;
		}
	}
	return ret_ok;
}

// Removes the first such line only; an empty buffer or one without the line is a success with
// nothing changed.
ret_t vantorel_connection_clean_error_headers(vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	vantorel_buffer_t *lines = &conn->header_buffer;
	if (lines->len == 0)
		return ret_ok;
	long start = find_length_line(lines);
	if (start < 0)
		return ret_ok;

	// Searches from the start of the line, so the carriage return found is the one that ends it; a
	// line without one is an error and stays in place.
	const char *cr = static_cast<const char *>(memchr(lines->buf + start, '\r', lines->len - size_t(start)));
	if (cr == NULL)
		return ret_error;
	// Takes the line break along, so no empty line is left to end the head early. "Content-Length:
	// 12\r\n" at offset 0 has its carriage return at 18, `end` becomes 19 and then 20, and 20
	// bytes are removed.
	size_t end = size_t(cr - lines->buf) + 1;
	if (end < lines->len && lines->buf[end] == '\n')
		end++;
	return vantorel_buffer_remove_chunk(lines, cuint_t(start), cuint_t(end - size_t(start)));
}
