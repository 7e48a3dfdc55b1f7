/* Helpers shared by the logger plug-in tests: a logger made by a plug-in
 * of the build through the real loader from a configuration text, a
 * connection record filled by hand from a real request head, and a fixed
 * cached clock. */
#ifndef VANTOREL_TESTS_PLUGINS_LOGGER_FIXTURE_H
#define VANTOREL_TESTS_PLUGINS_LOGGER_FIXTURE_H

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/bogotime.h"
#include "base/header.h"
#include "server/connection.h"
#include "server/logger.h"
#include "server/plugin_loader.h"
#include "server/server.h"
#include "server/virtual_server.h"
#include "tests/base/config_tree.h"
#include "tests/support/capture.h"
#include "tests/support/support.h"

namespace vantorel_test {

/* A loader over the build's own plug-in directory. */
struct PluginLoader {
	vantorel_plugin_loader_t loader;
	PluginLoader()
	{
		EXPECT_EQ(ret_ok, vantorel_plugin_loader_init(&loader));
		Buf dir(VANTOREL_TEST_PLUGIN_BUILD_DIR);
		vantorel_plugin_loader_set_directory(&loader, &dir);
		vantorel_plugin_loader_set_deps_dir(&loader, &dir);
	}
	~PluginLoader() { vantorel_plugin_loader_mrproper(&loader); }
	PluginLoader(const PluginLoader &)            = delete;
	PluginLoader &operator=(const PluginLoader &) = delete;
	vantorel_plugin_loader_t *operator&() { return &loader; }
};

/* A logger of plug-in `name`, made from the "logger" node of `conf` (a
 * configuration text whose keys start with "logger").  The loader outlives
 * the logger, as in the server. */
struct Logger {
	PluginLoader       loader;
	Tree               tree;
	vantorel_logger_t *logger = NULL;
	ret_t              made   = ret_error;

	Logger(const char *name, const std::string &conf)
	{
		vantorel_plugin_info_t *info = NULL;
		EXPECT_EQ(ret_ok, vantorel_plugin_loader_get_kind(&loader, "logger", name, vantorel_logger,
		                                                  vantorel_plugin_uses_instance, &info));
		EXPECT_EQ(ret_ok, tree.parse(conf));
		vantorel_config_node_t *node = NULL;
		EXPECT_EQ(ret_ok, vantorel_config_node_get(&tree.root, "logger", &node));
		if (info != NULL && node != NULL)
			made = ((vantorel_logger_func_new_t)info->instance)(&logger, node);
	}
	~Logger()
	{
		if (logger != NULL) {
			vantorel_logger_flush(logger);
			vantorel_logger_free(logger);
		}
	}
	Logger(const Logger &)            = delete;
	Logger &operator=(const Logger &) = delete;
	vantorel_logger_t *operator->() { return logger; }
	operator vantorel_logger_t *() { return logger; }
};

/* A connection record as the engine leaves it for the logger: the head
 * read into `incoming_header` and parsed by the header parser, the
 * request text copied from it. */
struct Request {
	vantorel_connection_t *c;

	Request()
	{
		c = (vantorel_connection_t *)calloc(1, sizeof(vantorel_connection_t));
		vantorel_socket_init(&c->socket);
		vantorel_header_init(&c->header, header_type_request);
	}
	/* Parses `head`; the request text and status follow from it. */
	explicit Request(const std::string &head, vantorel_http_t status = http_ok, uint32_t sent = 0) : Request()
	{
		vantorel_buffer_add(&c->incoming_header, head.data(), head.size());
		vantorel_http_t error = http_unset;
		EXPECT_EQ(ret_ok, vantorel_header_parse(&c->header, &c->incoming_header, &error)) << head;
		vantorel_header_copy_request(&c->header, &c->request);
		vantorel_header_copy_query_string(&c->header, &c->query_string);
		c->error_code = status;
		c->tx         = sent;
	}
	~Request()
	{
		vantorel_header_mrproper(&c->header);
		vantorel_buffer_mrproper(&c->incoming_header);
		vantorel_buffer_mrproper(&c->request);
		vantorel_buffer_mrproper(&c->request_original);
		vantorel_buffer_mrproper(&c->query_string);
		free(c);
	}
	Request(const Request &)            = delete;
	Request &operator=(const Request &) = delete;
	vantorel_connection_t *operator->() { return c; }
	operator vantorel_connection_t *() { return c; }

	void set(vantorel_buffer_t &field, const std::string &text)
	{
		vantorel_buffer_clean(&field);
		vantorel_buffer_add(&field, text.data(), text.size());
	}

	/* The peer's IPv4 address, as the accept loop stores it. */
	void address(const char *dotted)
	{
		c->socket.client_addr.sa_in.sin_family = AF_INET;
		Buf text(dotted);
		EXPECT_EQ(ret_ok, vantorel_socket_pton(&c->socket, &text));
		c->socket.client_addr_len = (int)sizeof(struct sockaddr_in);
	}
};

/* A server object configured from a text, as the server executable makes
 * it; its loader finds the build's plug-ins by itself. */
struct ConfiguredServer {
	vantorel_server_t *srv = NULL;
	ret_t              read = ret_error;

	explicit ConfiguredServer(const std::string &text)
	{
		EXPECT_EQ(ret_ok, vantorel_server_new(&srv));
		Buf buf(text);
		read = vantorel_server_read_config_string(srv, &buf);
	}
	~ConfiguredServer() { vantorel_server_free(srv); }
	ConfiguredServer(const ConfiguredServer &)            = delete;
	ConfiguredServer &operator=(const ConfiguredServer &) = delete;

	vantorel_logger_t *logger_of(const char *nick)
	{
		Buf                        name(nick);
		vantorel_virtual_server_t *vsrv = NULL;
		EXPECT_EQ(ret_ok, vantorel_server_get_vserver(srv, &name, &vsrv));
		return vsrv != NULL ? vsrv->logger : NULL;
	}
};

/* Sets the cached clock to a fixed second: `t` with the local broken-down
 * time given, and the UTC one `utc_offset_minutes` behind it. */
inline void set_clock(time_t t, int year, int month, int day, int hour, int min, int sec, int utc_offset_minutes = 0)
{
	vantorel_bogonow_now = t;
	struct tm local      = {};
	local.tm_year        = year - 1900;
	local.tm_mon         = month - 1;
	local.tm_mday        = day;
	local.tm_hour        = hour;
	local.tm_min         = min;
	local.tm_sec         = sec;
	vantorel_bogonow_tmloc = local;

	/* UTC: the same second, moved back by the offset (within one day). */
	int        total = ((hour * 60 + min) - utc_offset_minutes);
	struct tm  utc   = local;
	if (total < 0) {
		total += 24 * 60;
		utc.tm_mday -= 1;
	} else if (total >= 24 * 60) {
		total -= 24 * 60;
		utc.tm_mday += 1;
	}
	utc.tm_hour            = total / 60;
	utc.tm_min             = total % 60;
	vantorel_bogonow_tmgmt = utc;
}

} // namespace vantorel_test

#endif
