/* Back-end source records read from "source!N" nodes: the forms of the
 * "host" value, the interpreter's keys and its environment list. */
#include <gtest/gtest.h>

#include <string>

#include "base/config_node.h"
#include "base/config_reader.h"
#include "server/source.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::str;

namespace {

struct Tree {
	vantorel_config_node_t root;
	vantorel_config_node_t *node = NULL;
	explicit Tree(const std::string &text)
	{
		vantorel_config_node_init(&root);
		Buf buf(text);
		EXPECT_EQ(vantorel_config_reader_parse_string(&root, &buf), ret_ok) << text;
		EXPECT_EQ(vantorel_config_node_get(&root, "source!1", &node), ret_ok) << text;
	}
	~Tree() { vantorel_config_node_mrproper(&root); }
};

TEST(Source, HostValueForms)
{
	struct Case {
		const char *value;
		const char *host;
		int         port;
		const char *unix_socket;
		ret_t       ret;       /* a source without port is refused */
	} cases[] = {
		{"127.0.0.1:8080", "127.0.0.1", 8080, "", ret_ok},
		{"backend", "backend", -1, "", ret_error},
		{"/run/app.sock", "", -1, "/run/app.sock", ret_ok},
		{"name:", "name", -1, "", ret_error},             /* no port after the colon */
		{"name:http", "name", -1, "", ret_error},
		{"name:70000", "name", -1, "", ret_error},        /* not a port: never some other port */
		{"a:1:2", "a", 1, "", ret_ok},
	};
	for (const Case &c : cases) {
		Tree tree(std::string("source!1!host = ") + c.value + "\n");
		vantorel_source_t *src = NULL;
		ASSERT_EQ(vantorel_source_new(&src), ret_ok);
		testing::internal::CaptureStderr();
		EXPECT_EQ(vantorel_source_configure(src, tree.node), c.ret) << c.value;
		std::string errors = testing::internal::GetCapturedStderr();
		EXPECT_EQ(errors.empty(), c.ret == ret_ok) << errors;
		EXPECT_EQ(src->type, source_host);
		EXPECT_EQ(str(src->original), c.value);
		EXPECT_EQ(str(src->host), c.host) << c.value;
		EXPECT_EQ(src->port, c.port) << c.value;
		EXPECT_EQ(str(src->unix_socket), c.unix_socket) << c.value;
		EXPECT_EQ(vantorel_source_free(src), ret_ok);
	}
}

TEST(Source, EmptyHostIsIgnoredAndOtherKeysAreLeftAlone)
{
	Tree tree("source!1!host = \nsource!1!balancer_weight = 5\nsource!1!HOST = b:81\n");
	vantorel_source_t *src = NULL;
	ASSERT_EQ(vantorel_source_new(&src), ret_ok);
	EXPECT_EQ(vantorel_source_configure(src, tree.node), ret_ok);
	EXPECT_EQ(str(src->host), "b");
	EXPECT_EQ(src->port, 81);
	vantorel_source_free(src);
}

TEST(Source, InterpreterDefaultsAndKeys)
{
	vantorel_source_interpreter_t *src = NULL;
	ASSERT_EQ(vantorel_source_interpreter_new(&src), ret_ok);
	EXPECT_EQ(src->source.type, source_interpreter);
	EXPECT_EQ(src->timeout, 3u);
	EXPECT_FALSE(src->debug);
	EXPECT_EQ(src->pid, 0);
	EXPECT_EQ(src->custom_env, nullptr);

	Tree tree("source!1!host = localhost:9000\nsource!1!Interpreter = /usr/bin/app --port 9000\n"
	          "source!1!timeout = 0\nsource!1!env!A = 1\nsource!1!env!B = x=y\n");
	ASSERT_EQ(vantorel_source_interpreter_configure(src, tree.node), ret_ok);
	EXPECT_EQ(str(src->interpreter), "/usr/bin/app --port 9000");
	EXPECT_EQ(src->timeout, 0u);
	EXPECT_EQ(str(src->source.host), "localhost");
	ASSERT_EQ(src->custom_env_len, 2u);
	EXPECT_STREQ(src->custom_env[0], "A=1");
	EXPECT_STREQ(src->custom_env[1], "B=x=y");
	EXPECT_EQ(src->custom_env[2], nullptr);
	EXPECT_EQ(vantorel_source_free(VANTOREL_SOURCE(src)), ret_ok);
}

TEST(Source, UnknownChangeUserStopsTheInterpreter)
{
	Tree tree("source!1!host = 127.0.0.1:9000\nsource!1!change_user = no-such-user-here\n");
	vantorel_source_interpreter_t *src = NULL;
	ASSERT_EQ(vantorel_source_interpreter_new(&src), ret_ok);
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_source_interpreter_configure(src, tree.node), ret_error);
	EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: User 'no-such-user-here' not found in the system\n");
	vantorel_source_free(VANTOREL_SOURCE(src));
}

} // namespace
