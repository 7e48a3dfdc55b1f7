/* Handler plug-in "admin": the server side of the administration protocol
 * (conf/admin-protocol.md).
 *
 * Each request is a POST whose body is exactly one command line; the
 * answer is one line of text/plain.  Commands that change the server
 * (trace, backup mode, closing a connection) act on it at once: they run
 * in the thread that serves every connection, between the turns of the
 * others.  A body that is not one of the protocol's forms is 400, an
 * unknown connection id 404, a body over 1 KiB 413.
 *
 * Only the loopback addresses are answered unless the rule lists the
 * clients it lets in ("allow_from"); a rule's "auth" adds credentials
 * (server/handler_guard.h). */
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "admin/connection_info.h"
#include "base/post.h"
#include "base/trace.h"
#include "server/connection.h"
#include "server/handler.h"
#include "server/handler_guard.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"
#include "server/server.h"
#include "server/server_start.h"
#include "server/stats.h"

extern "C" VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_handler_t vantorel_admin_info;

namespace {

constexpr cint_t command_max = 1024;

struct admin_t {
	vantorel_handler_t handler;
	vantorel_buffer_t  reply;
	bool               sent;

	static ret_t init(admin_t &self);
	static void  release(admin_t &self);
	static ret_t step(admin_t &self, vantorel_buffer_t *buffer);
	static ret_t add_headers(admin_t &self, vantorel_buffer_t *buffer);
};

using command_t = ret_t (*)(admin_t *admin, vantorel_server_t *srv, std::string_view arg);

bool has_control_bytes(std::string_view text)
{
	for (char c : text) {
		auto byte = static_cast<unsigned char>(c);
		if (byte < 0x20 || byte == 0x7f)
			return true;
	}
	return false;
}

bool is_digits(std::string_view text)
{
	if (text.empty() || text.size() > 10)
		return false;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
	}
	return true;
}

ret_t reply_va(admin_t *admin, const char *name, unsigned long long value)
{
	return vantorel_buffer_add_va(&admin->reply, "server.%s is %llu", name, value);
}

ret_t get_port(admin_t *admin, vantorel_server_t *srv, std::string_view)
{
	return reply_va(admin, "port", srv->port);
}

ret_t get_port_tls(admin_t *admin, vantorel_server_t *srv, std::string_view)
{
	return reply_va(admin, "port_tls", srv->port_tls);
}

/* The process's counters: 64-bit, and a reload does not reset them. */
ret_t get_rx(admin_t *admin, vantorel_server_t *, std::string_view)
{
	return reply_va(admin, "rx", vantorel_stats_get()->bytes_in);
}

ret_t get_tx(admin_t *admin, vantorel_server_t *, std::string_view)
{
	return reply_va(admin, "tx", vantorel_stats_get()->bytes_out);
}

ret_t get_thread_num(admin_t *admin, vantorel_server_t *srv, std::string_view)
{
	return reply_va(admin, "thread_num", static_cast<unsigned long long>(srv->thread_num > 0 ? srv->thread_num : 1));
}

ret_t get_trace(admin_t *admin, vantorel_server_t *, std::string_view)
{
	vantorel_buffer_t *modules = NULL;
	ret_t ret = vantorel_buffer_add_va(&admin->reply, "%s", "server.trace is ");
	if (ret == ret_ok && vantorel_trace_get_trace(&modules) == ret_ok && modules != NULL)
		ret = vantorel_buffer_add_buffer(&admin->reply, modules);
	return ret;
}

ret_t set_trace(admin_t *admin, vantorel_server_t *, std::string_view arg)
{
	vantorel_buffer_t modules = VANTOREL_BUF_INIT;
	ret_t ret = vantorel_buffer_add(&modules, arg.data(), cuint_t(arg.size()));
	if (ret == ret_ok)
		ret = vantorel_trace_set_modules(&modules);
	vantorel_buffer_mrproper(&modules);
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_add_va(&admin->reply, "%s", "ok");
}

ret_t set_backup_mode(admin_t *admin, vantorel_server_t *srv, bool active)
{
	ret_t ret = vantorel_server_set_backup_mode(srv, active);
	if (ret != ret_ok)
		return ret;
	/* The reply names the state the loggers are in now. */
	vantorel_boolean_t now = false;
	vantorel_server_get_backup_mode(srv, &now);
	return vantorel_buffer_add_va(&admin->reply, "%s", now ? "server.backup_mode is on" : "server.backup_mode is off");
}

ret_t set_backup_on(admin_t *admin, vantorel_server_t *srv, std::string_view)
{
	return set_backup_mode(admin, srv, true);
}

ret_t set_backup_off(admin_t *admin, vantorel_server_t *srv, std::string_view)
{
	return set_backup_mode(admin, srv, false);
}

ret_t del_connection(admin_t *admin, vantorel_server_t *srv, std::string_view arg)
{
	vantorel_connection_t *conn = admin->handler.connection;
	if (!is_digits(arg)) {
		conn->error_code = http_bad_request;
		return ret_error;
	}
	std::string id(arg);
	if (vantorel_server_del_connection(srv, id.c_str()) != ret_ok) {
		conn->error_code = http_not_found;
		return ret_error;
	}
	return vantorel_buffer_add_va(&admin->reply, "server.connection %s has been deleted", id.c_str());
}

ret_t get_connections(admin_t *admin, vantorel_server_t *srv, std::string_view)
{
	vantorel_list_t list;
	vantorel_list_init(&list);
	vantorel_connection_info_list_server(&list, srv, &admin->handler);

	ret_t ret = vantorel_buffer_add_va(&admin->reply, "%s", "server.connections are ");
	/* The list holds the newest record first: the reply goes oldest first. */
	vantorel_list_t *i, *tmp;
	for (i = list.prev; i != &list; i = i->prev) {
		vantorel_connection_info_t *info = VANTOREL_LIST_ENTRY(i, vantorel_connection_info_t, list_node);
		if (ret == ret_ok)
			ret = vantorel_connection_info_build_record(info, &admin->reply);
	}
	vantorel_list_for_each_safe (i, tmp, &list) {
		vantorel_list_del(i);
		vantorel_connection_info_free(VANTOREL_LIST_ENTRY(i, vantorel_connection_info_t, list_node));
	}
	return ret;
}

struct form_t {
	std::string_view prefix;     /* the whole line, or the text before the argument */
	bool             argument;
	std::string_view ending;     /* what the body holds after the line */
	command_t        run;
};

constexpr form_t forms[] = {
	{"get server.port",          false, "\n",   get_port},
	{"get server.port_tls",      false, "\n",   get_port_tls},
	{"get server.rx",            false, "\n",   get_rx},
	{"get server.tx",            false, "\n",   get_tx},
	{"get server.thread_num",    false, "\n",   get_thread_num},
	{"get server.trace",         false, "\n",   get_trace},
	{"get server.connections",   false, "\n",   get_connections},
	{"set server.trace ",        true,  "\n",   set_trace},
	{"set server.backup_mode on",  false, "\n\n", set_backup_on},
	{"set server.backup_mode off", false, "\n\n", set_backup_off},
	{"del server.connection ",   true,  "\n",   del_connection},
};

/* The form the body has, and its argument; NULL when it has none.  A
 * single line break stands for the backup-mode form's two as well. */
const form_t *find_form(std::string_view body, std::string_view *arg)
{
	for (const form_t &form : forms) {
		std::string_view line = body;
		if (line.size() >= form.ending.size() && line.substr(line.size() - form.ending.size()) == form.ending)
			line.remove_suffix(form.ending.size());
		else if (form.ending.size() == 2 && !line.empty() && line.back() == '\n')
			line.remove_suffix(1);
		else
			continue;
		if (line.substr(0, form.prefix.size()) != form.prefix)
			continue;
		std::string_view rest = line.substr(form.prefix.size());
		if (!form.argument) {
			if (rest.empty())
				return &form;
			continue;
		}
		/* One request body is one command: no second line in the argument. */
		if (has_control_bytes(rest))
			return NULL;
		*arg = rest;
		return &form;
	}
	return NULL;
}

ret_t read_body(vantorel_connection_t *conn, vantorel_buffer_t *body)
{
	cint_t len = 0;
	vantorel_post_get_len(&conn->post, &len);
	if (len <= 0 || vantorel_post_is_empty(&conn->post)) {
		conn->error_code = http_bad_request;
		return ret_error;
	}
	if (len > command_max) {
		conn->error_code = http_request_entity_too_large;
		return ret_error;
	}
	vantorel_post_walk_reset(&conn->post);
	while (body->len < cuint_t(len)) {
		cuint_t before = body->len;
		ret_t ret = vantorel_post_walk_read(&conn->post, body, cuint_t(len) - body->len);
		if (ret != ret_ok && ret != ret_eagain && ret != ret_eof)
			return ret;
		if (body->len == before)
			break;
	}
	if (body->len != cuint_t(len)) {
		conn->error_code = http_bad_request;
		return ret_error;
	}
	return ret_ok;
}

ret_t admin_t::init(admin_t &self)
{
	admin_t *admin = &self;
	vantorel_connection_t *conn = admin->handler.connection;
	vantorel_server_t *srv = conn->server;
	if (srv == NULL)
		return ret_error;

	ret_t ret = vantorel_handler_guard_check(conn, admin->handler.module.props);
	if (ret != ret_ok)
		return ret;
	if (conn->header.method != http_post) {
		conn->error_code = http_method_not_allowed;
		return ret_error;
	}

	vantorel_buffer_t body = VANTOREL_BUF_INIT;
	ret = read_body(conn, &body);
	std::string_view arg;
	const form_t *form = ret == ret_ok ? find_form(std::string_view(body.buf, body.len), &arg) : NULL;
	if (ret == ret_ok && form == NULL) {
		conn->error_code = http_bad_request;
		ret = ret_error;
	}
	if (ret == ret_ok) {
		std::string argument(arg);
		ret = form->run(admin, srv, argument);
	}
	vantorel_buffer_mrproper(&body);
	if (ret != ret_ok)
		return ret_error;
	conn->error_code = http_ok;
	return ret_ok;
}

void admin_t::release(admin_t &self)
{
	vantorel_buffer_mrproper(&self.reply);
}

ret_t admin_t::add_headers(admin_t &self, vantorel_buffer_t *buffer)
{
	admin_t *admin = &self;
	return vantorel_buffer_add_va(buffer,
	                              "Content-Type: text/plain; charset=utf-8\r\n"
	                              "Cache-Control: no-store\r\n"
	                              "Content-Length: %u\r\n",
	                              unsigned(admin->reply.len + 1));
}

ret_t admin_t::step(admin_t &self, vantorel_buffer_t *buffer)
{
	admin_t *admin = &self;
	if (admin->sent)
		return ret_eof;
	admin->sent = true;
	ret_t ret = vantorel_buffer_add_buffer(buffer, &admin->reply);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_char(buffer, '\n');
	return ret == ret_ok ? ret_eof_have_data : ret;
}

ret_t admin_new(vantorel_handler_t **hdl, vantorel_connection_t *conn, vantorel_module_props_t *props)
{
	admin_t *n = NULL;
	ret_t    ret = vantorel_plugin_kit::handler_new(&n, conn, props, &vantorel_admin_info);
	if (ret != ret_ok)
		return ret;
	n->handler.support = hsupport_length;
	vantorel_buffer_init(&n->reply);
	*hdl = &n->handler;
	return ret_ok;
}

} // namespace

VANTOREL_HANDLER_PLUGIN_INFO(admin, admin_new, vantorel_handler_guard_configure, http_post)
