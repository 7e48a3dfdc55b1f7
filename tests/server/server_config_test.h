/* The fixture of the server configuration tests: a fresh server, a
 * configuration text read into it with its messages kept. */
#ifndef VANTOREL_TESTS_SERVER_CONFIG_TEST_H
#define VANTOREL_TESTS_SERVER_CONFIG_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/server.h"
#include "server/virtual_server.h"
#include "tests/support/support.h"

#ifndef VANTOREL_TEST_MODULE_DIR
# error "the directory of the test plug-ins must be given"
#endif

namespace vantorel_test {

inline const std::string plugin_dir = VANTOREL_TEST_MODULE_DIR;

/* The smallest configuration that passes: one "default" virtual server. */
inline const std::string default_vserver = "vserver!1!nick = default\nvserver!1!document_root = /var/www\n";

class Server : public testing::Test {
protected:
	vantorel_server_t *srv = NULL;
	std::string        errors;

	void SetUp() override { ASSERT_EQ(vantorel_server_new(&srv), ret_ok); }
	void TearDown() override { EXPECT_EQ(vantorel_server_free(srv), ret_ok); }

	ret_t read(const std::string &text)
	{
		Buf buf(text);
		testing::internal::CaptureStderr();
		ret_t ret = vantorel_server_read_config_string(srv, &buf);
		errors = testing::internal::GetCapturedStderr();
		return ret;
	}

	/* `lines` below "server!", plus the default virtual server. */
	ret_t read_keys(const std::vector<std::string> &lines)
	{
		std::string text;
		for (const std::string &line : lines)
			text += "server!" + line + "\n";
		return read(text + default_vserver);
	}

	std::vector<std::string> nicks()
	{
		std::vector<std::string> names;
		vantorel_list_t *i;
		vantorel_list_for_each(i, &srv->vservers)
			names.push_back(str(VANTOREL_LIST_ENTRY(i, vantorel_virtual_server_t, list_node)->name));
		return names;
	}

	std::string vserver_for(const std::string &host)
	{
		Buf name(host);
		vantorel_virtual_server_t *vsrv = NULL;
		EXPECT_EQ(vantorel_server_get_vserver(srv, &name, &vsrv), ret_ok);
		return vsrv != NULL ? str(vsrv->name) : "(none)";
	}
};

} // namespace vantorel_test

#endif
