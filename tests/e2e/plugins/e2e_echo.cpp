/* Test handler plug-in "e2e_echo": answers 200 with one line naming the
 * virtual server that took the request, the request path and the user the
 * validator accepted, so that end-to-end tests see which configuration
 * served them. */
#include <cstdlib>
#include <cstring>

#include "server/connection.h"
#include "server/handler.h"
#include "server/plugin_loader.h"
#include "server/validator.h"
#include "server/virtual_server.h"

extern "C" VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_handler_t vantorel_e2e_echo_info;

namespace {

struct echo_t {
	vantorel_handler_t handler;
	vantorel_buffer_t  body;
	bool               sent;
};

const char *text(const vantorel_buffer_t *buf)
{
	return buf->buf != NULL ? buf->buf : "";
}

ret_t echo_init(void *hdl)
{
	auto *echo = static_cast<echo_t *>(hdl);
	vantorel_connection_t *conn = echo->handler.connection;
	conn->error_code = http_ok;
	const char *user = conn->validator != NULL ? text(&conn->validator->user) : "";
	return vantorel_buffer_add_va(&echo->body, "vserver=%s path=%s user=%s\n",
	                              conn->vserver != NULL ? text(&conn->vserver->name) : "",
	                              text(&conn->request), user);
}

ret_t echo_free(void *hdl)
{
	vantorel_buffer_mrproper(&static_cast<echo_t *>(hdl)->body);
	return ret_ok;
}

ret_t echo_add_headers(vantorel_handler_t *hdl, vantorel_buffer_t *buffer)
{
	auto *echo = reinterpret_cast<echo_t *>(hdl);
	return vantorel_buffer_add_va(buffer, "Content-Type: text/plain\r\nContent-Length: %u\r\n",
	                              unsigned(echo->body.len));
}

ret_t echo_step(vantorel_handler_t *hdl, vantorel_buffer_t *buffer)
{
	auto *echo = reinterpret_cast<echo_t *>(hdl);
	if (echo->sent)
		return ret_eof;
	echo->sent = true;
	vantorel_buffer_add_buffer(buffer, &echo->body);
	return ret_eof_have_data;
}

ret_t echo_new(vantorel_handler_t **hdl, vantorel_connection_t *conn, vantorel_module_props_t *props)
{
	auto *n = static_cast<echo_t *>(calloc(1, sizeof(echo_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_handler_init_base(&n->handler, conn, VANTOREL_HANDLER_PROPS(props), &vantorel_e2e_echo_info);
	n->handler.module.init = echo_init;
	n->handler.module.free = echo_free;
	n->handler.step        = echo_step;
	n->handler.add_headers = echo_add_headers;
	n->handler.support     = hsupport_length;
	vantorel_buffer_init(&n->body);
	*hdl = &n->handler;
	return ret_ok;
}

} // namespace

extern "C" {

vantorel_plugin_info_handler_t vantorel_e2e_echo_info = {
	{vantorel_handler, VANTOREL_PLUGIN_FUNC(echo_new), NULL, "e2e_echo"},
	vantorel_http_method_t(http_get | http_head | http_post)};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_e2e_echo_init(vantorel_plugin_loader_t *) {}

}
