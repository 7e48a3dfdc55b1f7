/* The mirror handler's and the round_robin balancer's configuration, read
 * by a real server object from the build's plug-ins: the source list a
 * balancer keeps, the messages of what stops a configuration, and the
 * choices round robin makes, with failed sources left aside. */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/bogotime.h"
#include "plugins/mirror/mirror.h"
#include "plugins/round_robin/round_robin.h"
#include "tests/plugins/plugin_test.h"

using namespace vantorel_test;

namespace {

// Builds configuration texts for a server with a mirror handler and checks what becomes of them:
// the balancer's source list, the message of a refused text, and the ports round robin hands out.
// A Proxy owns the server, and read() has to run before balancer() can dig the balancer out of the
// parsed rules; errors then holds what the parse printed to stderr. Source number i gets port 9000
// + i, so a port in a check tells which source was meant.
struct Proxy {
	vantorel_server_t *srv = NULL;
	std::string        errors;

	Proxy() { EXPECT_EQ(vantorel_server_new(&srv), ret_ok); }
	~Proxy() { vantorel_server_free(srv); }
	Proxy(const Proxy &)            = delete;
	Proxy &operator=(const Proxy &) = delete;

	/* `sources` many host sources numbered 1.., then the rule's handler
	 * lines (written after "vserver!1!rule!1!handler"). */
	ret_t read(int sources, const std::string &handler_lines)
	{
		std::string text = "server!module_dir = " + std::string(VANTOREL_TEST_PLUGIN_BUILD_DIR) + "\n" +
		                   "server!module_deps = " + std::string(VANTOREL_TEST_PLUGIN_BUILD_DIR) + "\n";
		for (int i = 1; i <= sources; i++)
			text += "source!" + std::to_string(i) + "!type = host\nsource!" + std::to_string(i) +
			        "!host = 127.0.0.1:" + std::to_string(9000 + i) + "\n";
		text += "vserver!1!nick = default\nvserver!1!document_root = /var/www\n"
		        "vserver!1!rule!1!match = default\nvserver!1!rule!1!handler = mirror\n";
		// Puts the rule's key in front of each handler line: "!balancer = round_robin" becomes
		// "vserver!1!rule!1!handler!balancer = round_robin". A last line without a newline is
		// taken up to the end of the text.
		size_t start = 0;
		while (start < handler_lines.size()) {
			size_t end = handler_lines.find('\n', start);
			text += "vserver!1!rule!1!handler" + handler_lines.substr(start, end - start) + "\n";
			start = end == std::string::npos ? handler_lines.size() : end + 1;
		}
		Buf buf(text);
		// The capture encloses the parse alone and is ended whatever the parse returns, since
		// googletest allows one stderr capture at a time.
		testing::internal::CaptureStderr();
		ret_t ret = vantorel_server_read_config_string(srv, &buf);
		errors    = testing::internal::GetCapturedStderr();
		return ret;
	}

	// Walks the virtual servers' rules and stops at the first whose handler has properties. The
	// cast takes these for a mirror's, so a text that puts another handler first would be misread.
	// NULL means that no rule had any.
	vantorel_balancer_t *balancer()
	{
		vantorel_list_t *i;
		vantorel_list_for_each(i, &srv->vservers) {
			vantorel_list_t *r;
			vantorel_list_for_each(r, &VANTOREL_LIST_ENTRY(i, vantorel_virtual_server_t, list_node)->rules.rules) {
				vantorel_module_props_t *props = VANTOREL_RULE_OF_LINK(r)->config.handler_properties;
				if (props != NULL)
					return VANTOREL_HANDLER_MIRROR_PROPS(props)->balancer;
			}
		}
		return NULL;
	}
};

// Lists the sources downwards so that their order differs from the numeric one: n = 3 gives
// sources 3, 2, 1 and so ports 9003, 9002, 9001.
std::string list_of(int n)
{
	std::string lines = " = mirror\n!balancer = round_robin\n";
	for (int i = n; i >= 1; i--)
		lines += "!balancer!source!" + std::to_string(i) + " = " + std::to_string(i) + "\n";
	return lines;
}

TEST(MirrorConfig, SixSourcesAreKeptInTheirOrder)
{
	Proxy p;
	ASSERT_EQ(p.read(6, list_of(6)), ret_ok) << p.errors;
	vantorel_balancer_t *b = p.balancer();
	ASSERT_NE(b, nullptr);
	ASSERT_EQ(b->sources_len, 6u);
	EXPECT_EQ(b->sources_size, 10u);
	/* Listed 6, 5, ... 1: kept as listed. */
	for (cuint_t i = 0; i < 6; i++)
		EXPECT_EQ(b->sources[i]->port, int(9006 - i)) << i;
}

TEST(MirrorConfig, WhatStopsTheConfiguration)
{
	struct Case {
		int         sources;
		std::string lines;
		// Searched for as a part of the stderr text; for the unknown balancer its name is enough.
		std::string message;
	} cases[] = {
		{1, " = mirror\n", "ERROR: Mirror handler needs a balancer\n"},
		{1, " = mirror\n!balancer = round_robin\n!balancer!source!1 = 1\n!timeout = 3\n",
		 "ERROR: Handler mirror: Unknown key: 'timeout'\n"},
		{1, " = mirror\n!balancer = \n", "Balancer defined without a value\n"},
		{1, " = mirror\n!balancer = round_robin\n", "ERROR: Balancer: An entry 'source' is needed\n"},
		{1, " = mirror\n!balancer = round_robin\n!balancer!source!1 = 7\n", "Could not find source '7'\n"},
		{1, " = mirror\n!balancer = round_robin\n!balancer!source!1 = 1\n!balancer!weight = 2\n",
		 "ERROR: Balancer round_robin: Unknown key: 'weight'\n"},
		{1, " = mirror\n!balancer = no_such_balancer\n", "no_such_balancer"},
	};
	for (const Case &c : cases) {
		// A fresh server per row keeps what a refused text left behind out of the next row.
		Proxy p;
		EXPECT_NE(p.read(c.sources, c.lines), ret_ok) << c.lines;
		EXPECT_NE(p.errors.find(c.message), std::string::npos) << c.lines << "\ngot: " << p.errors;
	}
}

TEST(MirrorConfig, RoundRobinTakesTurnsAndLeavesFailedSourcesAside)
{
	Proxy p;
	ASSERT_EQ(p.read(3, list_of(3) + "!balancer!retry_after = 30\n"), ret_ok) << p.errors;
	vantorel_balancer_t *b = p.balancer();
	ASSERT_NE(b, nullptr);

	// No connection is passed, so the balancer has to choose without one; -1 stands for no source.
	auto next = [&]() {
		vantorel_source_t *src = NULL;
		EXPECT_EQ(vantorel_balancer_dispatch(b, NULL, &src), ret_ok);
		return src != NULL ? src->port : -1;
	};
	std::vector<int> turns;
	for (int i = 0; i < 6; i++)
		turns.push_back(next());
	EXPECT_EQ(turns, (std::vector<int>{9003, 9002, 9001, 9003, 9002, 9001}));

	/* 9002 failed: left aside, the others share the requests. */
	EXPECT_EQ(vantorel_balancer_report_failure(b, NULL, b->sources[1]), ret_ok);
	turns.clear();
	for (int i = 0; i < 4; i++)
		turns.push_back(next());
	EXPECT_EQ(turns, (std::vector<int>{9003, 9001, 9003, 9001}));

	/* All failed: the one whose time is up first is used all the same. */
	vantorel_balancer_report_failure(b, NULL, b->sources[0]);
	vantorel_balancer_report_failure(b, NULL, b->sources[2]);
	// The cast holds because list_of() names round_robin as the balancer.
	vantorel_balancer_round_robin_t *rr = reinterpret_cast<vantorel_balancer_round_robin_t *>(b);
	ASSERT_EQ(rr->aside_len, 3u);
	// Entry 2 belongs to 9001. Taking 5 off makes its time the earliest of the three, so the next
	// two picks both fall on it.
	rr->aside_until[2] -= 5;
	EXPECT_EQ(next(), 9001);
	EXPECT_EQ(next(), 9001);

	/* Once their time is up, they are back in turn. */
	for (cuint_t i = 0; i < rr->aside_len; i++)
		rr->aside_until[i] = vantorel_bogonow_now - 1;
	turns.clear();
	for (int i = 0; i < 3; i++)
		turns.push_back(next());
	// Sorted because the test leaves open where the turn stands after the forced picks; what
	// counts is that three picks reach three different sources.
	std::sort(turns.begin(), turns.end());
	EXPECT_EQ(turns, (std::vector<int>{9001, 9002, 9003}));
}

} // namespace
