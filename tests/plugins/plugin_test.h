/* Helpers for the tests of the plug-ins of plugins/: a real server object
 * configured from a text, whose plug-in directory is the build's, and a
 * connection record filled by hand as the rule and validator code sees
 * it. */
#ifndef VANTOREL_TESTS_PLUGINS_PLUGIN_TEST_H
#define VANTOREL_TESTS_PLUGINS_PLUGIN_TEST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server/connection.h"
#include "server/rule.h"
#include "server/server.h"
#include "server/virtual_server.h"
#include "tests/support/capture.h"
#include "tests/support/support.h"

#ifndef VANTOREL_TEST_PLUGIN_BUILD_DIR
# error "the build's plug-in directory must be given"
#endif

namespace vantorel_test {

/* A server read from `text` (lines below the first virtual server are
 * written "rule!..." and get the prefix "vserver!1!"). */
class Site {
public:
	Site() { EXPECT_EQ(vantorel_server_new(&srv), ret_ok); }
	~Site() { EXPECT_EQ(vantorel_server_free(srv), ret_ok); }
	Site(const Site &)            = delete;
	Site &operator=(const Site &) = delete;

	/* ret_ok when the server took the configuration; its standard error
	 * is kept in `errors`. */
	ret_t read(const std::string &vserver_lines)
	{
		std::string text = "server!module_dir = " + std::string(VANTOREL_TEST_PLUGIN_BUILD_DIR) + "\n" +
		                   "server!module_deps = " + std::string(VANTOREL_TEST_PLUGIN_BUILD_DIR) + "\n" +
		                   "vserver!1!nick = default\nvserver!1!document_root = /var/www\n";
		size_t start = 0;
		while (start < vserver_lines.size()) {
			size_t end = vserver_lines.find('\n', start);
			if (end == std::string::npos)
				end = vserver_lines.size();
			if (end > start)
				text += "vserver!1!" + vserver_lines.substr(start, end - start) + "\n";
			start = end + 1;
		}
		Buf buf(text);
		testing::internal::CaptureStderr();
		ret_t ret = vantorel_server_read_config_string(srv, &buf);
		errors    = testing::internal::GetCapturedStderr();
		return ret;
	}

	vantorel_virtual_server_t *vserver()
	{
		vantorel_list_t *i;
		vantorel_list_for_each(i, &srv->vservers)
			return VANTOREL_LIST_ENTRY(i, vantorel_virtual_server_t, list_node);
		return NULL;
	}

	/* The rule of priority `prio`, or NULL. */
	vantorel_rule_t *rule(cuint_t prio)
	{
		vantorel_virtual_server_t *vsrv = vserver();
		if (vsrv == NULL)
			return NULL;
		vantorel_list_t *i;
		vantorel_list_for_each(i, &vsrv->rules.rules)
		{
			vantorel_rule_t *r = VANTOREL_RULE_OF_LINK(i);
			if (r->priority == prio)
				return r;
		}
		return NULL;
	}

	vantorel_server_t *srv = NULL;
	std::string        errors;
};

/* A zeroed connection with its request path and method set. */
struct Conn {
	vantorel_connection_t *c = (vantorel_connection_t *)calloc(1, sizeof(vantorel_connection_t));
	explicit Conn(const std::string &path = "/", vantorel_http_method_t method = http_get)
	{
		vantorel_buffer_add(&c->request, path.data(), path.size());
		c->header.method = method;
	}
	~Conn()
	{
		vantorel_buffer_mrproper(&c->request);
		vantorel_buffer_mrproper(&c->web_directory);
		vantorel_buffer_mrproper(&c->self_trace);
		free(c);
	}
	Conn(const Conn &)            = delete;
	Conn &operator=(const Conn &) = delete;
	vantorel_connection_t *operator->() { return c; }
};

} // namespace vantorel_test

#endif
