/* Test handler plug-in "e2e_body": answers 200 with the request body as it
 * was received (decoded from chunks, when it came chunked), for any
 * method, so that end-to-end tests and conformance checkers see what the
 * engine read. */
#include <cstdlib>

#include "base/post.h"
#include "server/connection.h"
#include "server/handler.h"
#include "server/plugin_loader.h"

extern "C" VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_handler_t vantorel_e2e_body_info;

namespace {

struct body_t {
	vantorel_handler_t handler;
	vantorel_buffer_t  body;
	bool               sent;
};

/* The body is read whole before the answer starts: small bodies only. */
constexpr cuint_t body_max = 1 << 20;

ret_t body_init(void *hdl)
{
	auto *h = static_cast<body_t *>(hdl);
	vantorel_connection_t *conn = h->handler.connection;
	conn->error_code = http_ok;
	vantorel_post_t *post = &conn->post;
	if (vantorel_post_is_empty(post))
		return ret_ok;
	ret_t ret = vantorel_post_walk_reset(post);
	while (ret == ret_ok || ret == ret_eagain) {
		if (h->body.len > body_max)
			return ret_error;
		ret = vantorel_post_walk_read(post, &h->body, 8192);
		if (vantorel_post_walk_finished(post) == ret_ok)
			return ret_ok;
	}
	return ret == ret_eof ? ret_ok : ret;
}

ret_t body_free(void *hdl)
{
	vantorel_buffer_mrproper(&static_cast<body_t *>(hdl)->body);
	return ret_ok;
}

ret_t body_add_headers(vantorel_handler_t *hdl, vantorel_buffer_t *buffer)
{
	auto *h = reinterpret_cast<body_t *>(hdl);
	return vantorel_buffer_add_va(buffer, "Content-Type: application/octet-stream\r\nContent-Length: %u\r\n",
	                              unsigned(h->body.len));
}

ret_t body_step(vantorel_handler_t *hdl, vantorel_buffer_t *buffer)
{
	auto *h = reinterpret_cast<body_t *>(hdl);
	if (h->sent)
		return ret_eof;
	h->sent = true;
	vantorel_buffer_add_buffer(buffer, &h->body);
	return ret_eof_have_data;
}

ret_t body_new(vantorel_handler_t **hdl, vantorel_connection_t *conn, vantorel_module_props_t *props)
{
	auto *n = static_cast<body_t *>(calloc(1, sizeof(body_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_handler_init_base(&n->handler, conn, VANTOREL_HANDLER_PROPS(props), &vantorel_e2e_body_info);
	n->handler.module.init = body_init;
	n->handler.module.free = body_free;
	n->handler.step        = body_step;
	n->handler.add_headers = body_add_headers;
	n->handler.support     = hsupport_length;
	vantorel_buffer_init(&n->body);
	*hdl = &n->handler;
	return ret_ok;
}

} // namespace

extern "C" {

vantorel_plugin_info_handler_t vantorel_e2e_body_info = {
	{vantorel_handler, VANTOREL_PLUGIN_FUNC(body_new), NULL, "e2e_body"},
	vantorel_http_method_t(http_all_methods & ~cuint_t(http_connect))};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_e2e_body_init(vantorel_plugin_loader_t *) {}

}
