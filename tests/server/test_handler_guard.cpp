/* The guard of the administration handlers: loopback peers only, unless
 * the rule around the handler lists its clients. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "base/config_node.h"
#include "server/connection.h"
#include "server/handler_guard.h"
#include "server/server.h"
#include "tests/support/support.h"

using vantorel_test::Buf;

namespace {

/* A connection from `peer`; its descriptor is only a placeholder. */
struct Peer {
	vantorel_connection_t *conn = nullptr;
	explicit Peer(const char *peer)
	{
		EXPECT_EQ(vantorel_connection_new(&conn), ret_ok);
		conn->socket.socket = 1000;
		conn->socket.client_addr.sa_in.sin_family = AF_INET;
		unsigned a = 0, b = 0, c = 0, d = 0;
		// Four conversions mean a full dotted address. The numbers are not checked against 255,
		// and the casts below would turn 256 into 0.
		EXPECT_EQ(sscanf(peer, "%u.%u.%u.%u", &a, &b, &c, &d), 4);
		const unsigned char bytes[4] = {(unsigned char)a, (unsigned char)b, (unsigned char)c, (unsigned char)d};
		// The bytes are copied in the order they are written, which is already the network order
		// sin_addr holds, so nothing is swapped.
		memcpy(&conn->socket.client_addr.sa_in.sin_addr, bytes, sizeof(bytes));
	}
	~Peer()
	{
		// The made-up 1000 goes back to -1 first, so the release is not handed a descriptor this
		// test never opened.
		conn->socket.socket = -1;
		vantorel_connection_free(conn);
	}
};

} // namespace

TEST(HandlerGuard, OnlyLoopbackPeersByDefault)
{
	struct Case { const char *peer; ret_t expected; } cases[] = {
		{"127.0.0.1", ret_ok}, {"127.1.2.3", ret_ok}, {"10.0.0.1", ret_error}, {"128.0.0.1", ret_error},
		{"1.127.0.0", ret_error},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.peer);
		Peer peer(c.peer);
		EXPECT_EQ(vantorel_handler_guard_check(peer.conn, nullptr), c.expected);
		// A refusal has to leave http_access_denied on the connection as well as return ret_error;
		// an accepted peer keeps http_ok.
		EXPECT_EQ(peer.conn->error_code, c.expected == ret_ok ? http_ok : http_access_denied);
	}
}

TEST(HandlerGuard, ARuleThatListsClientsLetsThemIn)
{
	vantorel_server_t srv = {};
	vantorel_config_node_init(&srv.config);
	Buf admin("admin"), list("10.0.0.0/8");
	ASSERT_EQ(vantorel_config_node_add(&srv.config, "vserver!1!rule!1!handler", &admin), ret_ok);
	ASSERT_EQ(vantorel_config_node_add(&srv.config, "vserver!1!rule!2!handler", &admin), ret_ok);
	// Only rule 2 gets a list, and it sits beside the handler key, not below it. The two rules are
	// otherwise equal, so any difference in the answers comes from the list.
	ASSERT_EQ(vantorel_config_node_add(&srv.config, "vserver!1!rule!2!allow_from", &list), ret_ok);

	vantorel_config_node_t *open_rule = nullptr, *listing_rule = nullptr;
	ASSERT_EQ(vantorel_config_node_get(&srv.config, "vserver!1!rule!1!handler", &open_rule), ret_ok);
	ASSERT_EQ(vantorel_config_node_get(&srv.config, "vserver!1!rule!2!handler", &listing_rule), ret_ok);

	vantorel_module_props_t *by_default = nullptr, *listing = nullptr;
	ASSERT_EQ(vantorel_handler_guard_configure(open_rule, &srv, &by_default), ret_ok);
	ASSERT_EQ(vantorel_handler_guard_configure(listing_rule, &srv, &listing), ret_ok);

	Peer remote("10.1.2.3");
	EXPECT_EQ(vantorel_handler_guard_check(remote.conn, by_default), ret_error);
	EXPECT_EQ(vantorel_handler_guard_check(remote.conn, listing), ret_ok);

	vantorel_module_props_free(by_default);
	vantorel_module_props_free(listing);
	vantorel_config_node_mrproper(&srv.config);
}
