/* Helpers shared by the server library's tests: a loader that looks in
 * the test module directory, a connection record with its buffers
 * released at scope end, and captured diagnostics. */
#ifndef VANTOREL_TESTS_SERVER_TEST_H
#define VANTOREL_TESTS_SERVER_TEST_H

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "server/connection.h"
#include "server/plugin_loader.h"
#include "tests/base/config_tree.h"
#include "tests/support/capture.h"
#include "tests/support/support.h"

namespace vantorel_test {

/* The directory the test plug-ins are built into. */
inline std::string test_module_dir()
{
	return VANTOREL_TEST_MODULE_DIR;
}

/* A loader whose plug-in and dependency directories are given (the test
 * module directory by default). */
struct Loader {
	vantorel_plugin_loader_t loader;
	explicit Loader(const std::string &modules = test_module_dir(), const std::string &deps = test_module_dir())
	{
		EXPECT_EQ(ret_ok, vantorel_plugin_loader_init(&loader));
		Buf m(modules), d(deps);
		vantorel_plugin_loader_set_directory(&loader, &m);
		vantorel_plugin_loader_set_deps_dir(&loader, &d);
	}
	~Loader() { vantorel_plugin_loader_mrproper(&loader); }
	Loader(const Loader &)            = delete;
	Loader &operator=(const Loader &) = delete;
	vantorel_plugin_loader_t *operator&() { return &loader; }

	/* An exported int of a registered plug-in, or -1. */
	int counter(const char *plugin, const char *symbol)
	{
		void *sym = NULL;
		if (vantorel_plugin_loader_get_sym(&loader, plugin, symbol, &sym) != ret_ok)
			return -1;
		return *(int *)sym;
	}
};

/* A connection record, zeroed, as the rule engine sees it. */
struct Conn {
	vantorel_connection_t *c;
	Conn() { c = (vantorel_connection_t *)calloc(1, sizeof(vantorel_connection_t)); }
	~Conn()
	{
		vantorel_buffer_mrproper(&c->web_directory);
		vantorel_buffer_mrproper(&c->self_trace);
		vantorel_buffer_mrproper(&c->request);
		free(c);
	}
	Conn(const Conn &)            = delete;
	Conn &operator=(const Conn &) = delete;
	vantorel_connection_t *operator->() { return c; }
	std::string trace() const { return str(c->self_trace); }
};

} // namespace vantorel_test

#endif
