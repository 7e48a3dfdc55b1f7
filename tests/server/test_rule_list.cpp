/* Rules and rule lists, with rules made by the "testrule" plug-in through
 * the loader: priority order, the default rule, final and non-final
 * rules, results outside the contract, and what the walk settles in the
 * connection. */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/rule.h"
#include "server/rule_default.h"
#include "server/rule_list.h"
#include "tests/server/server_test.h"

using namespace vantorel_test;

namespace {

// The tests only compare the addresses of these two functions, to tell which rule's handler ended
// up in the entry.
ret_t handler_one(vantorel_handler_t **, vantorel_connection_t *, vantorel_module_props_t *) { return ret_ok; }
ret_t handler_two(vantorel_handler_t **, vantorel_connection_t *, vantorel_module_props_t *) { return ret_ok; }

/* A rule list whose rules come from "match" texts of the test rule. */
class RuleList : public testing::Test {
protected:
	// The rules run code from the library this loader opened. TearDown releases the list before
	// the members are destroyed, so the library is still loaded when the rules are freed; keep
	// that order.
	Loader               loader;
	vantorel_rule_list_t list;
	Conn                 conn;

	void SetUp() override { ASSERT_EQ(ret_ok, vantorel_rule_list_init(&list)); }
	void TearDown() override { EXPECT_EQ(ret_ok, vantorel_rule_list_mrproper(&list)); }

	/* A rule configured from `match` (the children of its "match" node,
	 * as "key = value" lines), added to the list. */
	vantorel_rule_t *add(cuint_t priority, const std::string &match)
	{
		vantorel_plugin_info_t *info = NULL;
		// The kind check makes sure that the record is a rule with a constructor, which is what
		// the cast and the call below depend on.
		EXPECT_EQ(ret_ok, vantorel_plugin_loader_get_kind(&loader, "match", "testrule", vantorel_rule,
		                                                  vantorel_plugin_uses_instance, &info));
		vantorel_rule_t *rule = NULL;
		EXPECT_EQ(ret_ok, ((vantorel_rule_func_new_t)info->instance)(&rule));

		// The tree is gone when this function returns, so a rule must not hold on to the node it
		// was configured from.
		Tree tree;
		EXPECT_EQ(ret_ok, tree.parse(match.empty() ? std::string("match = testrule\n") : match));
		vantorel_config_node_t *node = NULL;
		EXPECT_EQ(ret_ok, vantorel_config_node_get(&tree.root, "match", &node));
		rule->priority = priority;
		EXPECT_EQ(ret_ok, vantorel_rule_configure(rule, node, NULL));
		// Adding does not settle the order. Tests that walk more than one rule call
		// vantorel_rule_list_sort first.
		vantorel_rule_list_add(&list, rule);
		return rule;
	}

	// Short form for the usual case: the id is what the rule leaves in the connection's trace when
	// it is tried, and the answer names the result it returns.
	vantorel_rule_t *add(cuint_t priority, const std::string &id, const std::string &answer, bool final = true)
	{
		return add(priority, "match = testrule\nmatch!id = " + id + "\nmatch!answer = " + answer +
		                             "\nmatch!final = " + (final ? "1" : "0") + "\n");
	}

	ret_t walk(vantorel_config_entry_t *entry)
	{
		// A walk only fills settings that are still open, so the entry has to start blank each
		// time. The connection is not reset: a second walk sees what the first one left in it.
		vantorel_config_entry_init(entry);
		return vantorel_rule_list_match(&list, conn.c, entry);
	}
};

} // namespace

TEST_F(RuleList, HigherPrioritiesAreTriedFirstEqualOnesInOrder)
{
	add(200, "a", "not_found");
	add(100, "b", "not_found");
	add(300, "c", "not_found");
	add(200, "d", "not_found");
	// This priority does not fit a signed 32-bit integer, where it would turn into -294967296 and
	// put the rule last. It must come first, followed by c at 300, then a and d, which share 200
	// and keep the order in which they were added, and b at 100.
	add(4000000000u, "e", "not_found");
	vantorel_rule_list_sort(&list);

	vantorel_config_entry_t entry;
	EXPECT_EQ(ret_ok, walk(&entry));
	EXPECT_EQ("e c a d b ", conn.trace());
	EXPECT_EQ("/", str(conn->web_directory)) << "the default rule closed the walk";
}

TEST_F(RuleList, EmptyListEndsWithTheDefaultRule)
{
	vantorel_config_entry_t entry;
	EXPECT_EQ(ret_ok, walk(&entry));
	EXPECT_EQ("/", str(conn->web_directory));
	EXPECT_TRUE(entry.document_root == NULL && entry.access == NULL && entry.handler_new_func == NULL &&
	            entry.handler_properties == NULL && entry.validator_new_func == NULL && entry.auth_realm == NULL &&
	            entry.authentication == http_auth_nothing && entry.users == NULL &&
	            entry.expiration == vantorel_expiration_none && entry.encoders == NULL && !entry.only_secure)
		<< "the default rule adds no setting";

	// The first walk left "/" here and vantorel_buffer_add appends, so without the clean the
	// directory would become "//docs".
	vantorel_buffer_clean(&conn->web_directory);
	vantorel_buffer_add(&conn->web_directory, "/docs", 5);
	EXPECT_EQ(ret_ok, walk(&entry));
	EXPECT_EQ("/docs", str(conn->web_directory)) << "a web directory already set stays";
}

TEST_F(RuleList, FinalRuleStopsTheWalkNonFinalOnlyFillsGaps)
{
	vantorel_buffer_t root = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&root, "/srv/b", 6);

	// The first rule gives the handler and its methods and lets the walk go on. The second finds
	// those taken and adds only its document root, then ends the walk, so the third is not tried.
	// The methods stay with their handler: the result is http_get alone, not joined with the
	// second rule's http_post.
	vantorel_rule_t *first = add(300, "first", "ok", false);
	first->config.handler_new_func = handler_one;
	first->config.handler_methods  = http_get;
	vantorel_rule_t *second = add(200, "second", "ok", true);
	second->config.handler_new_func = handler_two;
	second->config.handler_methods  = http_post;
	vantorel_buffer_dup(&root, &second->config.document_root);
	add(100, "third", "ok", true);
	vantorel_rule_list_sort(&list);

	vantorel_config_entry_t entry;
	EXPECT_EQ(ret_ok, walk(&entry));
	EXPECT_EQ("first second ", conn.trace());
	EXPECT_EQ((void *)handler_one, (void *)entry.handler_new_func);
	EXPECT_EQ(http_get, entry.handler_methods);
	ASSERT_NE(nullptr, entry.document_root);
	EXPECT_EQ("/srv/b", str(*entry.document_root));
	EXPECT_EQ(0u, conn->web_directory.len) << "a final match leaves the default rule out";
	vantorel_buffer_mrproper(&root);
}

TEST_F(RuleList, FinalKeyOfTheMatchSection)
{
	struct {
		const char        *value;
		// Any number other than zero counts as true, as the row with 5 shows.
		vantorel_boolean_t final;
	} cases[] = {{"0", false}, {"5", true}, {"1", true}};
	for (const auto &c : cases) {
		vantorel_rule_t *rule = add(1, std::string("match = testrule\nmatch!final = ") + c.value + "\n");
		EXPECT_EQ(c.final, rule->final) << c.value;
	}
	EXPECT_TRUE(add(1, "")->final) << "final by default";
}

TEST_F(RuleList, UnexpectedResultIsReportedAndApplied)
{
	// A rule should answer ret_ok, ret_not_found or ret_error. Another result is reported but then
	// treated as a match: the rule's settings are applied and the walk itself answers ret_ok.
	vantorel_rule_t *rule = add(10, "odd", "eagain");
	rule->config.handler_new_func = handler_one;
	vantorel_config_entry_t entry;
	std::string err = stderr_of([&] { EXPECT_EQ(ret_ok, walk(&entry)); });
	EXPECT_TRUE(contains(err, "ret code unknown ret=5")) << err;
	EXPECT_EQ((void *)handler_one, (void *)entry.handler_new_func);
}

TEST_F(RuleList, FailingRuleEndsTheWalk)
{
	// An error is not a "no match": the walk stops at once and passes ret_error on, without trying
	// the rule at priority 10.
	add(20, "broken", "error");
	add(10, "never", "ok");
	vantorel_rule_list_sort(&list);
	vantorel_config_entry_t entry;
	EXPECT_EQ(ret_error, walk(&entry));
	EXPECT_EQ("broken ", conn.trace());
}

TEST_F(RuleList, AuthenticationAndExpiryComeFromTheFirstRuleThatGivesThem)
{
	vantorel_buffer_t realm_a = VANTOREL_BUF_INIT, realm_b = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&realm_a, "first", 5);
	vantorel_buffer_add(&realm_b, "second", 6);

	// The first rule matches but gives nothing, so it must not block the later ones. Rule a then
	// supplies realm and authentication type, and b, although final, can add only the expiry of
	// 600. Realm and type must come from the same rule: "first" goes with digest, and b's basic is
	// dropped along with its realm.
	add(300, "plain", "ok", false);
	vantorel_rule_t *a = add(200, "a", "ok", false);
	vantorel_buffer_dup(&realm_a, &a->config.auth_realm);
	a->config.authentication = http_auth_digest;
	vantorel_rule_t *b = add(100, "b", "ok", true);
	vantorel_buffer_dup(&realm_b, &b->config.auth_realm);
	b->config.authentication  = http_auth_basic;
	b->config.expiration      = vantorel_expiration_time;
	b->config.expiration_time = 600;
	vantorel_rule_list_sort(&list);

	vantorel_config_entry_t entry;
	EXPECT_EQ(ret_ok, walk(&entry));
	ASSERT_NE(nullptr, conn->realm_ref);
	EXPECT_EQ("first", str(*conn->realm_ref));
	EXPECT_EQ(http_auth_digest, conn->auth_type);
	EXPECT_EQ(vantorel_expiration_time, conn->expiration);
	EXPECT_EQ(600, conn->expiration_time);
	vantorel_buffer_mrproper(&realm_a);
	vantorel_buffer_mrproper(&realm_b);
}

TEST(Rule, BaseOperationsRefuseWhatIsMissing)
{
	std::string err = stderr_of([] {
		EXPECT_EQ(ret_error, vantorel_rule_match(NULL, NULL));
		EXPECT_EQ(ret_error, vantorel_rule_configure(NULL, NULL, NULL));
		EXPECT_EQ(ret_error, vantorel_rule_free(NULL));
	});
	EXPECT_TRUE(contains(err, "rule != NULL")) << err;

	vantorel_rule_t rule;
	vantorel_rule_init_base(&rule, &vantorel_default_info);
	// Cleared by hand to test a rule without a configure operation; the match and release
	// operations stay as vantorel_rule_init_base left them, and calling them is refused too.
	rule.configure = NULL;
	EXPECT_EQ(ret_error, vantorel_rule_match(&rule, NULL));
	EXPECT_EQ(ret_error, vantorel_rule_configure(&rule, NULL, NULL));
	EXPECT_TRUE(rule.final);
	EXPECT_EQ(0u, rule.priority);
	EXPECT_EQ(ret_error, vantorel_rule_free(&rule)) << "no release operation: the record is kept";
}

TEST(Rule, DefaultRuleRecord)
{
	EXPECT_EQ(vantorel_rule, vantorel_default_info.type);
	EXPECT_STREQ("default", vantorel_default_info.name);
	EXPECT_EQ((void *)vantorel_rule_default_new, (void *)vantorel_default_info.instance);
	EXPECT_EQ(nullptr, (void *)vantorel_default_info.configure);

	vantorel_rule_t *rule = NULL;
	ASSERT_EQ(ret_ok, vantorel_rule_default_new(&rule));
	Conn conn;
	// The record has no configure function, but the rule made from it can still be configured, and
	// it accepts a NULL node because it reads no settings.
	EXPECT_EQ(ret_ok, vantorel_rule_configure(rule, NULL, NULL));
	EXPECT_EQ(ret_ok, vantorel_rule_match(rule, conn.c));
	EXPECT_EQ("/", str(conn->web_directory));
	// This rule was not added to a list, so the test has to free it itself.
	EXPECT_EQ(ret_ok, vantorel_rule_free(rule));
}
