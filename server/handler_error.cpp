/* The error handler (server/handler_error.h): the HTML page of an error
 * status and its header lines.
 *
 * The page is built once, in init, so that its length is known when the
 * head is written: the handler states the length and a kept-alive
 * connection needs no chunking for it. */
#include "server/handler_error.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "server/connection.h"
#include "server/handler_storage.h"
#include "server/server.h"

vantorel_plugin_info_handler_t vantorel_error_info = {
	{vantorel_handler, VANTOREL_PLUGIN_FUNC(vantorel_handler_error_new),
	 VANTOREL_PLUGIN_FUNC(vantorel_handler_error_configure), "error"},
	http_all_methods,
};

namespace {

/* A fixed text: copied as it is, with no format to read (the page and its
 * lines are built for every error answer). */
template <size_t N>
ret_t add_text(vantorel_buffer_t *out, const char (&text)[N])
{
	return vantorel_buffer_add(out, text, N - 1);
}

/* A page kept for reuse is at most this large: a long 400 page (it shows
 * the request head) is not kept. */
constexpr size_t page_storage_max = 4096;

/* Header lines that carry credentials or cookies: the page that shows a
 * client its own head does not show them, so that a page which reaches
 * another reader (a shared cache, a script of another origin) gives none
 * of them away. */
const char *const private_lines[] = {"Cookie", "Authorization", "Proxy-Authorization"};

/* The engine's answer to OPTIONS: no page, only the Allow header. */
bool is_options_answer(vantorel_connection_t *conn)
{
	return conn->error_code == http_ok && conn->answer_options;
}

/* "Allow: GET, HEAD, POST" from method bits, the common ones first. */
ret_t add_allow(vantorel_buffer_t *out, cuint_t methods)
{
	static const vantorel_http_method_t first[] = {http_get, http_head, http_post, http_put, http_delete, http_options};
	cuint_t rest = methods & ~cuint_t(http_get | http_head | http_post | http_put | http_delete | http_options);
	ret_t   ret  = add_text(out, "Allow:");
	const char *separator = " ";
	auto add = [&](vantorel_http_method_t method) {
		const char *name = NULL;
		if (ret == ret_ok && (methods & cuint_t(method)) &&
		    vantorel_http_method_to_string(method, &name, NULL) == ret_ok) {
			ret = vantorel_buffer_add(out, separator, strlen(separator));
			if (ret == ret_ok)
				ret = vantorel_buffer_add(out, name, strlen(name));
			separator = ", ";
		}
	};
	for (vantorel_http_method_t method : first)
		add(method);
	for (cuint_t bit = 1; bit != 0 && bit <= rest; bit <<= 1)
		if (rest & bit)
			add(vantorel_http_method_t(bit));
	if (ret == ret_ok)
		ret = vantorel_buffer_add(out, "\r\n", 2);
	return ret;
}

/* Appends `text` HTML-escaped; zero bytes are left out. */
ret_t add_escaped(vantorel_buffer_t *out, const char *text, size_t len)
{
	size_t from = 0;
	for (size_t i = 0; i < len; i++) {
		const char *entity = NULL;
		switch (text[i]) {
		case '<':  entity = "&lt;"; break;
		case '>':  entity = "&gt;"; break;
		case '&':  entity = "&amp;"; break;
		case '"':  entity = "&quot;"; break;
		case '\'': entity = "&#39;"; break;
		case '\0': entity = ""; break;
		default:   continue;
		}
		ret_t ret = vantorel_buffer_add(out, text + from, i - from);
		if (ret == ret_ok)
			ret = vantorel_buffer_add(out, entity, strlen(entity));
		if (ret != ret_ok)
			return ret;
		from = i + 1;
	}
	return vantorel_buffer_add(out, text + from, len - from);
}

ret_t add_escaped_buffer(vantorel_buffer_t *out, const vantorel_buffer_t *text)
{
	return add_escaped(out, text->buf != NULL ? text->buf : "", text->len);
}

bool is_private_line(const char *line, size_t len)
{
	for (const char *name : private_lines) {
		size_t n = strlen(name);
		if (len <= n || strncasecmp(line, name, n) != 0)
			continue;
		size_t i = n;
		while (i < len && (line[i] == ' ' || line[i] == '\t'))
			i++;
		if (i < len && line[i] == ':')
			return true;
	}
	return false;
}

/* The head as the client sent it, escaped, without its private lines
 * (and their folded continuations). */
ret_t add_received_head(vantorel_buffer_t *out, vantorel_connection_t *conn)
{
	const vantorel_buffer_t *input = conn->header.input_buffer != NULL ? conn->header.input_buffer
	                                                                   : &conn->incoming_header;
	if (input->buf == NULL)
		return ret_ok;
	size_t len = input->len;
	if (conn->header.input_header_len > 0 && conn->header.input_header_len <= len)
		len = conn->header.input_header_len;

	const char *text    = input->buf;
	size_t      pos     = 0;
	bool        hiding  = false;
	while (pos < len) {
		const char *lf   = static_cast<const char *>(memchr(text + pos, '\n', len - pos));
		size_t      end  = lf != NULL ? size_t(lf - text) + 1 : len;
		const char *line = text + pos;
		size_t      line_len = end - pos;

		bool continuation = line_len > 0 && (line[0] == ' ' || line[0] == '\t');
		if (!continuation)
			hiding = pos > 0 && is_private_line(line, line_len);
		if (!hiding) {
			ret_t ret = add_escaped(out, line, line_len);
			if (ret != ret_ok)
				return ret;
		}
		pos = end;
	}
	return ret_ok;
}

ret_t add_status_text(vantorel_buffer_t *out, vantorel_connection_t *conn)
{
	switch (conn->error_code) {
	case http_moved_permanently:
	case http_moved_temporarily: {
		ret_t ret = add_text(out, "The document has moved <a href=\"");
		if (ret == ret_ok)
			ret = add_escaped_buffer(out, &conn->redirect);
		if (ret == ret_ok)
			ret = add_text(out, "\">here</a>.");
		return ret;
	}
	case http_bad_request: {
		ret_t ret = add_text(out, "Your browser sent a request that this server could not understand.<p><pre>");
		if (ret == ret_ok)
			ret = add_received_head(out, conn);
		if (ret == ret_ok)
			ret = add_text(out, "</pre>");
		return ret;
	}
	case http_unauthorized:
		return add_text(out,
		                "This server could not verify that you are authorized to access the requested "
		                "URL.  Either you supplied the wrong credentials (e.g., bad password), or your "
		                "browser doesn't know how to supply the credentials required.");
	case http_access_denied:
		return add_text(out, "You have no access to the requested URL");
	case http_not_found: {
		ret_t ret = add_text(out, "The requested URL ");
		if (ret == ret_ok && conn->request.len > 0) {
			/* The web directory comes from the configuration; only the
			 * request's part is the client's. */
			if (vantorel_connection_use_webdir(conn))
				ret = vantorel_buffer_add_buffer(out, &conn->web_directory);
			if (ret == ret_ok)
				ret = add_escaped_buffer(out, &conn->request);
		}
		if (ret == ret_ok)
			ret = add_text(out, " was not found on this server.");
		return ret;
	}
	case http_request_entity_too_large:
		return add_text(out, "The length of request entity exceeds the capacity limit for this server.");
	case http_request_uri_too_long:
		return add_text(out, "The length of requested URL exceeds the capacity limit for this server.");
	case http_range_not_satisfiable:
		return add_text(out, "The requested range was not satisfiable.");
	case http_upgrade_required:
		return add_text(out,
		                "The requested resource can only be retrieved using SSL.  The server is willing "
		                "to upgrade the current connection to SSL, but your client doesn't support it. "
		                "Either upgrade your client, or try requesting the page using https://");
	default:
		return ret_ok;
	}
}

ret_t error_init(void *module)
{
	vantorel_handler_error_t *hdl = VANTOREL_HANDLER_ERROR(module);
	vantorel_connection_t *conn = HANDLER_CONN(hdl);
	vantorel_buffer_t     *out  = &hdl->content;

	if (vantorel_http_code_is_bodiless(conn->error_code) || is_options_answer(conn))
		return ret_ok;

	ret_t ret = vantorel_buffer_ensure_addlen(out, 1000);
	if (ret == ret_ok)
		ret = add_text(out, "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n"
		                    "<html>\r\n<head><title>");
	if (ret == ret_ok)
		ret = vantorel_http_code_copy(conn->error_code, out);
	if (ret == ret_ok)
		ret = add_text(out, "</title></head>\r\n<body>\r\n<h1>");
	if (ret == ret_ok)
		ret = vantorel_http_code_copy(conn->error_code, out);
	if (ret == ret_ok)
		ret = add_text(out, "</h1>\r\n");
	if (ret == ret_ok)
		ret = add_status_text(out, conn);
	if (ret == ret_ok)
		ret = add_text(out, "\r\n<p><hr>\r\n");
	if (ret == ret_ok && conn->server != NULL) {
		vantorel_buffer_t *signature = conn->socket.is_tls == TLS ? &conn->server->server_string_w_port_tls
		                                                          : &conn->server->server_string_w_port;
		ret = vantorel_buffer_add_buffer(out, signature);
	}
	if (ret == ret_ok)
		ret = add_text(out, "\r\n</body>\r\n</html>\r\n");
	return ret;
}

ret_t error_add_headers(vantorel_handler_t *handler, vantorel_buffer_t *buffer)
{
	vantorel_handler_error_t *hdl = VANTOREL_HANDLER_ERROR(handler);
	vantorel_connection_t *conn = HANDLER_CONN(hdl);
	ret_t ret = ret_ok;

	switch (conn->upgrade) {
	case http_upgrade_nothing:
		break;
	case http_upgrade_http11:
		ret = add_text(buffer, "Upgrade: HTTP/1.1\r\n");
		break;
	case http_upgrade_tls10:
		ret = add_text(buffer, "Upgrade: TLS/1.0, HTTP/1.1\r\n");
		break;
	default:
		VANTOREL_SHOULDNT_HAPPEN();
	}
	if (ret != ret_ok || vantorel_http_code_is_bodiless(conn->error_code))
		return ret;

	if (conn->allowed_methods != 0 && (conn->error_code == http_method_not_allowed || is_options_answer(conn)))
		ret = add_allow(buffer, conn->allowed_methods);
	if (ret == ret_ok && is_options_answer(conn))
		return add_text(buffer, "Content-Length: 0\r\n");

	if (conn->error_code == http_range_not_satisfiable)
		ret = vantorel_buffer_add_va(buffer, "Content-Range: bytes */%d\r\n", int(conn->range_end));
	if (ret == ret_ok)
		ret = add_text(buffer, "Content-Type: text/html\r\nContent-Length: ");
	if (ret == ret_ok)
		ret = vantorel_buffer_add_ulong10(buffer, culong_t(hdl->content.len));
	if (ret == ret_ok)
		ret = add_text(buffer, "\r\n");
	/* A permanent redirect is cacheable by definition; everything else
	 * here says something about this moment only. */
	if (ret == ret_ok && conn->error_code != http_moved_permanently)
		ret = add_text(buffer, "Cache-Control: no-cache\r\n");
	return ret;
}

ret_t error_step(vantorel_handler_t *handler, vantorel_buffer_t *buffer)
{
	vantorel_handler_error_t *hdl = VANTOREL_HANDLER_ERROR(handler);
	ret_t ret = vantorel_buffer_add_buffer(buffer, &hdl->content);
	return ret < ret_ok ? ret : ret_eof_have_data;
}

/* The storage of the last page made waits for the next error answer of
 * this thread, so that a run of them takes nothing from the heap. */
thread_local vantorel_buffer_t spare_page = VANTOREL_BUF_INIT;

ret_t error_free(void *module)
{
	vantorel_handler_error_t *hdl = VANTOREL_HANDLER_ERROR(module);
	if (spare_page.buf == NULL && hdl->content.size <= page_storage_max) {
		vantorel_buffer_clean(&hdl->content);
		vantorel_buffer_swap_buffers(&spare_page, &hdl->content);
	}
	vantorel_buffer_mrproper(&hdl->content);
	return ret_ok;
}

struct spare_release {
	~spare_release() { vantorel_buffer_mrproper(&spare_page); }
};
thread_local spare_release release_at_exit;

} // namespace

ret_t vantorel_handler_error_new(vantorel_handler_t **hdl, vantorel_connection_t *conn, vantorel_module_props_t *props)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);

	vantorel_handler_error_t *n =
		static_cast<vantorel_handler_error_t *>(vantorel_handler_storage_take(sizeof(vantorel_handler_error_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_handler_init_base(&n->handler, conn, VANTOREL_HANDLER_PROPS(props), &vantorel_error_info);
	n->handler.module.init = error_init;
	n->handler.module.free = error_free;
	n->handler.step        = error_step;
	n->handler.add_headers = error_add_headers;
	n->handler.support     = hsupport_length | hsupport_error;
	vantorel_buffer_init(&n->content);
	vantorel_buffer_swap_buffers(&n->content, &spare_page);
	(void) release_at_exit;

	*hdl = &n->handler;
	return ret_ok;
}

ret_t vantorel_handler_error_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                       vantorel_module_props_t **props)
{
	(void)conf;
	(void)srv;
	(void)props;
	return ret_ok;
}

void vantorel_plugin_error_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}
