/* Test plug-in "bodies": a handler whose answer the request path chooses,
 * so that one server shows every way a body leaves the engine.
 *
 *   /fixed/N          N bytes with Content-Length; serves byte ranges
 *                     (206 with Content-Range, 416 beyond the end)
 *   /chunked/N/P      N bytes in pieces of P, without a length
 *   /mmap/N           N bytes as a memory block, with Content-Length
 *   /gaps/N           N bytes without a length, an empty piece between two
 *   /status/S         status S (304, 204) with a memory block set all the same
 *   /fail-init        init fails without setting a status
 *   /own/N            N bytes; the handler writes its own head
 *   /park/P           connects to 127.0.0.1:P, parks the connection until
 *                     that peer sends something, and answers "parked:" and
 *                     what it sent
 *   /respin/P         restarts the request internally, as P
 *   /respin-forever   restarts the request internally, as itself
 *   anything else     "hello\n" with Content-Length
 *
 * Byte i of every body is 'a' + i % 26. */
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/buffer.h"
#include "server/connection.h"
#include "server/handler.h"
#include "server/plugin_loader.h"
#include "server/thread.h"

namespace {

struct Buf {
	vantorel_buffer_t b = VANTOREL_BUF_INIT;
	explicit Buf(const char *text) { vantorel_buffer_add(&b, text, strlen(text)); }
	~Buf() { vantorel_buffer_mrproper(&b); }
};

enum class kind { fixed, chunked, mmap, gaps, status, fail_init, own, park, hello };

struct bodies_t {
	vantorel_handler_t handler;
	kind               what;
	long long          total;    /* bytes of the body */
	long long          piece;    /* bytes per step */
	long long          offset;   /* next byte to produce */
	long long          end;      /* one past the last byte to produce */
	int                steps;
	int                status;
	vantorel_socket_t  backend;  /* /park: the peer waited for */
};

constexpr size_t block_size = 1 << 20;
char block[block_size];

void fill_block()
{
	if (block[0] == 'a')
		return;
	for (size_t i = 0; i < block_size; i++)
		block[i] = char('a' + i % 26);
}

std::string path_of(vantorel_connection_t *conn)
{
	return std::string(conn->request.buf != NULL ? conn->request.buf : "", conn->request.len);
}

long long number_after(const std::string &path, size_t from)
{
	return from < path.size() ? atoll(path.c_str() + from) : 0;
}

ret_t add_pattern(vantorel_buffer_t *buf, long long from, long long count)
{
	for (long long i = 0; i < count; i++) {
		char c = char('a' + (from + i) % 26);
		ret_t ret = vantorel_buffer_add(buf, &c, 1);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

ret_t bodies_init(void *module)
{
	vantorel_handler_t    *hdl  = static_cast<vantorel_handler_t *>(module);
	bodies_t              *h    = reinterpret_cast<bodies_t *>(hdl);
	vantorel_connection_t *conn = hdl->connection;

	switch (h->what) {
	case kind::fail_init:
		return ret_error;
	case kind::status:
		conn->error_code = vantorel_http_t(h->status);
		conn->mmaped     = block;
		conn->mmaped_len = 100;
		return ret_ok;
	case kind::mmap:
		if (h->total > (long long)block_size)
			h->total = block_size;
		conn->mmaped     = block;
		conn->mmaped_len = int32_t(h->total);
		return ret_ok;
	case kind::fixed:
		h->end = h->total;
		if (conn->range_start_given || conn->range_end_given) {
			long long first = conn->range_start, last = conn->range_end;
			if (!conn->range_start_given) { /* the last `range_end` bytes */
				first = h->total - conn->range_end;
				last  = h->total - 1;
				if (first < 0)
					first = 0;
			} else if (!conn->range_end_given || last >= h->total) {
				last = h->total - 1;
			}
			if (first >= h->total) {
				conn->range_end  = int32_t(h->total);
				conn->error_code = http_range_not_satisfiable;
				return ret_error;
			}
			conn->error_code = http_partial_content;
			h->offset = first;
			h->end    = last + 1;
		}
		return ret_ok;
	default:
		return ret_ok;
	}
}

ret_t bodies_add_headers(vantorel_handler_t *hdl, vantorel_buffer_t *buf)
{
	bodies_t              *h    = reinterpret_cast<bodies_t *>(hdl);
	vantorel_connection_t *conn = hdl->connection;

	switch (h->what) {
	case kind::fixed:
		if (conn->error_code == http_partial_content)
			vantorel_buffer_add_va(buf, "Content-Range: bytes %lld-%lld/%lld\r\n", h->offset, h->end - 1, h->total);
		return vantorel_buffer_add_va(buf, "Content-Length: %lld\r\n", h->end - h->offset);
	case kind::mmap:
		return vantorel_buffer_add_va(buf, "Content-Length: %lld\r\n", h->total);
	case kind::hello:
		return vantorel_buffer_add_va(buf, "Content-Length: 6\r\n");
	default:
		return ret_ok;
	}
}

ret_t bodies_step(vantorel_handler_t *hdl, vantorel_buffer_t *buf)
{
	bodies_t *h = reinterpret_cast<bodies_t *>(hdl);
	h->steps++;

	switch (h->what) {
	case kind::hello:
		vantorel_buffer_add(buf, "hello\n", 6);
		return ret_eof_have_data;
	case kind::fixed: {
		long long count = h->end - h->offset;
		if (count > 65536)
			count = 65536;
		add_pattern(buf, h->offset, count);
		h->offset += count;
		return h->offset >= h->end ? ret_eof_have_data : ret_ok;
	}
	case kind::chunked: {
		if (h->offset >= h->total)
			return ret_eof;
		long long count = h->total - h->offset < h->piece ? h->total - h->offset : h->piece;
		add_pattern(buf, h->offset, count);
		h->offset += count;
		return ret_ok;
	}
	case kind::gaps:
		/* data, nothing, data, end */
		if (h->steps == 2)
			return ret_ok;
		if (h->offset >= h->total)
			return ret_eof;
	{
		long long count = h->total / 2 > 0 ? h->total / 2 : 1;
		if (count > h->total - h->offset)
			count = h->total - h->offset;
		add_pattern(buf, h->offset, count);
		h->offset += count;
		return ret_ok;
	}
	case kind::park: {
		vantorel_connection_t *conn = hdl->connection;
		if (h->backend.socket < 0) {
			Buf host("127.0.0.1");
			if (vantorel_socket_connect_to(&h->backend, &host.b, cuint_t(h->total), false) != ret_ok)
				return ret_error;
			if (vantorel_thread_deactive_to_polling(conn->thread, conn, h->backend.socket, socket_reading, false) != ret_ok)
				return ret_error;
			return ret_eagain;
		}
		char   got[64];
		size_t n = 0;
		ret_t  ret = vantorel_socket_read(&h->backend, got, sizeof(got), &n);
		if (ret == ret_eagain)
			return ret_eagain;
		if (ret != ret_ok)
			return ret_error;
		vantorel_buffer_add(buf, "parked:", 7);
		vantorel_buffer_add(buf, got, n);
		return ret_eof_have_data;
	}
	case kind::own:
		if (h->steps == 1) {
			vantorel_buffer_add_va(buf, "HTTP/1.0 200 OK\r\nContent-Length: %lld\r\n\r\n", h->total);
			add_pattern(buf, 0, h->total);
			return ret_eof_have_data;
		}
		return ret_eof;
	default:
		return ret_eof;
	}
}

ret_t bodies_free(void *module)
{
	bodies_t *h = static_cast<bodies_t *>(module);
	/* A descriptor the connection still waits for is the connection's to
	 * close. */
	if (h->backend.socket >= 0 && h->backend.socket != h->handler.connection->polling_fd)
		vantorel_socket_close(&h->backend);
	vantorel_socket_mrproper(&h->backend);
	return ret_ok;
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_bodies_new(vantorel_handler_t **handler, vantorel_connection_t *conn,
                                                         vantorel_module_props_t *props);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_bodies_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                                               vantorel_module_props_t **props);

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_handler_t vantorel_bodies_info = {
	{vantorel_handler, VANTOREL_PLUGIN_FUNC(vantorel_handler_bodies_new),
	 VANTOREL_PLUGIN_FUNC(vantorel_handler_bodies_configure), "bodies"},
	(vantorel_http_method_t)(http_get | http_head | http_post | http_options)};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_bodies_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_handler_bodies_configure(vantorel_config_node_t *conf, vantorel_server_t *srv, vantorel_module_props_t **props)
{
	(void)conf;
	(void)srv;
	(void)props;
	return ret_ok;
}

ret_t vantorel_handler_bodies_new(vantorel_handler_t **handler, vantorel_connection_t *conn, vantorel_module_props_t *props)
{
	fill_block();
	{
		std::string path = path_of(conn);
		if (path == "/respin-forever")
			return ret_eagain;
		if (path.compare(0, 8, "/respin/") == 0) {
			std::string target = path.substr(7);
			vantorel_buffer_clean(&conn->request);
			vantorel_buffer_add(&conn->request, target.data(), target.size());
			return ret_eagain;
		}
	}
	bodies_t *n = static_cast<bodies_t *>(calloc(1, sizeof(bodies_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_handler_init_base(&n->handler, conn, VANTOREL_HANDLER_PROPS(props), &vantorel_bodies_info);
	n->handler.module.init = bodies_init;
	n->handler.module.free = bodies_free;
	n->handler.step        = bodies_step;
	n->handler.add_headers = bodies_add_headers;
	vantorel_socket_init(&n->backend);

	std::string path = path_of(conn);
	auto starts = [&](const char *prefix) { return path.compare(0, strlen(prefix), prefix) == 0; };
	if (starts("/fixed/")) {
		n->what  = kind::fixed;
		n->total = number_after(path, 7);
		n->handler.support = hsupport_length | hsupport_range;
	} else if (starts("/chunked/")) {
		n->what  = kind::chunked;
		n->total = number_after(path, 9);
		size_t slash = path.find('/', 9);
		n->piece = slash == std::string::npos ? 1000 : number_after(path, slash + 1);
		if (n->piece <= 0)
			n->piece = 1000;
	} else if (starts("/mmap/")) {
		n->what  = kind::mmap;
		n->total = number_after(path, 6);
		n->handler.support = hsupport_length;
	} else if (starts("/gaps/")) {
		n->what  = kind::gaps;
		n->total = number_after(path, 6);
	} else if (starts("/status/")) {
		n->what   = kind::status;
		n->status = int(number_after(path, 8));
		n->handler.support = hsupport_length | hsupport_error;
	} else if (starts("/fail-init")) {
		n->what = kind::fail_init;
	} else if (starts("/park/")) {
		n->what  = kind::park;
		n->total = number_after(path, 6);
	} else if (starts("/own/")) {
		n->what  = kind::own;
		n->total = number_after(path, 5);
		n->handler.support = hsupport_skip_headers;
	} else {
		n->what = kind::hello;
		n->handler.support = hsupport_length;
	}
	*handler = &n->handler;
	return ret_ok;
}

} // extern "C"
