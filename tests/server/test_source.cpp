/* Back-end source records read from "source!N" nodes: the forms of the
 * "host" value, the interpreter's keys and its environment list. */
#include <gtest/gtest.h>

#include <string>

#include "base/config_node.h"
#include "base/config_reader.h"
#include "server/source.h"
#include "tests/support/net.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::str;
namespace net = vantorel_test::net;

namespace {

// The node is looked up in root, and the destructor cleans root, so use node only while its Tree
// is alive.
struct Tree {
	vantorel_config_node_t root;
	vantorel_config_node_t *node = NULL;
	explicit Tree(const std::string &text)
	{
		vantorel_config_node_init(&root);
		Buf buf(text);
		// GoogleTest's ASSERT macros return from the function and cannot be used in a constructor,
		// so a failure here is recorded, with the text that caused it, and the test goes on.
		EXPECT_EQ(vantorel_config_reader_parse_string(&root, &buf), ret_ok) << text;
		EXPECT_EQ(vantorel_config_node_get(&root, "source!1", &node), ret_ok) << text;
	}
	~Tree() { vantorel_config_node_mrproper(&root); }
};

TEST(Source, HostValueForms)
{
	// The fields give the state of the source after configure, for refused values too.
	// "name:70000" is refused but leaves host "name" and port -1, while "a:1:2" is accepted with
	// port 1, the text after the second colon having no effect. A socket path is the one form that
	// succeeds with port -1.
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
		{"[::1]:8080", "::1", 8080, "", ret_ok},          /* an IPv6 address in brackets */
		{"[::1]", "[::1]", -1, "", ret_error},
		{"::1:8080", "", -1, "", ret_error},              /* unbracketed: no name before the colon */
	};
	for (const Case &c : cases) {
		Tree tree(std::string("source!1!host = ") + c.value + "\n");
		vantorel_source_t *src = NULL;
		ASSERT_EQ(vantorel_source_new(&src), ret_ok);
		// Only configure runs under the capture. A refused value must print something and an
		// accepted one must print nothing, so the test for empty output has to agree with the
		// expected return value.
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

// Adds nothing of its own: it gives the connection tests a suite name while they inherit the
// set-up of net::WinsockTest.
class SourceConnect : public net::WinsockTest {};

/* A back end on either loopback is reached over its own family, the name
 * resolved by the process's cache. */
TEST_F(SourceConnect, ReachesABackEndOverEitherFamily)
{
	struct Case {
		int         family;
		const char *host;
	} cases[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "[::1]"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.host);
		// A machine without IPv6 loopback passes over this case only, so the IPv4 result still
		// counts.
		if (c.family == AF_INET6 && !net::ipv6_loopback_available())
			continue;
		vantorel_socket_t listener;
		vantorel_socket_init(&listener);
		Buf address(c.host);
		ASSERT_EQ(vantorel_socket_set_client(&listener, (unsigned short)c.family), ret_ok);
		// Port 0 lets the system pick a free port, so parallel runs do not collide. The number is
		// known only after the bind, which is why getsockname follows.
		ASSERT_EQ(vantorel_socket_bind(&listener, 0, &address), ret_ok);
		ASSERT_EQ(vantorel_socket_listen(&listener, 4), ret_ok);
		vantorel_sockaddr_t bound;
		socklen_t len = sizeof(bound);
		ASSERT_EQ(getsockname(listener.socket, &bound.sa, &len), 0);
		// The port is stored in network byte order and has to be converted before it is written as
		// decimal text into the configuration.
		int port = ntohs(c.family == AF_INET6 ? bound.sa_in6.sin6_port : bound.sa_in.sin_port);

		// The brackets in "[::1]" keep the colons of the address apart from the one before the
		// port, giving for example "[::1]:50000".
		Tree tree(std::string("source!1!host = ") + c.host + ":" + std::to_string(port) + "\n");
		vantorel_source_t *src = NULL;
		ASSERT_EQ(vantorel_source_new(&src), ret_ok);
		ASSERT_EQ(vantorel_source_configure(src, tree.node), ret_ok);
		vantorel_socket_t sock;
		vantorel_socket_init(&sock);
		ret_t ret = vantorel_source_connect(src, &sock);
		// A connect that cannot finish at once returns ret_eagain. The socket turns writable when
		// the attempt ends, and a second call with the same source and socket then gives the final
		// result.
		if (ret == ret_eagain) {
			EXPECT_TRUE(net::wait_writable(sock.socket));
			ret = vantorel_source_connect(src, &sock);
		}
		EXPECT_EQ(ret, ret_ok);
		EXPECT_EQ(sock.client_addr.sa.sa_family, c.family);
		// A listener turns readable once a connection is waiting, so the accept below has one to
		// take.
		EXPECT_TRUE(net::wait_readable(listener.socket));
		vantorel_socket_t accepted;
		vantorel_socket_init(&accepted);
		EXPECT_EQ(vantorel_socket_accept(&accepted, listener.socket), ret_ok);
		EXPECT_EQ(accepted.client_addr.sa.sa_family, c.family);

		vantorel_socket_close(&accepted);
		vantorel_socket_close(&sock);
		vantorel_socket_close(&listener);
		EXPECT_EQ(vantorel_source_free(src), ret_ok);
	}
}

TEST(Source, EmptyHostIsIgnoredAndOtherKeysAreLeftAlone)
{
	// The empty "host" causes no error, and the weight is passed over in silence. The upper-case
	// HOST still sets host and port, so the key is matched without regard to case.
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

	// Timeout 0 must replace the default of 3 and not be taken for a missing value. The value of B
	// holds an equals sign itself, which must survive when the entry is joined as "B=x=y".
	Tree tree("source!1!host = localhost:9000\nsource!1!Interpreter = /usr/bin/app --port 9000\n"
	          "source!1!timeout = 0\nsource!1!env!A = 1\nsource!1!env!B = x=y\n");
	ASSERT_EQ(vantorel_source_interpreter_configure(src, tree.node), ret_ok);
	EXPECT_EQ(str(src->interpreter), "/usr/bin/app --port 9000");
	EXPECT_EQ(src->timeout, 0u);
	EXPECT_EQ(str(src->source.host), "localhost");
	// The length counts the entries without the closing NULL, so two variables give length 2 and a
	// NULL at index 2. It is asserted because the lines below index the array by it.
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
	// A failed configure does not release the source: the caller still has to free it.
	vantorel_source_free(VANTOREL_SOURCE(src));
}

} // namespace
