/* Configuration entries: completion field by field, the handler and
 * validator groups that travel together, handler records of the wrong
 * kind, and releasing what an entry owns. */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "server/config_entry.h"
#include "server/module.h"
#include "tests/server/server_test.h"

using namespace vantorel_test;

namespace {

// Entries are filled by hand or from a loaded plug-in, completed from one another and compared
// field by field. Completion hands over pointers without copying what they point to, so an entry
// completed from another borrows from it: only the source is released, and releasing both would
// free the same memory twice. Property records made here count their own release in this variable.
// The count runs on from test to test, so a test that reads it sets it to zero first.
int props_released = 0;

// The base must stay the first member: make_props hands out its address, and the record is later
// released through that pointer.
struct props_t {
	vantorel_module_props_t base;
	int                     owner;
};

// Stands in for the plain release of a record, so after counting it has to pass the record on;
// otherwise the record would stay allocated.
ret_t release_props(vantorel_module_props_t *props)
{
	props_released++;
	return vantorel_module_props_free_base(props);
}

// The record belongs to the entry it is stored in. One that is kept outside an entry needs
// vantorel_module_props_free.
vantorel_module_props_t *make_props(int owner)
{
	props_t *p = (props_t *)malloc(sizeof(props_t));
	vantorel_module_props_init_base(&p->base, release_props);
	p->owner = owner;
	return &p->base;
}

/* Two handlers and two validators, told apart by address. */
ret_t handler_one(vantorel_handler_t **, vantorel_connection_t *, vantorel_module_props_t *) { return ret_ok; }
ret_t handler_two(vantorel_handler_t **, vantorel_connection_t *, vantorel_module_props_t *) { return ret_ok; }
ret_t validator_one(vantorel_validator_t **, vantorel_module_props_t *) { return ret_ok; }
ret_t validator_two(vantorel_validator_t **, vantorel_module_props_t *) { return ret_ok; }
ret_t encoder_one(vantorel_encoder_t **) { return ret_ok; }

// The buffer is on the heap because the entry it is stored in releases it along with its other
// fields.
vantorel_buffer_t *new_text(const char *text)
{
	vantorel_buffer_t *b = NULL;
	vantorel_buffer_new(&b);
	vantorel_buffer_add(b, text, strlen(text));
	return b;
}

/* An entry that sets every field, owning what it points to. */
void fill(vantorel_config_entry_t *e, int owner)
{
	// The caller passes raw memory, so the defaults have to be in place before any field is set.
	vantorel_config_entry_init(e);
	e->document_root        = new_text("/srv/www");
	e->only_secure          = true;
	vantorel_access_new(&e->access);
	e->handler_new_func     = handler_one;
	e->handler_methods      = http_get;
	e->handler_properties   = make_props(owner);
	e->validator_new_func   = validator_one;
	// A second record, not the handler's again: the entry releases both, and a shared one would be
	// freed twice. This is also why one release of a full entry counts 2.
	e->validator_properties = make_props(owner);
	e->auth_realm           = new_text("realm");
	e->authentication       = http_auth_basic;
	vantorel_avl_new(&e->users);
	vantorel_avl_add_ptr(e->users, "alice", strdup(""));
	e->expiration      = vantorel_expiration_time;
	e->expiration_time = 3600;
	vantorel_avl_new(&e->encoders);
	// The value is the address of a function, unlike the heap string kept for the user above, so
	// releasing this tree must not free its values.
	vantorel_avl_add_ptr(e->encoders, "gzip", (void *)encoder_one);
}

// Pointers are compared by address, not by content: equal here means that both entries hold the
// same object. A field added to the entry goes unchecked until it is added here too.
bool same_fields(const vantorel_config_entry_t &a, const vantorel_config_entry_t &b)
{
	return a.document_root == b.document_root && a.only_secure == b.only_secure && a.access == b.access &&
	       a.handler_new_func == b.handler_new_func && a.handler_methods == b.handler_methods &&
	       a.handler_properties == b.handler_properties && a.validator_new_func == b.validator_new_func &&
	       a.validator_properties == b.validator_properties && a.auth_realm == b.auth_realm &&
	       a.authentication == b.authentication && a.users == b.users && a.expiration == b.expiration &&
	       a.expiration_time == b.expiration_time && a.encoders == b.encoders;
}

// Ties the release to the scope, so a failed assertion does not leak. A test may still release the
// entry earlier, since a second release does nothing.
struct Owned {
	vantorel_config_entry_t e;
	explicit Owned(int owner) { fill(&e, owner); }
	~Owned() { vantorel_config_entry_mrproper(&e); }
};

} // namespace

TEST(ConfigEntry, CompletingAnEmptyEntryCopiesEveryField)
{
	Owned                   full(1);
	vantorel_config_entry_t empty;
	vantorel_config_entry_init(&empty);
	EXPECT_EQ(ret_ok, vantorel_config_entry_complete(&empty, &full.e));
	EXPECT_TRUE(same_fields(empty, full.e));
}

TEST(ConfigEntry, CompletingAFullEntryChangesNothing)
{
	Owned                   first(1), second(2);
	// A plain copy of the struct is enough, because same_fields compares addresses. It owns
	// nothing and is not released.
	vantorel_config_entry_t before = first.e;
	// Both entries come from fill with equal constructors, authentication and expiration. Without
	// these changes, overwriting the first entry's values with the second's would go unnoticed.
	second.e.handler_new_func      = handler_two;
	second.e.validator_new_func    = validator_two;
	second.e.authentication        = http_auth_digest;
	second.e.expiration            = vantorel_expiration_max;
	EXPECT_EQ(ret_ok, vantorel_config_entry_complete(&first.e, &second.e));
	EXPECT_TRUE(same_fields(before, first.e));
}

TEST(ConfigEntry, UnsetValuesOfTheSourceNeverClearTheEntry)
{
	vantorel_config_entry_t entry, source;
	vantorel_config_entry_init(&entry);
	vantorel_config_entry_init(&source);
	entry.only_secure     = true;
	entry.authentication  = http_auth_digest;
	entry.expiration      = vantorel_expiration_epoch;
	// Zero is a set value here, because the expiration beside it is set. Code that took zero for
	// "unset" would let the source's 99 in.
	entry.expiration_time = 0;
	source.expiration_time = 99; /* with expiration none: nothing to take */

	vantorel_config_entry_complete(&entry, &source);
	EXPECT_TRUE(entry.only_secure);
	EXPECT_EQ(http_auth_digest, entry.authentication);
	EXPECT_EQ(vantorel_expiration_epoch, entry.expiration);
	EXPECT_EQ(0, entry.expiration_time);

	// Here the time is unset on the receiving side as well, and the 99 is still not taken, because
	// the source's expiration is none.
	vantorel_config_entry_t fresh;
	vantorel_config_entry_init(&fresh);
	vantorel_config_entry_complete(&fresh, &source);
	EXPECT_EQ(vantorel_expiration_none, fresh.expiration);
	EXPECT_EQ(0, fresh.expiration_time) << "a time never comes without its expiration";
}

TEST(ConfigEntry, HandlerMethodsComeOnlyWithTheirConstructor)
{
	vantorel_config_entry_t entry, source;
	vantorel_config_entry_init(&entry);
	vantorel_config_entry_init(&source);
	entry.handler_new_func = handler_one; /* methods left 0 */
	source.handler_new_func = handler_two;
	source.handler_methods  = http_all_methods;

	// The entry already has a constructor, so the whole handler group is passed over. Filling in
	// the empty methods alone would give handler_one the methods meant for handler_two.
	vantorel_config_entry_complete(&entry, &source);
	EXPECT_EQ((void *)handler_one, (void *)entry.handler_new_func);
	EXPECT_EQ(http_unknown, entry.handler_methods);
}

TEST(ConfigEntry, PropertiesNeverReachAnotherPluginsConstructor)
{
	/* A higher rule names a handler without properties; a lower one names
	 * another handler with its properties.  The first handler must not be
	 * handed the second one's record; the same for validators. */
	vantorel_config_entry_t request, higher, lower;
	vantorel_config_entry_init(&request);
	vantorel_config_entry_init(&higher);
	vantorel_config_entry_init(&lower);
	higher.handler_new_func   = handler_one;
	higher.handler_methods    = http_get;
	higher.validator_new_func = validator_one;

	lower.handler_new_func     = handler_two;
	lower.handler_methods      = http_post;
	lower.handler_properties   = make_props(2);
	lower.validator_new_func   = validator_two;
	lower.validator_properties = make_props(2);

	// The order of the calls is the priority: what the first one sets, the second cannot replace.
	// After the higher rule the request holds handler_one, http_get and no properties. The lower
	// rule then offers handler_two, http_post and a record, and none of the three is taken,
	// because the constructor decides for the group.
	vantorel_config_entry_complete(&request, &higher);
	vantorel_config_entry_complete(&request, &lower);
	EXPECT_EQ((void *)handler_one, (void *)request.handler_new_func);
	EXPECT_EQ(http_get, request.handler_methods);
	EXPECT_EQ(nullptr, request.handler_properties);
	EXPECT_EQ((void *)validator_one, (void *)request.validator_new_func);
	EXPECT_EQ(nullptr, request.validator_properties);

	/* Properties without a constructor are not taken either. */
	vantorel_config_entry_t only_props, fresh;
	vantorel_config_entry_init(&only_props);
	vantorel_config_entry_init(&fresh);
	// Borrowed from the lower entry, which stays the owner, so only_props is not released.
	only_props.handler_properties = lower.handler_properties;
	vantorel_config_entry_complete(&fresh, &only_props);
	EXPECT_EQ(nullptr, fresh.handler_properties);

	/* From the same rule they travel together. */
	vantorel_config_entry_init(&fresh);
	vantorel_config_entry_complete(&fresh, &lower);
	EXPECT_EQ(lower.handler_properties, fresh.handler_properties);
	EXPECT_EQ(lower.validator_properties, fresh.validator_properties);
	// One release covers everything, as the other entries hold at most the addresses of these same
	// records.
	vantorel_config_entry_mrproper(&lower);
}

TEST(ConfigEntry, SetHandlerTakesOnlyHandlerRecords)
{
	Loader                  loader;
	vantorel_plugin_info_t *handler = NULL, *logger = NULL;
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_get(&loader, "testhandler", &handler));
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_get(&loader, "testlog", &logger));

	vantorel_config_entry_t entry;
	vantorel_config_entry_init(&entry);
	// Set because the error message quotes the document root.
	entry.document_root = new_text("/srv/site");
	std::string err = stderr_of([&] { EXPECT_EQ(ret_error, vantorel_config_entry_set_handler(&entry, logger)); });
	EXPECT_TRUE(contains(err, "Directory '/srv/site' has not a handler module!")) << err;
	// A refused record leaves the handler group as it was after the init, so the same entry can
	// take the right plug-in further down.
	EXPECT_EQ(nullptr, (void *)entry.handler_new_func);
	EXPECT_EQ(http_unknown, entry.handler_methods);

	// A null record is answered with ret_error and the failed condition on standard error; the
	// process goes on.
	err = stderr_of([&] { EXPECT_EQ(ret_error, vantorel_config_entry_set_handler(&entry, NULL)); });
	EXPECT_TRUE(contains(err, "plugin_info != NULL")) << err;

	EXPECT_EQ(ret_ok, vantorel_config_entry_set_handler(&entry, handler));
	EXPECT_EQ((void *)handler->instance, (void *)entry.handler_new_func);
	// The methods come from the plug-in's own record. The cast is there because joining two enum
	// values with | gives an int.
	EXPECT_EQ(http_get | http_head, (int)entry.handler_methods);
	vantorel_config_entry_mrproper(&entry);
}

TEST(ConfigEntry, HandlerFromThePluginGetsItsOwnProperties)
{
	Loader                  loader;
	vantorel_plugin_info_t *info = NULL;
	// Asks for both the constructor and configure, since the test goes on to call each of them.
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_get_kind(&loader, "handler", "testhandler", vantorel_handler,
	                                                  vantorel_plugin_uses_instance | vantorel_plugin_uses_configure, &info));
	Tree tree;
	ASSERT_EQ(ret_ok, tree.add("handler!greeting", "hello"));
	vantorel_config_node_t *node = NULL;
	ASSERT_EQ(ret_ok, vantorel_config_node_get(&tree.root, "handler", &node));

	vantorel_config_entry_t rule_entry;
	vantorel_config_entry_init(&rule_entry);
	// The info record keeps configure under a general type, so it needs the handler's signature
	// back before the call.
	auto configure = (vantorel_handler_func_configure_t)info->configure;
	ASSERT_EQ(ret_ok, configure(node, NULL, &rule_entry.handler_properties));
	ASSERT_EQ(ret_ok, vantorel_config_entry_set_handler(&rule_entry, info));

	vantorel_config_entry_t request;
	vantorel_config_entry_init(&request);
	vantorel_config_entry_complete(&request, &rule_entry);

	vantorel_handler_t *handler = NULL;
	// Constructor and record are both taken from the completed entry, which shows that the pair
	// survives completion and still fits together.
	ASSERT_EQ(ret_ok, request.handler_new_func(&handler, NULL, request.handler_properties));
	vantorel_module_t *module = (vantorel_module_t *)handler;
	EXPECT_EQ(rule_entry.handler_properties, module->props);
	EXPECT_EQ(info, module->info);
	// Frees the handler alone: its properties still belong to rule_entry, which releases them at
	// the end.
	free(handler);

	/* The stand-in refuses a record it did not make. */
	vantorel_module_props_t *foreign = make_props(9);
	EXPECT_EQ(ret_error, request.handler_new_func(&handler, NULL, foreign));
	// The refusal leaves the record with the test, which has to release it.
	vantorel_module_props_free(foreign);
	vantorel_config_entry_mrproper(&rule_entry);
}

TEST(ConfigEntry, ReleasingTwiceIsHarmless)
{
	// Earlier tests have raised the count already.
	props_released = 0;
	Owned owned(1);
	EXPECT_EQ(ret_ok, vantorel_config_entry_mrproper(&owned.e));
	EXPECT_EQ(2, props_released);
	// An expected entry: null pointers from the init, with the plain values copied over because
	// the release leaves those alone. Equality then proves that each pointer field is null.
	vantorel_config_entry_t cleared;
	vantorel_config_entry_init(&cleared);
	cleared.only_secure        = owned.e.only_secure;
	cleared.handler_new_func   = owned.e.handler_new_func;
	cleared.handler_methods    = owned.e.handler_methods;
	cleared.validator_new_func = owned.e.validator_new_func;
	cleared.authentication     = owned.e.authentication;
	cleared.expiration         = owned.e.expiration;
	cleared.expiration_time    = owned.e.expiration_time;
	EXPECT_TRUE(same_fields(cleared, owned.e)) << "every released pointer is reset";
	EXPECT_EQ(ret_ok, vantorel_config_entry_mrproper(&owned.e));
	// Still 2: the second call found null pointers and released no record again. The destructor of
	// owned makes a third call.
	EXPECT_EQ(2, props_released);
}

TEST(ConfigEntry, EncodersAndNewAndPrint)
{
	Loader                  loader;
	vantorel_plugin_info_t *info = NULL;
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_get(&loader, "testhandler", &info));

	vantorel_config_entry_t *entry = NULL;
	ASSERT_EQ(ret_ok, vantorel_config_entry_new(&entry));
	Buf name("gzip");
	EXPECT_EQ(ret_ok, vantorel_config_entry_add_encoder(entry, &name, info));
	ASSERT_NE(nullptr, entry->encoders);
	void *value = NULL;
	// Stored as "gzip" and found as "GZIP", so the lookup ignores case.
	EXPECT_EQ(ret_ok, vantorel_avl_get_ptr(entry->encoders, "GZIP", &value));
	EXPECT_EQ((void *)info->instance, value);

	std::string out = stdout_of([&] { vantorel_config_entry_print(entry); });
	// An unset document root prints as nothing after its padded label, so the blanks before the
	// line end are part of what is checked.
	EXPECT_TRUE(contains(out, "document_root:             \n")) << out;
	EXPECT_TRUE(contains(out, "expiration_time            0\n")) << out;
	// An entry made by vantorel_config_entry_new is freed as a whole; mrproper is for entries that
	// live inside something else, as in the tests above.
	EXPECT_EQ(ret_ok, vantorel_config_entry_free(entry));
}
