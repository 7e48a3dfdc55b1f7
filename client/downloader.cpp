/* The downloader: one HTTP exchange, one socket operation per step.
 *
 * A step moves through the phases init (build the head, connect), send
 * headers, send post (the request body), read headers (until the parser
 * finds the end of the reply head) and step (the body).  Every phase that
 * would block returns and is resumed by the next step, so the same code
 * serves the blocking caller and the poller-driven variant.
 *
 * The end of a reply body is known from its Content-Length, from chunked
 * transfer coding (decoded in place as it arrives, so `body` receives the
 * document itself), or from the server closing the connection. */
#include "client/downloader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/ascii_private.h"
#include "base/tls.h"
#include "base/trace.h"
#include "base/util.h"

namespace {

/* Bytes read per step. */
constexpr size_t read_size = 2048;

/* Bytes of the request body staged for one write. */
constexpr cuint_t post_chunk = 16384;

/* A reply head longer than this is refused rather than buffered forever. */
constexpr cuint_t max_reply_header = 64 * 1024;

/* All the heads of one exchange together, interim replies included: a
 * server that sends 100 Continue without end is not waited for forever. */
constexpr cuint_t max_reply_heads = 256 * 1024;

/* The largest length a reply may announce. */
constexpr cullong_t max_content_length = cullong_t(INT64_MAX);

/* What the 32-bit fields show of a 64-bit count. */
cuint_t saturated(cullong_t n)
{
	return n > UINT32_MAX ? cuint_t(UINT32_MAX) : cuint_t(n);
}

/* Limits of the chunked framing: a size line with its extensions, all the
 * trailer lines together. */
constexpr cuint_t max_chunk_line   = 4096;
constexpr cuint_t max_trailer      = 16 * 1024;
constexpr cullong_t max_chunk_size = cullong_t(1) << 56;

enum chunk_state : int {
	chunk_size_first = 0,  /* first hex digit of a size line */
	chunk_size_digits,     /* further digits */
	chunk_size_blank,      /* blanks after the digits */
	chunk_size_ext,        /* extensions after ';', up to the line end */
	chunk_size_lf,         /* LF after the CR of a size line */
	chunk_data,            /* `remaining` bytes of data */
	chunk_data_cr,         /* the CRLF that ends the data */
	chunk_data_lf,
	chunk_trailer_start,   /* start of a trailer line, or the final empty line */
	chunk_trailer_line,
	chunk_trailer_lf,      /* LF of the final empty line */
	chunk_done
};

void status_set(vantorel_downloader_t *d, int bits)
{
	d->status = vantorel_downloader_status_t(d->status | bits);
}

void status_clear(vantorel_downloader_t *d, int bits)
{
	d->status = vantorel_downloader_status_t(d->status & ~bits);
}

using vantorel_ascii::hex_value;

/* Where a size line leads once it has ended. */
int after_size_line(const vantorel_downloader_chunk_t &c)
{
	return c.remaining ? chunk_data : chunk_trailer_start;
}

/* One framing byte (not chunk data); ret_error when it breaks the coding. */
ret_t chunk_framing_byte(vantorel_downloader_chunk_t &c, char ch)
{
	switch (c.state) {
	case chunk_size_first:
	case chunk_size_digits: {
		int v = hex_value(ch);
		if (v >= 0) {
			if (c.remaining >= max_chunk_size)
				return ret_error;
			c.remaining = c.remaining * 16 + cullong_t(v);
			c.state = chunk_size_digits;
			return ret_ok;
		}
		if (c.state == chunk_size_first)
			return ret_error;
		c.state = chunk_size_blank;
		return chunk_framing_byte(c, ch);
	}
	case chunk_size_blank:
		if (ch == ' ' || ch == '\t')
			return ret_ok;
		if (ch == ';')
			c.state = chunk_size_ext;
		else if (ch == '\r')
			c.state = chunk_size_lf;
		else if (ch == '\n')
			c.state = after_size_line(c);
		else
			return ret_error;
		return ret_ok;
	case chunk_size_ext:
		if (ch == '\r')
			c.state = chunk_size_lf;
		else if (ch == '\n')
			c.state = after_size_line(c);
		return ret_ok;
	case chunk_size_lf:
		if (ch != '\n')
			return ret_error;
		c.state = after_size_line(c);
		return ret_ok;
	case chunk_data_cr:
		if (ch == '\r')
			c.state = chunk_data_lf;
		else if (ch == '\n')
			c.state = chunk_size_first;
		else
			return ret_error;
		return ret_ok;
	case chunk_data_lf:
		if (ch != '\n')
			return ret_error;
		c.state = chunk_size_first;
		return ret_ok;
	case chunk_trailer_start:
		if (ch == '\r')
			c.state = chunk_trailer_lf;
		else if (ch == '\n')
			c.state = chunk_done;
		else
			c.state = chunk_trailer_line;
		return ret_ok;
	case chunk_trailer_line:
		if (ch == '\n')
			c.state = chunk_trailer_start;
		return ret_ok;
	case chunk_trailer_lf:
		if (ch != '\n')
			return ret_error;
		c.state = chunk_done;
		return ret_ok;
	default:
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}
}

/* Decodes the chunked bytes body[from, len) in place: data bytes move down
 * over the framing, so the buffer ends with the decoded document.  The
 * number of document bytes gained goes to `*decoded`.  Whatever follows
 * the last chunk does not belong to this reply and is dropped. */
ret_t chunk_decode(vantorel_downloader_t *d, cuint_t from, cuint_t *decoded)
{
	vantorel_downloader_chunk_t &c = d->chunk;
	char   *buf = d->body.buf;
	cuint_t in  = from;
	cuint_t out = from;
	cuint_t end = d->body.len;
	ret_t   ret = ret_ok;

	while (in < end && c.state != chunk_done) {
		if (c.state == chunk_data) {
			cullong_t n = end - in;
			if (n > c.remaining)
				n = c.remaining;
			memmove(buf + out, buf + in, size_t(n));
			in  += cuint_t(n);
			out += cuint_t(n);
			c.remaining -= n;
			if (c.remaining == 0)
				c.state = chunk_data_cr;
			continue;
		}

		int before = c.state;
		ret = chunk_framing_byte(c, buf[in]);
		if (ret != ret_ok)
			break;
		in++;

		if (before <= chunk_size_lf && ++c.line_len > max_chunk_line) {
			ret = ret_error;
			break;
		}
		if (before >= chunk_trailer_start && ++c.trailer_len > max_trailer) {
			ret = ret_error;
			break;
		}
		if (c.state == chunk_size_first) {
			c.remaining = 0;
			c.line_len  = 0;
		}
	}

	/* Only decoded bytes stay; framing and bytes after the end go. */
	*decoded = out - from;
	d->body.len = out;
	if (buf != NULL)
		buf[out] = '\0';
	return ret;
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
	return vantorel_ascii::equal_nocase(a, b);
}

std::string_view trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

/* What the Transfer-Encoding lines of a reply say: the last coding
 * applied decides how the body ends. */
struct transfer_coding {
	bool present = false;
	bool chunked_last = false;
};

ret_t note_transfer_coding(vantorel_buffer_t *name, vantorel_buffer_t *value, void *data)
{
	auto *coding = static_cast<transfer_coding *>(data);
	if (!equal_ignoring_case(std::string_view(name->buf, name->len), "Transfer-Encoding"))
		return ret_ok;

	std::string_view v(value->buf, value->len);
	size_t comma = v.rfind(',');
	std::string_view last = trim(comma == std::string_view::npos ? v : v.substr(comma + 1));
	size_t params = last.find(';');
	if (params != std::string_view::npos)
		last = trim(last.substr(0, params));
	if (last.empty())
		return ret_ok;

	coding->present      = true;
	coding->chunked_last = equal_ignoring_case(last, "chunked");
	return ret_ok;
}

ret_t take_content_length(vantorel_downloader_t *d, vantorel_buffer_t *tmp1)
{
	vantorel_buffer_clean(tmp1);
	ret_t ret = vantorel_header_copy_known(d->header, header_content_length, tmp1);
	if (ret != ret_ok)
		return ret;

	/* A length that does not read as a number cannot frame the body. */
	cullong_t n = 0;
	if (tmp1->len == 0)
		return ret_error;
	for (cuint_t i = 0; i < tmp1->len; i++) {
		char c = tmp1->buf[i];
		if (c < '0' || c > '9')
			return ret_error;
		n = n * 10 + cullong_t(c - '0');
		if (n > max_content_length)
			return ret_error;
	}
	d->content_length64 = n;
	d->content_length   = saturated(n);
	return ret_ok;
}

/* A 1xx reply other than 101 only announces the final one.  (101 answers
 * an upgrade this client never asks for: it ends the exchange.) */
bool is_interim(const vantorel_downloader_t *d)
{
	int code = int(d->header->response);
	return code >= 100 && code < 200 && code != 101;
}

/* The parsed head's length up to and with its blank line: CRLF, or a bare
 * LF from a server that ends its lines so. */
cuint_t head_length_with_blank_line(const vantorel_downloader_t *d)
{
	cuint_t len = d->header->input_header_len;
	return len + (d->reply_header.buf[len] == '\r' ? 2 : 1);
}

/* Decides how the end of the body will be known. */
ret_t choose_framing(vantorel_downloader_t *d, vantorel_buffer_t *tmp1)
{
	if (d->request.method == http_head || vantorel_http_code_is_bodiless(d->header->response)) {
		d->body_framing = downloader_body_none;
		return ret_ok;
	}

	transfer_coding coding;
	vantorel_header_foreach_unknown(d->header, note_transfer_coding, &coding);
	if (coding.present) {
		/* A length beside a transfer coding is ignored. */
		d->body_framing = coding.chunked_last ? downloader_body_chunked : downloader_body_close;
		return ret_ok;
	}

	ret_t ret = take_content_length(d, tmp1);
	if (ret == ret_ok) {
		d->body_framing = downloader_body_length;
		return ret_ok;
	}
	if (ret != ret_not_found)
		return ret_error;

	d->body_framing = downloader_body_close;
	return ret_ok;
}

bool body_complete(vantorel_downloader_t *d)
{
	switch (d->body_framing) {
	case downloader_body_none:
		return true;
	case downloader_body_length:
		return d->body_received >= d->content_length64;
	case downloader_body_chunked:
		return d->chunk.state == chunk_done;
	case downloader_body_close:
		return (d->status & downloader_status_finished) != 0;
	}
	return false;
}

ret_t report_complete(vantorel_downloader_t *d)
{
	if (!(d->status & downloader_status_finished))
		VANTOREL_TRACE("downloader", "body complete: %llu bytes\n", (unsigned long long)d->body_received);
	status_set(d, downloader_status_data_available | downloader_status_finished);
	return ret_eof_have_data;
}

/* New body bytes body[from, len) arrived: decode or bound them, count them. */
ret_t take_body_bytes(vantorel_downloader_t *d, cuint_t from)
{
	cuint_t gained = d->body.len - from;

	switch (d->body_framing) {
	case downloader_body_chunked:
		if (chunk_decode(d, from, &gained) != ret_ok)
			return ret_error;
		break;
	case downloader_body_length: {
		cullong_t missing = d->content_length64 - d->body_received;
		if (gained > missing) {
			vantorel_buffer_drop_ending(&d->body, cuint_t(gained - missing));
			gained = cuint_t(missing);
		}
		break;
	}
	case downloader_body_none:
		vantorel_buffer_drop_ending(&d->body, gained);
		gained = 0;
		break;
	case downloader_body_close:
		break;
	}
	d->body_received += gained;
	d->info.body_recv = saturated(d->body_received);
	if (gained > 0)
		status_set(d, downloader_status_data_available);
	return ret_ok;
}

ret_t connect_to(vantorel_downloader_t *d, vantorel_buffer_t *host, cuint_t port)
{
	if (host->len == 0)
		return ret_error;

	VANTOREL_TRACE("downloader", "connecting to %s:%u\n", host->buf, unsigned(port));
	ret_t ret = vantorel_socket_connect_to(&d->socket, host, port, false);
	if (ret == ret_not_found) {
		VANTOREL_TRACE("downloader", "no address for %s\n", host->buf);
		return ret_error;
	}
	VANTOREL_TRACE("downloader", "connect: %s\n", ret == ret_ok ? "done" : ret == ret_eagain ? "in progress" : "failed");
	return ret;
}

ret_t phase_init(vantorel_downloader_t *d, vantorel_buffer_t *tmp1, vantorel_buffer_t *tmp2)
{
	/* An https request through a proxy needs a tunnel, which is not
	 * built: sent as it is, the request and its credentials would cross
	 * the network in the clear. */
	if (d->request.url.protocol == https && d->proxy.len > 0)
		return ret_no_sys;

	if (d->post != NULL) {
		cint_t len = 0;
		d->request.method = http_post;
		vantorel_post_walk_reset(d->post);
		vantorel_post_get_len(d->post, &len);
		d->request.post_len = len;
	}
	if (d->proxy.len > 0)
		vantorel_request_header_uses_proxy(&d->request, true);

	vantorel_buffer_clean(&d->request_header);
	ret_t ret = vantorel_request_header_build_string(&d->request, &d->request_header, tmp1, tmp2);
	if (ret != ret_ok)
		return ret;
	VANTOREL_TRACE("downloader", "request head of %u bytes built\n", unsigned(d->request_header.len));

	if (d->socket.socket < 0) {
		ret = vantorel_downloader_connect(d);
		if (ret < ret_ok)
			return ret;
	}
	d->phase = downloader_phase_send_headers;
	return ret_ok;
}

ret_t phase_send_headers(vantorel_downloader_t *d)
{
	size_t written = 0;
	ret_t ret = vantorel_socket_bufwrite(&d->socket, &d->request_header, &written);
	if (ret == ret_eagain)
		return ret_eagain;
	if (ret != ret_ok)
		return ret_error;

	vantorel_buffer_move_to_begin(&d->request_header, cuint_t(written));
	if (d->request_header.len > 0)
		return ret_eagain;

	VANTOREL_TRACE("downloader", "request head sent\n");
	status_set(d, downloader_status_headers_sent);
	d->phase = downloader_phase_send_post;
	return ret_ok;
}

/* The body goes out through the now empty head buffer, one write per
 * step, so that a partial write keeps its tail for the next step. */
ret_t phase_send_post(vantorel_downloader_t *d)
{
	if (d->post != NULL) {
		vantorel_buffer_t *staged = &d->request_header;
		ret_t ret;

		if (staged->len == 0 && vantorel_post_walk_finished(d->post) != ret_ok) {
			ret = vantorel_post_walk_read(d->post, staged, post_chunk);
			if (ret != ret_ok && ret != ret_eagain)
				return ret_error;
		}
		if (staged->len > 0) {
			size_t written = 0;
			ret = vantorel_socket_bufwrite(&d->socket, staged, &written);
			if (ret == ret_eagain)
				return ret_eagain;
			if (ret != ret_ok)
				return ret_error;
			vantorel_buffer_move_to_begin(staged, cuint_t(written));
		}
		if (staged->len > 0 || vantorel_post_walk_finished(d->post) != ret_ok)
			return ret_eagain;
	}

	if (d->post != NULL)
		VANTOREL_TRACE("downloader", "request body sent\n");
	status_set(d, downloader_status_post_sent);
	d->phase = downloader_phase_read_headers;
	return ret_ok;
}

ret_t downloader_header_read(vantorel_downloader_t *d)
{
	size_t got = 0;
	ret_t ret = vantorel_socket_bufread(&d->socket, &d->reply_header, read_size, &got);
	d->info.headers_recv += uint32_t(got);

	switch (ret) {
	case ret_ok:
	case ret_eof:
	case ret_eagain:
	case ret_error:
		return ret;
	default:
		VANTOREL_PRINT_AT("Unknown ret code %d\n", int(ret));
		VANTOREL_SHOULDNT_HAPPEN();
		return ret;
	}
}

ret_t phase_step(vantorel_downloader_t *d);

ret_t phase_read_headers(vantorel_downloader_t *d, vantorel_buffer_t *tmp1)
{
	ret_t ret = downloader_header_read(d);
	if (ret != ret_ok)
		return ret;

	/* Interim replies (100 Continue, 102 Processing, 103 Early Hints) come
	 * before the real one on the same connection: each is dropped and the
	 * search starts over behind it. */
	cuint_t head_len;
	for (;;) {
		ret = vantorel_header_has_header(d->header, &d->reply_header, d->reply_header.len);
		if (ret == ret_not_found) {
			if (d->reply_header.len > max_reply_header || d->info.headers_recv > max_reply_heads)
				return ret_error;
			return ret_eagain;
		}
		if (ret != ret_ok)
			return ret_error;

		vantorel_http_t error_code = http_unset;
		if (vantorel_header_parse(d->header, &d->reply_header, &error_code) != ret_ok)
			return ret_error;
		head_len = head_length_with_blank_line(d);
		if (!is_interim(d))
			break;
		if (d->info.headers_recv > max_reply_heads)
			return ret_error;
		VANTOREL_TRACE("downloader", "interim reply %d skipped\n", int(d->header->response));
		vantorel_buffer_move_to_begin(&d->reply_header, head_len);
		vantorel_header_clean(d->header);
	}
	if (choose_framing(d, tmp1) != ret_ok)
		return ret_error;
	static const char *const framing_names[] = {"length", "until close", "chunked", "none"};
	VANTOREL_TRACE("downloader", "reply %d, head of %u bytes, body framing: %s\n", int(d->header->response),
	               unsigned(head_len), framing_names[d->body_framing & 3]);

	/* What follows the empty line is the start of the body. */
	if (d->reply_header.len > head_len) {
		cuint_t extra = d->reply_header.len - head_len;
		cuint_t from  = d->body.len;
		if (vantorel_buffer_add(&d->body, d->reply_header.buf + head_len, extra) != ret_ok)
			return ret_nomem;
		vantorel_buffer_drop_ending(&d->reply_header, extra);
		if (take_body_bytes(d, from) != ret_ok)
			return ret_error;
	}

	status_set(d, downloader_status_headers_received);
	d->phase = downloader_phase_step;

	if (body_complete(d))
		return report_complete(d);
	if (d->body_framing == downloader_body_close) {
		/* Nothing tells the end but the close: report what is there. */
		status_set(d, downloader_status_data_available);
		return ret_eof_have_data;
	}
	return phase_step(d);
}

ret_t phase_step(vantorel_downloader_t *d)
{
	if (body_complete(d))
		return report_complete(d);

	/* Never read past an announced length: the bytes behind it belong to
	 * the next reply on the connection. */
	size_t want = read_size;
	if (d->body_framing == downloader_body_length && d->content_length64 - d->body_received < want)
		want = size_t(d->content_length64 - d->body_received);

	cuint_t from = d->body.len;
	size_t  got  = 0;
	ret_t ret = vantorel_socket_bufread(&d->socket, &d->body, want, &got);

	switch (ret) {
	case ret_ok:
		status_clear(d, downloader_status_data_available);
		if (take_body_bytes(d, from) != ret_ok)
			return ret_error;
		if (body_complete(d))
			return report_complete(d);
		if (d->body_framing == downloader_body_close)
			return ret_eof_have_data;
		return ret_ok;
	case ret_eof:
		VANTOREL_TRACE("downloader", "server closed the connection after %llu body bytes\n", (unsigned long long)d->body_received);
		status_clear(d, downloader_status_data_available);
		status_set(d, downloader_status_finished);
		return ret_eof;
	case ret_eagain:
		status_clear(d, downloader_status_data_available);
		return ret_eagain;
	case ret_error:
		return ret_error;
	default:
		VANTOREL_RET_UNKNOWN(ret);
		return ret;
	}
}

} // namespace

/* ------------------------------------------------------------ life cycle */

ret_t vantorel_downloader_init(vantorel_downloader_t *downloader)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	/* The socket first: a failure below ends in mrproper, which must not
	 * take the zeroed descriptor for an open one. */
	memset(downloader, 0, sizeof(*downloader));
	vantorel_socket_init(&downloader->socket);
	downloader->tls_context = NULL;
	ret_t ret = vantorel_request_header_init(&downloader->request);
	if (ret != ret_ok)
		return ret;

	vantorel_buffer_init(&downloader->request_header);
	vantorel_buffer_init(&downloader->reply_header);
	vantorel_buffer_init(&downloader->body);
	vantorel_buffer_init(&downloader->proxy);
	vantorel_buffer_init(&downloader->tmp1);
	vantorel_buffer_init(&downloader->tmp2);

	downloader->post           = NULL;
	downloader->proxy_port     = 0;
	downloader->phase          = downloader_phase_init;
	downloader->status         = downloader_status_none;
	downloader->content_length = 0;
	downloader->body_framing   = downloader_body_length;
	downloader->content_length64 = 0;
	downloader->body_received    = 0;

	return vantorel_header_new(&downloader->header, header_type_response);
}

ret_t vantorel_downloader_new(vantorel_downloader_t **downloader)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	auto *n = static_cast<vantorel_downloader_t *>(malloc(sizeof(vantorel_downloader_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	ret_t ret = vantorel_downloader_init(n);
	if (ret != ret_ok) {
		vantorel_downloader_mrproper(n);
		free(n);
		return ret;
	}
	*downloader = n;
	return ret_ok;
}

ret_t vantorel_downloader_mrproper(vantorel_downloader_t *downloader)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	vantorel_request_header_mrproper(&downloader->request);
	vantorel_buffer_mrproper(&downloader->request_header);
	vantorel_buffer_mrproper(&downloader->reply_header);
	vantorel_buffer_mrproper(&downloader->body);
	vantorel_buffer_mrproper(&downloader->proxy);
	vantorel_buffer_mrproper(&downloader->tmp1);
	vantorel_buffer_mrproper(&downloader->tmp2);
	vantorel_tls_context_free(downloader->tls_context);
	downloader->tls_context = NULL;
	if (downloader->socket.socket >= 0)
		vantorel_socket_close(&downloader->socket);
	if (downloader->header != NULL) {
		vantorel_header_free(downloader->header);
		downloader->header = NULL;
	}
	return ret_ok;
}

ret_t vantorel_downloader_free(vantorel_downloader_t *downloader)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	vantorel_downloader_mrproper(downloader);
	free(downloader);
	return ret_ok;
}

ret_t vantorel_downloader_reuse(vantorel_downloader_t *downloader)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	downloader->phase          = downloader_phase_init;
	downloader->post           = NULL;
	downloader->status         = downloader_status_none;
	downloader->content_length = 0;
	downloader->body_framing   = downloader_body_length;
	downloader->content_length64 = 0;
	downloader->body_received    = 0;
	memset(&downloader->info, 0, sizeof(downloader->info));
	memset(&downloader->chunk, 0, sizeof(downloader->chunk));

	vantorel_buffer_clean(&downloader->request_header);
	vantorel_buffer_clean(&downloader->reply_header);
	vantorel_buffer_clean(&downloader->body);
	vantorel_header_clean(downloader->header);
	return vantorel_request_header_clean(&downloader->request);
}

/* -------------------------------------------------------------- settings */

ret_t vantorel_downloader_set_url(vantorel_downloader_t *downloader, vantorel_buffer_t *url_string)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	return vantorel_request_header_parse_string(&downloader->request, url_string);
}

ret_t vantorel_downloader_set_keepalive(vantorel_downloader_t *downloader, vantorel_boolean_t active)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	downloader->request.keepalive = active;
	return ret_ok;
}

ret_t vantorel_downloader_set_auth(vantorel_downloader_t *downloader, vantorel_buffer_t *user, vantorel_buffer_t *password)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	return vantorel_request_header_set_auth(&downloader->request, http_auth_basic, user, password);
}

ret_t vantorel_downloader_set_proxy(vantorel_downloader_t *downloader, vantorel_buffer_t *proxy, cuint_t port)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(proxy != NULL, ret_error);

	std::string_view host;
	if (proxy->buf != NULL)
		host = std::string_view(proxy->buf, proxy->len);

	/* "scheme://p" and "//p" name the host p. */
	size_t scheme_end = host.find("://");
	if (scheme_end != std::string_view::npos)
		host.remove_prefix(scheme_end + 3);
	else if (host.substr(0, 2) == "//")
		host.remove_prefix(2);
	host = host.substr(0, host.find('/'));

	/* An empty proxy host would mean "no proxy": the requests would go
	 * straight to their targets, which the caller did not ask for. */
	if (host.empty())
		return ret_error;

	vantorel_buffer_clean(&downloader->proxy);
	ret_t ret = vantorel_buffer_add(&downloader->proxy, host.data(), host.size());
	downloader->proxy_port = port;
	return ret;
}

ret_t vantorel_downloader_post_set(vantorel_downloader_t *downloader, vantorel_post_t *post)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	if (downloader->post != NULL)
		VANTOREL_PRINT_AT("WARNING: Overwriting post info\n");
	downloader->post = post;
	return ret_ok;
}

ret_t vantorel_downloader_set_tls(vantorel_downloader_t *downloader, const char *ca_file, vantorel_boolean_t verify)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);
	vantorel_tls_context_t *ctx = NULL;
	ret_t ret = vantorel_tls_context_new_client(&ctx, ca_file, verify);
	if (ret != ret_ok)
		return ret;
	vantorel_tls_context_free(downloader->tls_context);
	downloader->tls_context = ctx;
	return ret_ok;
}

/* --------------------------------------------------------------- driving */

ret_t vantorel_downloader_connect(vantorel_downloader_t *downloader)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	if (downloader->proxy.len > 0) {
		if (downloader->request.url.protocol == https)
			return ret_no_sys;
		vantorel_request_header_uses_proxy(&downloader->request, true);
		return connect_to(downloader, &downloader->proxy, downloader->proxy_port);
	}
	ret_t ret = connect_to(downloader, &downloader->request.url.host, downloader->request.url.port);
	if (ret != ret_ok || downloader->request.url.protocol != https)
		return ret;

	/* The connect blocked, so does the handshake: it is over when the
	 * call returns.  A failed one leaves the session on the socket, which
	 * tells why. */
	ret = vantorel_socket_set_tls_client(&downloader->socket, downloader->tls_context);
	if (ret == ret_ok)
		ret = vantorel_socket_init_client_tls(&downloader->socket, &downloader->request.url.host);
	VANTOREL_TRACE("downloader", "TLS handshake: %s\n", ret == ret_ok ? "done" : "failed");
	return ret == ret_ok ? ret_ok : ret_error;
}

ret_t vantorel_downloader_step(vantorel_downloader_t *downloader, vantorel_buffer_t *ext_tmp1, vantorel_buffer_t *ext_tmp2)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	vantorel_downloader_t *d    = downloader;
	vantorel_buffer_t     *tmp1 = ext_tmp1 ? ext_tmp1 : &d->tmp1;
	vantorel_buffer_t     *tmp2 = ext_tmp2 ? ext_tmp2 : &d->tmp2;
	ret_t ret;

	switch (d->phase) {
	case downloader_phase_init:
		ret = phase_init(d, tmp1, tmp2);
		if (ret != ret_ok)
			return ret;
		[[fallthrough]];
	case downloader_phase_send_headers:
		ret = phase_send_headers(d);
		if (ret != ret_ok)
			return ret;
		[[fallthrough]];
	case downloader_phase_send_post:
		return phase_send_post(d);
	case downloader_phase_read_headers:
		return phase_read_headers(d, tmp1);
	case downloader_phase_step:
		return phase_step(d);
	case downloader_phase_finished:
		status_set(d, downloader_status_finished);
		status_clear(d, downloader_status_data_available);
		return ret_ok;
	default:
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_ok;
	}
}

/* --------------------------------------------------------------- queries */

ret_t vantorel_downloader_get_reply_code(vantorel_downloader_t *downloader, vantorel_http_t *code)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(code != NULL, ret_error);

	*code = downloader->header->response;
	return ret_ok;
}

ret_t vantorel_downloader_get_status(vantorel_downloader_t *downloader, vantorel_downloader_status_t *status)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	if (status != NULL)
		*status = downloader->status;
	return ret_ok;
}

ret_t vantorel_downloader_get_reply_hdr(vantorel_downloader_t *downloader, vantorel_buffer_t **header)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	if (header != NULL)
		*header = &downloader->reply_header;
	return ret_ok;
}

ret_t vantorel_downloader_get_lengths(vantorel_downloader_t *downloader, cullong_t *content_length,
                                      cullong_t *body_received)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	if (content_length != NULL)
		*content_length = downloader->content_length64;
	if (body_received != NULL)
		*body_received = downloader->body_received;
	return ret_ok;
}

ret_t vantorel_downloader_is_request_sent(vantorel_downloader_t *downloader)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	return downloader->phase >= downloader_phase_send_post ? ret_ok : ret_deny;
}

ret_t vantorel_downloader_headers_available(vantorel_downloader_t *downloader)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	return downloader->phase == downloader_phase_step ? ret_ok : ret_deny;
}

ret_t vantorel_downloader_data_available(vantorel_downloader_t *downloader)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	return downloader->phase == downloader_phase_step ? ret_ok : ret_deny;
}

ret_t vantorel_downloader_finished(vantorel_downloader_t *downloader)
{
	VANTOREL_RETURN_IF_FAIL(downloader != NULL, ret_error);

	if (downloader->phase == downloader_phase_finished)
		return ret_ok;
	if (downloader->phase != downloader_phase_step)
		return ret_deny;
	return body_complete(downloader) ? ret_ok : ret_deny;
}
