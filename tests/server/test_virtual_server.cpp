/* Virtual servers read from configuration texts: every key of a
 * "vserver!N" subtree, the rules and their entry keys, the plug-ins they
 * name (through the test plug-ins of tests/server/plugins), and every
 * error message of the reading. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/config_node.h"
#include "base/config_reader.h"
#include "server/config_entry.h"
#include "server/logger.h"
#include "server/plugin_loader.h"
#include "server/rule.h"
#include "server/rule_list.h"
#include "server/server.h"
#include "server/validator.h"
#include "server/virtual_server.h"
#include "tests/server/plugins/vs_plugins.h"
#include "tests/support/capture.h"
#include "tests/support/support.h"

#ifndef VANTOREL_TEST_MODULE_DIR
# error "the directory of the test plug-ins must be given"
#endif

using vantorel_test::Buf;
using vantorel_test::contains;
using vantorel_test::str;

namespace {

/* The parts of a server record that reading a virtual server uses. */
struct TestServer {
	// The zeroed record gets just a loader and an encoder tree; its other fields stay zero.
	// Reading a virtual server loads plug-ins through the first and registers encoders in the
	// second.
	vantorel_server_t *srv = static_cast<vantorel_server_t *>(calloc(1, sizeof(vantorel_server_t)));
	TestServer()
	{
		vantorel_plugin_loader_init(&srv->loader);
		Buf dir(VANTOREL_TEST_MODULE_DIR);
		vantorel_plugin_loader_set_directory(&srv->loader, &dir);
		vantorel_plugin_loader_set_deps_dir(&srv->loader, &dir);
		vantorel_avl_init(&srv->encoders);
	}
	// Both members live inside the record, so they are released before its memory is.
	~TestServer()
	{
		vantorel_avl_mrproper(&srv->encoders, NULL);
		vantorel_plugin_loader_mrproper(&srv->loader);
		free(srv);
	}
};

/* One virtual server read from a text whose lines all begin with
 * "vserver!10!"; the virtual server is freed before the loader. */
class VirtualServer : public testing::Test {
protected:
	void TearDown() override
	{
		// A test may end before a virtual server was made, and vsrv is then still NULL.
		if (vsrv != NULL) {
			EXPECT_EQ(vantorel_virtual_server_free(vsrv), ret_ok);
		}
		// This runs even when configure() was never called, so a test that makes its record
		// directly has to initialize the tree itself.
		vantorel_config_node_mrproper(&tree);
	}

	/* `lines` are "key = value" lines below vserver!10. */
	ret_t configure(const std::vector<std::string> &lines, cuint_t prio = 10)
	{
		// A line such as "nick = example" becomes "vserver!10!nick = example".
		std::string text;
		for (const std::string &line : lines)
			text += "vserver!10!" + line + "\n";
		// The tree and vsrv are overwritten here without releasing what they held. A test that
		// calls this more than once must free both in between, as the loops over cases do.
		vantorel_config_node_init(&tree);
		Buf buf(text);
		EXPECT_EQ(vantorel_config_reader_parse_string(&tree, &buf), ret_ok) << text;
		vantorel_config_node_t *node = NULL;
		// The node is the subtree below "vserver!10" inside the tree. The priority is passed
		// separately, so a test may give 42 while the key still says 10.
		EXPECT_EQ(vantorel_config_node_get(&tree, "vserver!10", &node), ret_ok);
		EXPECT_EQ(vantorel_virtual_server_new(&vsrv, server.srv), ret_ok);

		// Just the configure call is captured, so errors holds its messages alone and can be
		// compared as a whole text.
		testing::internal::CaptureStderr();
		ret_t ret = vantorel_virtual_server_configure(vsrv, prio, node);
		errors = testing::internal::GetCapturedStderr();
		return ret;
	}

	/* A valid virtual server plus `lines`. */
	ret_t configure_site(std::vector<std::string> lines)
	{
		// The two required keys go in front, so a test's own lines are read after them and an
		// empty list still gives a valid virtual server.
		lines.insert(lines.begin(), {"nick = example", "document_root = /var/www"});
		return configure(lines);
	}

	// Collects the linked rules in list order. The default rule is held apart in def_rule and does
	// not appear, and the pointers still belong to the virtual server.
	std::vector<vantorel_rule_t *> rules(vantorel_rule_list_t *list)
	{
		std::vector<vantorel_rule_t *> out;
		vantorel_list_t *i;
		vantorel_list_for_each (i, &list->rules)
			out.push_back(VANTOREL_RULE_OF_LINK(i));
		return out;
	}

	// The size check does not stop the test, so an empty list gives NULL instead of an access past
	// the end. Callers assert on the result before using it.
	vantorel_rule_t *only_rule()
	{
		std::vector<vantorel_rule_t *> all = rules(&vsrv->rules);
		EXPECT_EQ(all.size(), 1u);
		return all.empty() ? NULL : all[0];
	}

	// Every answer other than ret_ok counts as no match, so a denial and a missing name look the
	// same here.
	bool host_matches(const std::string &host)
	{
		Buf b(host);
		return vantorel_vserver_names_find(&vsrv->domains, &b) == ret_ok;
	}

	// Members are destroyed after TearDown has run, and this is how the loader outlives the
	// virtual server whose plug-in objects it loaded.
	TestServer                 server;
	// Holds no usable value until configure() or the test initializes it.
	vantorel_config_node_t     tree;
	// NULL means there is nothing to free, both for TearDown and for the loops over cases.
	vantorel_virtual_server_t *vsrv = NULL;
	// Standard error of the latest configure() call, replaced on each call.
	std::string                errors;
};

} // namespace

/* -------------------------------------------------------- the record */

TEST_F(VirtualServer, NewRecordDefaults)
{
	ASSERT_EQ(vantorel_virtual_server_new(&vsrv, server.srv), ret_ok);
	EXPECT_EQ(vsrv->server_ref, server.srv);
	EXPECT_EQ(vsrv->priority, 0u);
	EXPECT_TRUE(vsrv->keepalive);
	EXPECT_EQ(vsrv->name.len, 0u);
	EXPECT_EQ(vsrv->root.len, 0u);
	EXPECT_TRUE(vantorel_list_empty(&vsrv->domains));
	EXPECT_TRUE(vantorel_list_empty(&vsrv->rules.rules));
	// The default rules exist from the start although both rule lists begin empty of configured
	// rules.
	EXPECT_NE(vsrv->rules.def_rule, nullptr);
	EXPECT_NE(vsrv->userdir_rules.def_rule, nullptr);
	EXPECT_EQ(vsrv->error_handler, nullptr);
	EXPECT_EQ(vsrv->logger, nullptr);
	EXPECT_EQ(vsrv->data.tx, 0u);
	EXPECT_EQ(vsrv->data.rx, 0u);
	// A record without certificates reports no TLS, yet preparing TLS on it still succeeds.
	EXPECT_EQ(vantorel_virtual_server_has_tls(vsrv), ret_not_found);
	EXPECT_EQ(vantorel_virtual_server_init_tls(vsrv), ret_ok);
	// configure() was not used, and TearDown will release the tree, so it must be a valid empty
	// one by then.
	vantorel_config_node_init(&tree);
}

TEST_F(VirtualServer, TrafficCountersDoNotWrapAt32Bits)
{
	ASSERT_EQ(vantorel_virtual_server_new(&vsrv, server.srv), ret_ok);
	// Three additions give 3 x 2000000000 = 6000000000 sent and 3 x 1500000000 = 4500000000
	// received. Both totals pass 4294967295, the largest 32-bit value, only at the third addition,
	// so a narrower counter would show a smaller number.
	for (int i = 0; i < 3; i++) {
		vantorel_virtual_server_add_tx(vsrv, 2000000000u);
		vantorel_virtual_server_add_rx(vsrv, 1500000000u);
	}
	EXPECT_EQ(vsrv->data.tx, 6000000000ull);
	EXPECT_EQ(vsrv->data.rx, 4500000000ull);
	// TearDown releases the tree, which no configure() call has set up here.
	vantorel_config_node_init(&tree);
}

/* ------------------------------------------------- virtual-server keys */

TEST_F(VirtualServer, NickRootAndPriority)
{
	// All trailing slashes of the root are cut, not just one, and the priority is the argument 42
	// rather than the 10 of the key.
	ASSERT_EQ(configure({"nick = example", "document_root = /var/www///"}, 42), ret_ok) << errors;
	EXPECT_EQ(vsrv->priority, 42u);
	EXPECT_EQ(str(vsrv->name), "example");
	EXPECT_EQ(str(vsrv->root), "/var/www");
	EXPECT_EQ(errors, "");
}

TEST_F(VirtualServer, MissingNickNamesThePriority)
{
	// With no nick to show, the message falls back on the priority that was passed in.
	EXPECT_EQ(configure({"document_root = /var/www"}, 77), ret_error);
	EXPECT_EQ(errors, "ERROR: Virtual host prio=77 needs a nick\n");
}

TEST_F(VirtualServer, MissingRootNamesTheNick)
{
	EXPECT_EQ(configure({"nick = example"}), ret_error);
	EXPECT_EQ(errors, "ERROR: Virtual host 'example' needs a document_root\n");
}

TEST_F(VirtualServer, RootOfASingleSlashIsEmpty)
{
	// Cutting the trailing slash from "/" leaves an empty text, which is refused with the same
	// message as an absent key.
	EXPECT_EQ(configure({"nick = example", "document_root = /"}), ret_error);
	EXPECT_EQ(errors, "ERROR: Virtual host 'example' needs a document_root\n");
}

TEST_F(VirtualServer, KeepaliveFlag)
{
	// The value ends as a plain true or false: 2 counts like 1, and "off" like 0.
	struct { const char *value; bool expected; } cases[] = {{"0", false}, {"1", true}, {"2", true}, {"off", false}};
	for (auto &c : cases) {
		// The previous case is released as in TearDown, virtual server first. On the first pass
		// vsrv is NULL and the tree is not yet initialized, so both must be left alone.
		if (vsrv != NULL) {
			vantorel_virtual_server_free(vsrv);
			vsrv = NULL;
			vantorel_config_node_mrproper(&tree);
		}
		ASSERT_EQ(configure_site({std::string("keepalive = ") + c.value}), ret_ok) << errors;
		EXPECT_EQ(vsrv->keepalive != 0, c.expected) << c.value;
	}
}

TEST_F(VirtualServer, DomainNameAndSubdomainPattern)
{
	ASSERT_EQ(configure_site({"domain!1 = example.com", "domain!2 = *.example.com"}), ret_ok) << errors;
	EXPECT_TRUE(host_matches("example.com"));
	EXPECT_TRUE(host_matches("www.example.com"));
	EXPECT_FALSE(host_matches("EXAMPLE.COM"));
	EXPECT_FALSE(host_matches("example.org"));
}

TEST_F(VirtualServer, UserDirGetsASlashAndJoinsASecondKey)
{
	/* Keys compare ignoring case, so the second spelling is a second
	 * "user_dir" key of the same subtree. */
	ASSERT_EQ(configure_site({"user_dir = public_html", "USER_DIR = www/"}), ret_ok) << errors;
	// The first value gains a slash, "public_html/", and the second is appended to it. "www/"
	// already ends in a slash and gets no other.
	EXPECT_EQ(str(vsrv->userdir), "public_html/www/");
}

TEST_F(VirtualServer, UserDirRules)
{
	// The rules below user_dir accept the same entry keys as ordinary ones, including the cut of
	// the trailing slash, but go to a list of their own. The main list must stay empty.
	ASSERT_EQ(configure_site({"user_dir = public_html", "user_dir!rule!5!match = default",
	                          "user_dir!rule!5!document_root = /home/www/"}),
	          ret_ok)
		<< errors;
	std::vector<vantorel_rule_t *> user_rules = rules(&vsrv->userdir_rules);
	ASSERT_EQ(user_rules.size(), 1u);
	EXPECT_EQ(user_rules[0]->priority, 5u);
	ASSERT_NE(user_rules[0]->config.document_root, nullptr);
	EXPECT_EQ(str(*user_rules[0]->config.document_root), "/home/www");
	EXPECT_TRUE(rules(&vsrv->rules).empty());
}

TEST_F(VirtualServer, DirectoryIndexKeepsTheOrder)
{
	// Spaces after a comma are not part of a name: the three names come out bare although two
	// spaces precede the second.
	ASSERT_EQ(configure_site({"directory_index = index.html,  index.htm,default.html"}), ret_ok) << errors;
	std::vector<std::string> names;
	vantorel_list_t *i;
	vantorel_list_for_each (i, &vsrv->index_list)
		names.push_back(static_cast<const char *>(VANTOREL_LIST_ITEM_INFO(i)));
	EXPECT_EQ(names, (std::vector<std::string>{"index.html", "index.htm", "default.html"}));
}

TEST_F(VirtualServer, CertificateNamesAreStored)
{
	ASSERT_EQ(configure_site({"ssl_certificate_file = /etc/cert.pem", "ssl_certificate_key_file = /etc/key.pem",
	                          "ssl_ca_list_file = /etc/ca.pem"}),
	          ret_ok)
		<< errors;
	EXPECT_EQ(str(vsrv->server_cert), "/etc/cert.pem");
	EXPECT_EQ(str(vsrv->server_key), "/etc/key.pem");
	EXPECT_EQ(str(vsrv->ca_cert), "/etc/ca.pem");
}

TEST_F(VirtualServer, UnknownKeyEndsTheReading)
{
	EXPECT_EQ(configure_site({"ssl_certificate_fil = /etc/cert.pem", "keepalive = 0"}), ret_error);
	// The full text is compared, so a second message after the failing key would break the test.
	EXPECT_EQ(errors, "ERROR: Virtual Server: Unknown key 'ssl_certificate_fil'\n");
	EXPECT_TRUE(vsrv->keepalive); /* nothing after the failing key is read */
}

/* ---------------------------------------------------------------- rules */

TEST_F(VirtualServer, RulesAreSortedByPriorityAndStable)
{
	/* "0200" and "200" are two keys of the same priority: they keep their
	 * order.  A priority beyond 2^31 still sorts first. */
	ASSERT_EQ(configure_site({"rule!100!match = default", "rule!0200!match = default", "rule!300!match = default",
	                          "rule!200!match = default", "rule!4000000000!match = default",
	                          "rule!0200!document_root = /first", "rule!200!document_root = /second"}),
	          ret_ok)
		<< errors;
	// The list runs from the highest priority to the lowest, whatever the order of the text.
	std::vector<vantorel_rule_t *> all = rules(&vsrv->rules);
	ASSERT_EQ(all.size(), 5u);
	std::vector<cuint_t> order;
	for (vantorel_rule_t *r : all)
		order.push_back(r->priority);
	// Read as a signed 32-bit number, 4000000000 would be -294967296 and would sort last. Its
	// place at the front shows an unsigned comparison.
	EXPECT_EQ(order, (std::vector<cuint_t>{4000000000u, 300, 200, 200, 100}));
	// Positions 2 and 3 both have priority 200. "0200" stands first in the text, so its root comes
	// first.
	EXPECT_EQ(str(*all[2]->config.document_root), "/first");
	EXPECT_EQ(str(*all[3]->config.document_root), "/second");
}

TEST_F(VirtualServer, RuleFinalFlag)
{
	// The type "DEFAULT" is accepted in capitals, and a final value of 5 counts as true like any
	// nonzero number.
	ASSERT_EQ(configure_site({"rule!10!match = default", "rule!10!match!final = 0", "rule!20!match = DEFAULT",
	                          "rule!20!match!final = 5"}),
	          ret_ok)
		<< errors;
	// Higher priorities come first, so position 0 is rule 20 and position 1 is rule 10.
	std::vector<vantorel_rule_t *> all = rules(&vsrv->rules);
	ASSERT_EQ(all.size(), 2u);
	EXPECT_TRUE(all[0]->final);
	EXPECT_FALSE(all[1]->final);
}

TEST_F(VirtualServer, RuleErrors)
{
	// A priority has to be a number above zero. The "match" key is looked up by exact case, so
	// "MATCH" does not count, and a match with children but no value of its own lacks its type.
	struct {
		std::vector<std::string> lines;
		std::string              source; /* the "file:line: " prefix, when the message has one */
		std::string              message;
	} cases[] = {
		{{"rule!0!match = default"}, "virtual_server.cpp:", "Invalid priority: '0'\n"},
		{{"rule!web!match = default"}, "virtual_server.cpp:", "Invalid priority: 'web'\n"},
		{{"rule!-5!match = default"}, "virtual_server.cpp:", "Invalid priority: '-5'\n"},
		{{"rule!10!document_root = /x"}, "virtual_server.cpp:", "Rule prio=10 needs a 'match' section\n"},
		{{"rule!10!MATCH = default"}, "virtual_server.cpp:", "Rule prio=10 needs a 'match' section\n"},
		{{"rule!10!match!final = 1"}, "virtual_server.cpp:", "Rule match prio=10 must include a type property\n"},
		{{"rule!10!match = default", "rule!10!bogus = 1"}, "", "ERROR: Virtual Server parser: Unknown key \"bogus\"\n"},
	};
	for (auto &c : cases) {
		if (vsrv != NULL) {
			vantorel_virtual_server_free(vsrv);
			vsrv = NULL;
			vantorel_config_node_mrproper(&tree);
		}
		// The virtual server remains after a failed reading, so its rule list can still be
		// examined below.
		EXPECT_EQ(configure_site(c.lines), ret_error) << c.lines[0];
		EXPECT_TRUE(contains(errors, c.message)) << errors;
		// Searching backwards from position 0 finds the prefix only at the very start. The line
		// number after it is not compared, so code may move in that source file; a message without
		// a prefix is compared whole.
		if (!c.source.empty()) {
			EXPECT_EQ(errors.rfind(c.source, 0), 0u) << errors;
		} else {
			EXPECT_EQ(errors, c.message);
		}
		// A rule that fails, even after its match was accepted, is not left in the list.
		EXPECT_TRUE(rules(&vsrv->rules).empty());
	}
}

TEST_F(VirtualServer, FailedRuleLeavesEarlierRules)
{
	// Rule 20 has a valid match and fails on its unknown key. Rule 10 was complete by then and
	// stays, although the reading as a whole reports an error.
	ASSERT_EQ(configure_site({"rule!10!match = default", "rule!20!match = default", "rule!20!unknown = 1"}),
	          ret_error);
	std::vector<vantorel_rule_t *> all = rules(&vsrv->rules);
	ASSERT_EQ(all.size(), 1u);
	EXPECT_EQ(all[0]->priority, 10u);
}

/* ---------------------------------------------------------- entry keys */

TEST_F(VirtualServer, EntryRootSecureAndAccess)
{
	// The rule's root loses its trailing slashes just as the virtual server's does, and the
	// address list accepts single addresses and networks, with a space after the comma.
	ASSERT_EQ(configure_site({"rule!10!match = default", "rule!10!document_root = /srv/site//",
	                          "rule!10!only_secure = 1", "rule!10!allow_from = 127.0.0.1, 10.0.0.0/8"}),
	          ret_ok)
		<< errors;
	vantorel_rule_t *rule = only_rule();
	ASSERT_NE(rule, nullptr);
	ASSERT_NE(rule->config.document_root, nullptr);
	EXPECT_EQ(str(*rule->config.document_root), "/srv/site");
	EXPECT_TRUE(rule->config.only_secure);
	EXPECT_NE(rule->config.access, nullptr);
}

TEST_F(VirtualServer, BadAccessAddressFails)
{
	// One bad address fails the whole list, even after a good one.
	EXPECT_EQ(configure_site({"rule!10!match = default", "rule!10!allow_from = 127.0.0.1, not-an-address"}),
	          ret_error);
}

TEST_F(VirtualServer, Expiration)
{
	// The words compare ignoring case. "2h" is 2 x 3600 = 7200 seconds and a bare 90 is seconds.
	// An unknown word such as "sometimes" is no error and leaves the setting at none, and the
	// kinds that need no time keep zero seconds.
	struct {
		std::vector<std::string> lines;
		vantorel_expiration_t    expiration;
		time_t                   seconds;
	} cases[] = {
		{{"rule!10!expiration = none"}, vantorel_expiration_none, 0},
		{{"rule!10!expiration = Epoch"}, vantorel_expiration_epoch, 0},
		{{"rule!10!expiration = max"}, vantorel_expiration_max, 0},
		{{"rule!10!expiration = time", "rule!10!expiration!time = 2h"}, vantorel_expiration_time, 7200},
		{{"rule!10!expiration = TIME", "rule!10!expiration!time = 90"}, vantorel_expiration_time, 90},
		{{"rule!10!expiration = sometimes"}, vantorel_expiration_none, 0},
	};
	for (auto &c : cases) {
		if (vsrv != NULL) {
			vantorel_virtual_server_free(vsrv);
			vsrv = NULL;
			vantorel_config_node_mrproper(&tree);
		}
		// The case holds only the keys under test; without a match the rule would be refused
		// before they mattered.
		std::vector<std::string> lines = c.lines;
		lines.insert(lines.begin(), "rule!10!match = default");
		ASSERT_EQ(configure_site(lines), ret_ok) << errors;
		vantorel_rule_t *rule = only_rule();
		ASSERT_NE(rule, nullptr);
		EXPECT_EQ(rule->config.expiration, c.expiration) << c.lines[0];
		EXPECT_EQ(rule->config.expiration_time, c.seconds) << c.lines[0];
	}
}

TEST_F(VirtualServer, ExpirationTimeWithoutTime)
{
	EXPECT_EQ(configure_site({"rule!10!match = default", "rule!10!expiration = time"}), ret_error);
	// A line number stands between the file name and the text, so the start and the rest of the
	// message are checked separately.
	EXPECT_EQ(errors.rfind("virtual_server.cpp:", 0), 0u) << errors;
	EXPECT_TRUE(contains(errors, ": Expiration 'time' without a time property\n")) << errors;
}

/* --------------------------------------------------- plug-ins: rules */

TEST_F(VirtualServer, RulePluginIsMadeAndConfigured)
{
	ASSERT_EQ(configure_site({"rule!10!match = vs_rule", "rule!10!match!pattern = /images"}), ret_ok) << errors;
	vantorel_rule_t *rule = only_rule();
	ASSERT_NE(rule, nullptr);
	EXPECT_EQ(rule->priority, 10u);
	// The cast relies on the plug-in's record beginning with the general rule. The pattern comes
	// from the subtree of the match key, which the plug-in's own configure reads.
	EXPECT_EQ(str(reinterpret_cast<vs_rule_t *>(rule)->pattern), "/images");
}

TEST_F(VirtualServer, UnknownRuleType)
{
	EXPECT_EQ(configure_site({"rule!10!match = nosuch"}), ret_error);
	EXPECT_TRUE(contains(errors, "ERROR: Couldn't load rule module 'nosuch'\n")) << errors;
}

TEST_F(VirtualServer, PluginOfAnotherKindIsNoRule)
{
	// A plug-in of the wrong kind gives the same message as a module that does not exist.
	EXPECT_EQ(configure_site({"rule!10!match = vs_logger"}), ret_error);
	EXPECT_TRUE(contains(errors, "ERROR: Couldn't load rule module 'vs_logger'\n")) << errors;
}

TEST_F(VirtualServer, NewRuleFailureLeavesNothing)
{
	/* The rule is made, then its configure fails: it is released inside
	 * (the sanitizer build sees a leak otherwise) and *rule is empty. */
	ASSERT_EQ(configure_site({}), ret_ok) << errors;
	// This node stands in for a "match" subtree: its value is the rule type, and the child
	// "pattern" set to "fail" makes the plug-in's configure fail.
	vantorel_config_node_t match;
	vantorel_config_node_init(&match);
	Buf type("vs_rule"), pattern("fail");
	vantorel_buffer_add_buffer(&match.val, &type);
	vantorel_config_node_add(&match, "pattern", &pattern);

	// The pointer starts at some other address, so finding nullptr afterwards shows that the call
	// itself cleared it.
	vantorel_rule_t *rule = reinterpret_cast<vantorel_rule_t *>(&match);
	EXPECT_EQ(vantorel_virtual_server_new_rule(vsrv, &match, 10, &rule), ret_error);
	EXPECT_EQ(rule, nullptr);

	// Without a value the node names no type, so this second call fails before a rule can be made.
	// It must clear the pointer all the same.
	vantorel_buffer_clean(&match.val);
	rule = reinterpret_cast<vantorel_rule_t *>(&match);
	// Capturing keeps the expected message out of the test output; its text is not checked here.
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_virtual_server_new_rule(vsrv, &match, 10, &rule), ret_error);
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(rule, nullptr);
	// The node is not part of the fixture's tree, so TearDown would not release it.
	vantorel_config_node_mrproper(&match);
}

/* ------------------------------------------------ plug-ins: handlers */

TEST_F(VirtualServer, HandlerIsConfiguredAndSet)
{
	// The handler key leaves three things in the rule's entry: a constructor, the allowed methods
	// and the properties read from the keys below it.
	ASSERT_EQ(configure_site({"rule!10!match = default", "rule!10!handler = vs_handler",
	                          "rule!10!handler!greeting = hello"}),
	          ret_ok)
		<< errors;
	vantorel_rule_t *rule = only_rule();
	ASSERT_NE(rule, nullptr);
	EXPECT_NE(rule->config.handler_new_func, nullptr);
	// No line of the text names a method; GET and HEAD come from the plug-in itself.
	EXPECT_EQ(rule->config.handler_methods, vantorel_http_method_t(http_get | http_head));
	ASSERT_NE(rule->config.handler_properties, nullptr);
	EXPECT_EQ(str(reinterpret_cast<vs_handler_props_t *>(rule->config.handler_properties)->greeting), "hello");
}

TEST_F(VirtualServer, HandlerErrors)
{
	// The first two rows fail because no handler of that name can be had, the third because the
	// plug-in refuses an empty greeting. An empty message leaves just the return value and the
	// rule list to check.
	struct {
		std::vector<std::string> lines;
		std::string              message;
	} cases[] = {
		{{"rule!10!handler = nosuch"}, "nosuch"},
		{{"rule!10!handler = vs_logger"}, "vs_logger"},           /* not a handler */
		{{"rule!10!handler = vs_handler", "rule!10!handler!greeting = "}, ""}, /* its configure fails */
	};
	for (auto &c : cases) {
		if (vsrv != NULL) {
			vantorel_virtual_server_free(vsrv);
			vsrv = NULL;
			vantorel_config_node_mrproper(&tree);
		}
		std::vector<std::string> lines = c.lines;
		lines.insert(lines.begin(), "rule!10!match = default");
		EXPECT_NE(configure_site(lines), ret_ok) << c.lines[0];
		EXPECT_TRUE(contains(errors, c.message)) << errors;
		// The rule is dropped whole although its match was valid.
		EXPECT_TRUE(rules(&vsrv->rules).empty());
	}
}

TEST_F(VirtualServer, ErrorHandlerEntry)
{
	// The error handler is an entry of its own on the virtual server, filled like the handler of a
	// rule but not tied to one.
	ASSERT_EQ(configure_site({"error_handler = vs_handler", "error_handler!greeting = oops"}), ret_ok) << errors;
	ASSERT_NE(vsrv->error_handler, nullptr);
	EXPECT_NE(vsrv->error_handler->handler_new_func, nullptr);
	ASSERT_NE(vsrv->error_handler->handler_properties, nullptr);
	EXPECT_EQ(str(reinterpret_cast<vs_handler_props_t *>(vsrv->error_handler->handler_properties)->greeting),
	          "oops");
}

TEST_F(VirtualServer, ErrorHandlerThatCannotMakePagesFallsBackToTheBuiltIn)
{
	/* Without a constructor, or not a handler at all: the configuration
	 * goes on and no error-handler entry is installed, so the built-in
	 * error pages answer. */
	for (const char *name : {"vs_bare", "vs_logger"}) {
		if (vsrv != NULL) {
			vantorel_virtual_server_free(vsrv);
			vsrv = NULL;
			vantorel_config_node_mrproper(&tree);
		}
		ASSERT_EQ(configure_site({std::string("error_handler = ") + name}), ret_ok) << errors;
		EXPECT_EQ(vsrv->error_handler, nullptr) << name;
		EXPECT_TRUE(contains(errors, "built-in")) << errors;
	}
	// The errors here are those of the last pass, for "vs_logger", the plug-in that is no handler.
	EXPECT_TRUE(contains(errors, "has not a handler module!")) << errors;
}

TEST_F(VirtualServer, ErrorHandlerThatCannotBeLoaded)
{
	// A module that cannot be loaded at all fails the reading, unlike a loaded one that cannot
	// make error pages.
	EXPECT_NE(configure_site({"error_handler = nosuch"}), ret_ok);
	EXPECT_EQ(vsrv->error_handler, nullptr);
}

/* ------------------------------------------------ plug-ins: encoders */

TEST_F(VirtualServer, EncoderRegisteredOnceWhateverTheRules)
{
	ASSERT_EQ(configure_site({"rule!10!match = default", "rule!10!encoder!vs_encoder = 1",
	                          "rule!20!match = default", "rule!20!encoder!vs_encoder = 1",
	                          "rule!30!match = default", "rule!30!encoder!vs_encoder = 0"}),
	          ret_ok)
		<< errors;
	// The tree on the server is shared by its rules: two of them turn the encoder on, yet it holds
	// one entry.
	size_t registered = 0;
	vantorel_avl_len(&server.srv->encoders, &registered);
	EXPECT_EQ(registered, 1u);

	std::vector<vantorel_rule_t *> all = rules(&vsrv->rules);
	ASSERT_EQ(all.size(), 3u);
	EXPECT_EQ(all[0]->config.encoders, nullptr); /* priority 30: value 0 */
	// Positions 1 and 2 are the rules of priority 20 and 10. Each keeps its own tree, which leads
	// from the encoder's name to its constructor.
	for (int i : {1, 2}) {
		ASSERT_NE(all[i]->config.encoders, nullptr);
		void *constructor = NULL;
		EXPECT_EQ(vantorel_avl_get_ptr(all[i]->config.encoders, "vs_encoder", &constructor), ret_ok);
		EXPECT_NE(constructor, nullptr);
	}
}

TEST_F(VirtualServer, UnknownEncoderFails)
{
	EXPECT_NE(configure_site({"rule!10!match = default", "rule!10!encoder!nosuch = 1"}), ret_ok);
}

/* ----------------------------------------------- plug-ins: validators */

TEST_F(VirtualServer, AuthReadsRealmMethodsAndUsers)
{
	ASSERT_EQ(configure_site({"rule!10!match = default", "rule!10!auth = vs_auth", "rule!10!auth!realm = Secret",
	                          "rule!10!auth!methods = basic, digest", "rule!10!auth!users = alice,bob, alice"}),
	          ret_ok)
		<< errors;
	vantorel_rule_t *rule = only_rule();
	ASSERT_NE(rule, nullptr);
	EXPECT_NE(rule->config.validator_new_func, nullptr);
	ASSERT_NE(rule->config.auth_realm, nullptr);
	EXPECT_EQ(str(*rule->config.auth_realm), "Secret");
	// The listed methods are joined as bits, so "basic, digest" sets both.
	EXPECT_EQ(rule->config.authentication, vantorel_http_auth_t(http_auth_basic | http_auth_digest));
	ASSERT_NE(rule->config.users, nullptr);
	size_t users = 0;
	vantorel_avl_len(rule->config.users, &users);
	// Spaces around names are dropped and a repeated name counts once: "alice,bob, alice" gives
	// two users.
	EXPECT_EQ(users, 2u);
	// Only the presence of "bob" matters; the value stored with the name is not checked.
	void *value = NULL;
	EXPECT_EQ(vantorel_avl_get_ptr(rule->config.users, "bob", &value), ret_ok);
}

TEST_F(VirtualServer, AuthPluginConfigureMakesProperties)
{
	ASSERT_EQ(configure_site({"rule!10!match = default", "rule!10!auth = vs_basic", "rule!10!auth!methods = basic"}),
	          ret_ok)
		<< errors;
	vantorel_rule_t *rule = only_rule();
	ASSERT_NE(rule, nullptr);
	ASSERT_NE(rule->config.validator_properties, nullptr);
	// The cast relies on the plug-in's properties beginning with the general validator properties.
	EXPECT_EQ(reinterpret_cast<vantorel_validator_props_t *>(rule->config.validator_properties)->valid_methods,
	          http_auth_basic);
}

TEST_F(VirtualServer, AuthErrors)
{
	// In order: a method the plug-in does not support, a method nobody knows, a configure that
	// fails, a plug-in of another kind, and a module that does not exist.
	struct {
		std::vector<std::string> lines;
		std::string              message;
	} cases[] = {
		{{"rule!10!auth = vs_basic", "rule!10!auth!methods = digest"}, "ERROR: 'vs_basic' unsupported methods\n"},
		{{"rule!10!auth = vs_auth", "rule!10!auth!methods = basic,ntlm"},
		 "ERROR: Unknown authentication method 'ntlm'\n"},
		{{"rule!10!auth = vs_basic", "rule!10!auth!store = fail"}, ""},
		{{"rule!10!auth = vs_handler"}, "vs_handler"},
		{{"rule!10!auth = nosuch"}, "nosuch"},
	};
	for (auto &c : cases) {
		if (vsrv != NULL) {
			vantorel_virtual_server_free(vsrv);
			vsrv = NULL;
			vantorel_config_node_mrproper(&tree);
		}
		std::vector<std::string> lines = c.lines;
		lines.insert(lines.begin(), "rule!10!match = default");
		// The second line, when there is one, holds the part that fails. With two lines the index
		// is 1 % 2 = 1, and with one line it is 1 % 1 = 0, so it stays in range.
		EXPECT_NE(configure_site(lines), ret_ok) << c.lines[1 % c.lines.size()];
		EXPECT_TRUE(contains(errors, c.message)) << errors;
	}
}

/* -------------------------------------------------- plug-ins: loggers */

TEST_F(VirtualServer, LoggerIsMadeFromItsNode)
{
	ASSERT_EQ(configure_site({"logger = vs_logger", "logger!file = /var/log/access.log"}), ret_ok) << errors;
	ASSERT_NE(vsrv->logger, nullptr);
	// The logger is made while the configuration is read, and its "file" value comes from the
	// subtree of the logger key.
	EXPECT_EQ(str(reinterpret_cast<vs_logger_t *>(vsrv->logger)->file), "/var/log/access.log");
}

TEST_F(VirtualServer, LoggerErrors)
{
	// The empty logger appears twice because its message has a line number in the middle: one row
	// checks the file name, the other the text after the number.
	struct {
		std::vector<std::string> lines;
		std::string              message;
	} cases[] = {
		{{"logger = "}, "virtual_server.cpp:"}, /* the prefix of the next message */
		{{"logger = "}, ": ERROR: A logger must be specified\n"},
		{{"logger = nosuch"}, "ERROR: Couldn't load logger module 'nosuch'\n"},
		{{"logger = vs_handler"}, "ERROR: Couldn't load logger module 'vs_handler'\n"},
		{{"logger = vs_logger"}, ""}, /* its constructor fails without "file" */
	};
	for (auto &c : cases) {
		if (vsrv != NULL) {
			vantorel_virtual_server_free(vsrv);
			vsrv = NULL;
			vantorel_config_node_mrproper(&tree);
		}
		EXPECT_EQ(configure_site(c.lines), ret_error) << c.lines[0];
		EXPECT_TRUE(contains(errors, c.message)) << errors;
	}
}
