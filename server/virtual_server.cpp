/* Virtual servers (server/virtual_server.h).
 *
 * Reading a "vserver!N" subtree walks its children once, in the order of
 * the text; each key has one reader below.  A "rule!P" subtree makes one
 * rule object from its "match" section and fills that rule's
 * configuration entry from the other keys.
 *
 * Plug-ins named by the configuration are always obtained through the
 * loader's kind check before one of their functions is called: calling a
 * logger's constructor through a rule's signature would corrupt memory
 * instead of failing.
 *
 * Ownership of a rule being made: vantorel_virtual_server_new_rule either
 * hands back a configured rule or releases what it made and leaves
 * nothing; from the moment a caller holds the rule it releases it on its
 * own failures, until the rule is in a list. */
#include "server/virtual_server.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/access.h"
#include "base/tls.h"
#include "base/util.h"
#include "server/logger.h"
#include "server/plugin_loader.h"
#include "server/rule.h"
#include "server/response_headers.h"
#include "server/rule_default.h"
#include "server/server.h"
#include "server/validator.h"

namespace {

using vserver_t = vantorel_virtual_server_t;

// The cast only fits the comparison's non-const parameter; a result of 0 is a match.
bool key_is(const vantorel_config_node_t *conf, const char *name)
{
	return vantorel_buffer_case_cmp(const_cast<vantorel_buffer_t *>(&conf->key), name, cuint_t(strlen(name))) == 0;
}

bool value_is(const vantorel_config_node_t *conf, const char *name)
{
	return vantorel_buffer_case_cmp(const_cast<vantorel_buffer_t *>(&conf->val), name, cuint_t(strlen(name))) == 0;
}

/* Texts for messages and for the loader: a node may have no storage. */
const char *text(const vantorel_buffer_t *buf)
{
	return buf->buf != NULL ? buf->buf : "";
}

// Empties `dst` before copying, so a repeated key replaces the earlier value and is not joined to
// it. `src` must be a different buffer, and after a failed copy the old value is already gone.
ret_t replace(vantorel_buffer_t *dst, vantorel_buffer_t *src)
{
	vantorel_buffer_clean(dst);
	return vantorel_buffer_add_buffer(dst, src);
}

/* The value as a decimal number, non-zero meaning true.  The node reader
 * warns about text that is not a number. */
vantorel_boolean_t read_flag(vantorel_config_node_t *conf)
{
	vantorel_boolean_t flag = false;
	vantorel_config_node_read_bool(conf, NULL, &flag);
	return flag;
}

/* A priority key: a positive decimal number that fits; 0 otherwise.  A
 * negative number would turn into the highest priority of all when
 * stored unsigned, so it counts as invalid too. */
cuint_t read_priority(const vantorel_buffer_t *key)
{
	const char *start = text(key);
	char       *end   = NULL;
	// strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
	// earlier call would make a good key look invalid.
	errno = 0;
	long long value = strtoll(start, &end, 10);
	// "100" gives 100. "abc" has no digits, so `end` stays at `start` and the result is 0; "-1"
	// fails the sign test, and "4294967296" is one more than UINT32_MAX. The callers can use 0 as
	// the error mark because no valid priority has that value.
	if (end == start || errno == ERANGE || value <= 0 || value > (long long)UINT32_MAX)
		return 0;
	return cuint_t(value);
}

/* "document_root" for the virtual server and for a rule: a "/" is put on
 * the node's value if it lacks one, then every trailing "/" goes. */
ret_t read_root(vantorel_config_node_t *conf, vantorel_buffer_t *root)
{
	vantorel_buffer_t *path = NULL;
	ret_t ret = vantorel_config_node_read_path(conf, NULL, &path);
	if (ret != ret_ok)
		return ret;
	ret = replace(root, path);
	if (ret != ret_ok)
		return ret;
	return vantorel_fix_dirpath(root);
}

/* ---------------------------------------------------------- entry keys */

ret_t add_access(char *address, void *param)
{
	// The access list is made at the first address, so an entry without "allow_from" keeps a NULL
	// pointer here. Later addresses are added to the same list.
	vantorel_config_entry_t *entry = static_cast<vantorel_config_entry_t *>(param);
	if (entry->access == NULL) {
		ret_t ret = vantorel_access_new(&entry->access);
		if (ret != ret_ok)
			return ret;
	}
	return vantorel_access_add(entry->access, address);
}

// Makes the entry's own root buffer only when the key is present. If reading fails the buffer
// stays with the entry, and configure_rule gives up the whole rule.
ret_t entry_document_root(vantorel_config_node_t *conf, vantorel_config_entry_t *entry)
{
	if (entry->document_root == NULL) {
		ret_t ret = vantorel_buffer_new(&entry->document_root);
		if (ret != ret_ok)
			return ret;
	}
	return read_root(conf, entry->document_root);
}

// Looks the plug-in up, lets it read its options from the same node into handler_properties, and
// only then sets it as the entry's handler. A failed configure therefore leaves the handler unset.
// A plug-in without a configure function simply takes no options.
ret_t entry_handler(vantorel_config_node_t *conf, vserver_t *vserver, vantorel_config_entry_t *entry)
{
	vantorel_plugin_info_t *info = NULL;
	ret_t ret = vantorel_plugin_loader_get_kind(&vserver->server_ref->loader, "handler", text(&conf->val),
	                                            vantorel_handler, vantorel_plugin_uses_nothing, &info);
	if (ret != ret_ok)
		return ret;

	if (info->configure != NULL) {
		auto configure = reinterpret_cast<vantorel_handler_func_configure_t>(info->configure);
		ret = configure(conf, vserver->server_ref, &entry->handler_properties);
		if (ret != ret_ok)
			return ret;
	}
	// The kind was checked by the loader call above, so the wrong-kind failure that error_handler
	// has to watch for does not arise here.
	vantorel_config_entry_set_handler(entry, info);
	return ret_ok;
}

// The node's key names the encoder and its value switches it: with "gzip" set to 0 the function
// returns before asking the loader, so a plug-in that is turned off need not be loadable. Any
// other number turns it on.
ret_t entry_encoder(vantorel_config_node_t *encoder, vserver_t *vserver, vantorel_config_entry_t *entry)
{
	cint_t wanted = 0;
	vantorel_config_node_read_int(encoder, NULL, &wanted);
	if (wanted == 0)
		return ret_ok;

	const char *name = text(&encoder->key);
	vantorel_plugin_info_t *info = NULL;
	ret_t ret = vantorel_plugin_loader_get_kind(&vserver->server_ref->loader, "encoder", name, vantorel_encoder,
	                                            vantorel_plugin_uses_instance, &info);
	if (ret != ret_ok)
		return ret;

	/* The server keeps one registration per encoder, however many rules
	 * name it. */
	vantorel_avl_t *registry = &vserver->server_ref->encoders;
	void *known = NULL;
	// Only an encoder not yet known is added to the server's registry; the rule's own entry gets
	// it below in both cases.
	if (vantorel_avl_get(registry, &encoder->key, &known) != ret_ok) {
		ret = vantorel_avl_add(registry, &encoder->key, info);
		if (ret != ret_ok)
			return ret;
	}
	return vantorel_config_entry_add_encoder(entry, &encoder->key, info);
}

// Stops at the first encoder that fails. Those already added stay in the entry, which
// configure_rule then releases together with its rule.
ret_t entry_encoders(vantorel_config_node_t *conf, vserver_t *vserver, vantorel_config_entry_t *entry)
{
	vantorel_list_t *i;
	vantorel_list_for_each (i, &conf->child) {
		ret_t ret = entry_encoder(VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry), vserver, entry);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

// The order matters: the loader confirms the kind, the plug-in reads its own options,
// vantorel_validator_configure reads the common keys, and only then is the set of methods complete
// enough to be compared with what the plug-in supports.
ret_t entry_auth(vantorel_config_node_t *conf, vserver_t *vserver, vantorel_config_entry_t *entry)
{
	const char *name = text(&conf->val);
	vantorel_plugin_info_t *info = NULL;
	ret_t ret = vantorel_plugin_loader_get_kind(&vserver->server_ref->loader, "auth", name, vantorel_validator,
	                                            vantorel_plugin_uses_instance, &info);
	if (ret != ret_ok)
		return ret;

	vantorel_plugin_info_validator_t *validator = VANTOREL_PLUGIN_INFO_VALIDATOR(info);
	// The entry keeps the constructor and the properties, not a validator object; no validator is
	// made while the configuration is read.
	entry->validator_new_func = reinterpret_cast<vantorel_validator_func_new_t>(info->instance);

	if (info->configure != NULL) {
		auto configure = reinterpret_cast<vantorel_validator_func_configure_t>(info->configure);
		ret = configure(conf, vserver->server_ref, &entry->validator_properties, validator);
		if (ret != ret_ok)
			return ret;
	}

	ret = vantorel_validator_configure(conf, entry);
	if (ret != ret_ok)
		return ret;

	// Leaves the bits the rule asks for and the plug-in lacks. If the rule lists basic and digest
	// and the plug-in supports basic alone, the digest bit remains and the rule is refused. With
	// no method bits set the result is 0 and the test passes.
	if ((entry->authentication & ~validator->valid_methods) != 0) {
		fprintf(stderr, "ERROR: '%s' unsupported methods\n", name);
		return ret_error;
	}
	return ret_ok;
}

// The node's value selects the kind of expiration, and "time" needs a child, also called "time",
// that holds the duration. That child is looked up before the entry is changed, so its absence
// leaves the expiration untouched.
ret_t entry_expiration(vantorel_config_node_t *conf, vantorel_config_entry_t *entry)
{
	if (value_is(conf, "none")) {
		entry->expiration = vantorel_expiration_none;
	} else if (value_is(conf, "epoch")) {
		entry->expiration = vantorel_expiration_epoch;
	} else if (value_is(conf, "max")) {
		entry->expiration = vantorel_expiration_max;
	} else if (value_is(conf, "time")) {
		vantorel_config_node_t *time_node = NULL;
		if (vantorel_config_node_get(conf, "time", &time_node) != ret_ok) {
			VANTOREL_PRINT_AT("Expiration 'time' without a time property\n");
			return ret_error;
		}
		entry->expiration      = vantorel_expiration_time;
		entry->expiration_time = vantorel_eval_formated_time(&time_node->val);
	}
	/* Any other value leaves the expiration as it was. */
	return ret_ok;
}

// Sends one child of a rule's subtree to its reader and returns the reader's result. Anything but
// ret_ok makes configure_rule drop the whole rule, and that includes an unknown key, so a misspelt
// option is reported and not ignored.
ret_t init_entry_property(vantorel_config_node_t *conf, vserver_t *vserver, vantorel_config_entry_t *entry)
{
	// The result is passed on as it is: an empty list, which reads as not found, refuses the rule,
	// unlike the lists in vantorel_validator_configure.
	if (key_is(conf, "allow_from"))
		return vantorel_config_node_read_list(conf, NULL, add_access, entry);
	if (key_is(conf, "document_root"))
		return entry_document_root(conf, entry);
	if (key_is(conf, "handler"))
		return entry_handler(conf, vserver, entry);
	if (key_is(conf, "encoder"))
		return entry_encoders(conf, vserver, entry);
	if (key_is(conf, "auth"))
		return entry_auth(conf, vserver, entry);
	if (key_is(conf, "only_secure")) {
		entry->only_secure = read_flag(conf);
		return ret_ok;
	}
	if (key_is(conf, "expiration"))
		return entry_expiration(conf, entry);
	if (key_is(conf, "header"))
		return vantorel_response_headers_configure(conf, &entry->headers);
	if (key_is(conf, "match"))
		return ret_ok; /* the rule itself, read by configure_rules */

	fprintf(stderr, "ERROR: Virtual Server parser: Unknown key \"%s\"\n", text(&conf->key));
	return ret_error;
}

/* --------------------------------------------------------------- rules */

ret_t configure_rule(vantorel_config_node_t *conf, vserver_t *vserver, vantorel_rule_list_t *list)
{
	// The node's own key is the priority: a "rule!100" subtree arrives here with the key "100".
	cuint_t priority = read_priority(&conf->key);
	if (priority == 0) {
		VANTOREL_PRINT_AT("Invalid priority: '%s'\n", text(&conf->key));
		return ret_error;
	}

	// Looked up ahead of the walk because the rule object must exist before its entry can be
	// filled, and "match" may stand anywhere among the children.
	vantorel_config_node_t *match = NULL;
	if (vantorel_config_node_get(conf, "match", &match) != ret_ok) {
		VANTOREL_PRINT_AT("Rule prio=%u needs a 'match' section\n", priority);
		return ret_error;
	}

	vantorel_rule_t *rule = NULL;
	if (vantorel_virtual_server_new_rule(vserver, match, priority, &rule) != ret_ok)
		return ret_error;

	vantorel_list_t *i;
	// This walk meets "match" a second time; init_entry_property lets it pass.
	vantorel_list_for_each (i, &conf->child) {
		if (init_entry_property(VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry), vserver, &rule->config) != ret_ok) {
			vantorel_rule_free(rule);
			return ret_error;
		}
	}

	if (vantorel_rule_list_add(list, rule) != ret_ok) {
		vantorel_rule_free(rule);
		return ret_error;
	}
	return ret_ok;
}

// Serves both the server's rules and those of its user directories. The rules are added in the
// order of the text and sorted once at the end. After a failure the rules already added stay in
// the unsorted list, which vantorel_virtual_server_free releases with the server.
ret_t configure_rules(vantorel_config_node_t *conf, vserver_t *vserver, vantorel_rule_list_t *list)
{
	vantorel_list_t *i;
	vantorel_list_for_each (i, &conf->child) {
		ret_t ret = configure_rule(VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry), vserver, list);
		if (ret != ret_ok)
			return ret;
	}
	return vantorel_rule_list_sort(list);
}

/* -------------------------------------------------- virtual-server keys */

ret_t add_directory_index(char *name, void *param)
{
	vantorel_list_t *index_list = static_cast<vantorel_list_t *>(param);
	// The list needs heap strings of its own, since vantorel_virtual_server_free releases its
	// contents with free. Adding at the tail keeps the names in the configured order.
	char *copy = strdup(name);
	VANTOREL_RETURN_IF_NOMEM(copy);
	ret_t ret = vantorel_list_add_tail_content(index_list, copy);
	if (ret != ret_ok)
		free(copy);
	return ret;
}

// Only the values of the children are names; their keys are not looked at.
ret_t add_domains(vantorel_config_node_t *conf, vserver_t *vserver)
{
	vantorel_list_t *i;
	vantorel_list_for_each (i, &conf->child) {
		vantorel_config_node_t *name = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		ret_t ret = vantorel_vserver_names_add_name(&vserver->domains, &name->val);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

ret_t user_dir(vantorel_config_node_t *conf, vserver_t *vserver)
{
	ret_t ret = vantorel_buffer_add_buffer(&vserver->userdir, &conf->val);
	// "public_html" is stored as "public_html/", while a value that already ends in "/" stays as
	// it is.
	if (ret == ret_ok && vantorel_buffer_end_char(&vserver->userdir) != '/')
		ret = vantorel_buffer_add_char(&vserver->userdir, '/');
	if (ret != ret_ok)
		return ret;

	vantorel_config_node_t *rules = NULL;
	// The "rule" subtree is optional: without it userdir_rules keeps just the default rule it was
	// created with.
	if (vantorel_config_node_get(conf, "rule", &rules) == ret_ok)
		return configure_rules(rules, vserver, &vserver->userdir_rules);
	return ret_ok;
}

/* A configured error handler that cannot produce pages (not a handler,
 * or no constructor) is not installed: the connection engine then uses
 * the built-in error handler, instead of failing every error answer. */
ret_t error_handler(vantorel_config_node_t *conf, vserver_t *vserver)
{
	const char *name = text(&conf->val);
	vantorel_plugin_info_t *info = NULL;
	// Uses the plain lookup and not the kind check, because a plug-in of the wrong kind is to end
	// in a warning here, not in a failed configuration. That is why the type is tested by hand
	// before configure is called.
	ret_t ret = vantorel_plugin_loader_get(&vserver->server_ref->loader, name, &info);
	if (ret != ret_ok)
		return ret;

	vantorel_config_entry_t *entry = NULL;
	ret = vantorel_config_entry_new(&entry);
	if (ret != ret_ok)
		return ret;

	if (info->type == vantorel_handler && info->configure != NULL) {
		auto configure = reinterpret_cast<vantorel_handler_func_configure_t>(info->configure);
		ret = configure(conf, vserver->server_ref, &entry->handler_properties);
		if (ret != ret_ok) {
			vantorel_config_entry_free(entry);
			return ret;
		}
	}

	/* set_handler reports a plug-in that is not a handler. */
	if (vantorel_config_entry_set_handler(entry, info) != ret_ok ||
	    entry->handler_new_func == NULL) {
		fprintf(stderr, "WARNING: Error handler '%s' cannot make error pages; the built-in one is used\n", name);
		vantorel_config_entry_free(entry);
		entry = NULL;
	}

	// The earlier handler goes even when `entry` is NULL, so a later "error_handler" key that
	// cannot make pages brings the built-in one back. The failures above return before this point
	// and leave the earlier handler installed.
	if (vserver->error_handler != NULL)
		vantorel_config_entry_free(vserver->error_handler);
	vserver->error_handler = entry;
	return ret_ok;
}

ret_t logger(vantorel_config_node_t *conf, vserver_t *vserver)
{
	if (conf->val.len == 0) {
		VANTOREL_PRINT_AT("ERROR: A logger must be specified\n");
		return ret_error;
	}

	const char *name = text(&conf->val);
	vantorel_plugin_info_t *info = NULL;
	ret_t ret = vantorel_plugin_loader_get_kind(&vserver->server_ref->loader, "logger", name, vantorel_logger,
	                                            vantorel_plugin_uses_nothing, &info);
	if (ret != ret_ok) {
		fprintf(stderr, "ERROR: Couldn't load logger module '%s'\n", name);
		return ret_error;
	}
	// Tested before the old logger is released, so a plug-in without a constructor does not cost
	// the server the logger it has.
	if (info->instance == NULL)
		return ret_error;

	/* A second "logger" key replaces the first logger. */
	if (vserver->logger != NULL) {
		vantorel_logger_free(vserver->logger);
		// Cleared before the constructor runs: if that fails without storing a logger,
		// vantorel_virtual_server_free must not find the freed one and release it again.
		vserver->logger = NULL;
	}
	auto new_logger = reinterpret_cast<vantorel_logger_func_new_t>(info->instance);
	return new_logger(&vserver->logger, conf);
}

// Called for the children of a "vserver!N" node, with the virtual server as `data`. Each key is
// handled without relying on the others, so they may come in any order; what must be present is
// checked by vantorel_virtual_server_configure after the walk.
ret_t configure_virtual_server_property(vantorel_config_node_t *conf, void *data)
{
	vserver_t *vserver = static_cast<vserver_t *>(data);

	if (key_is(conf, "document_root"))
		return read_root(conf, &vserver->root);
	if (key_is(conf, "nick"))
		return replace(&vserver->name, &conf->val);
	if (key_is(conf, "keepalive")) {
		// Keep-alive is on from vantorel_virtual_server_new, so the key is needed only to turn it
		// off with 0.
		vserver->keepalive = read_flag(conf);
		return ret_ok;
	}
	if (key_is(conf, "user_dir"))
		return user_dir(conf, vserver);
	if (key_is(conf, "rule"))
		return configure_rules(conf, vserver, &vserver->rules);
	if (key_is(conf, "domain"))
		return add_domains(conf, vserver);
	if (key_is(conf, "error_handler"))
		return error_handler(conf, vserver);
	if (key_is(conf, "logger"))
		return logger(conf, vserver);
	if (key_is(conf, "directory_index")) {
		// The result is not passed on, so an empty list, which reads as not found, does not refuse
		// the virtual server.
		vantorel_config_node_read_list(conf, NULL, add_directory_index, &vserver->index_list);
		return ret_ok;
	}
	// This key and the two after it only store their text; no file is opened and tls_context is
	// not made here.
	if (key_is(conf, "ssl_certificate_file"))
		return replace(&vserver->server_cert, &conf->val);
	if (key_is(conf, "ssl_certificate_key_file"))
		return replace(&vserver->server_key, &conf->val);
	if (key_is(conf, "ssl_ca_list_file"))
		return replace(&vserver->ca_cert, &conf->val);

	fprintf(stderr, "ERROR: Virtual Server: Unknown key '%s'\n", text(&conf->key));
	return ret_error;
}

/* Making a rule: the constructor of its type. */
ret_t rule_constructor(vserver_t *vserver, vantorel_config_node_t *config, vantorel_rule_func_new_t *constructor)
{
	// The default rule is built in and is the one type that does not go through the loader.
	if (value_is(config, "default")) {
		*constructor = vantorel_rule_default_new;
		return ret_ok;
	}

	const char *type = text(&config->val);
	vantorel_plugin_info_t *info = NULL;
	ret_t ret = vantorel_plugin_loader_get_kind(&vserver->server_ref->loader, "match", type, vantorel_rule,
	                                            vantorel_plugin_uses_nothing, &info);
	if (ret != ret_ok) {
		fprintf(stderr, "ERROR: Couldn't load rule module '%s'\n", type);
		return ret_error;
	}
	// The loader was asked for the kind alone, so a missing constructor has to be caught here,
	// before vantorel_virtual_server_new_rule calls it.
	if (info->instance == NULL)
		return ret_error;
	*constructor = reinterpret_cast<vantorel_rule_func_new_t>(info->instance);
	return ret_ok;
}

} // namespace

/* ------------------------------------------------------------ life cycle */

ret_t vantorel_virtual_server_new(vantorel_virtual_server_t **vserver, vantorel_server_t *server)
{
	VANTOREL_RETURN_IF_FAIL(vserver != NULL, ret_error);

	// The caller's pointer is written only after both rule lists are ready; on failure it keeps
	// its old value.
	vserver_t *n = static_cast<vserver_t *>(calloc(1, sizeof(vserver_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_list_init(&n->list_node);
	// A reference only: vantorel_virtual_server_free does not release the server.
	n->server_ref = server;
	vantorel_buffer_init(&n->name);
	n->priority = 0;
	vantorel_list_init(&n->domains);
	vantorel_list_init(&n->index_list);
	n->keepalive       = true;
	n->default_handler = NULL;
	n->error_handler   = NULL;
	n->logger          = NULL;
	n->logger_props    = NULL;
	vantorel_buffer_init(&n->userdir);
	vantorel_buffer_init(&n->root);
	vantorel_buffer_init(&n->server_cert);
	vantorel_buffer_init(&n->server_key);
	vantorel_buffer_init(&n->ca_cert);
	n->tls_context = NULL;
	n->data.tx = 0;
	n->data.rx = 0;

	/* Both lists start with their default rule; a list whose default rule
	 * could not be made has nothing to release. */
	ret_t ret = vantorel_rule_list_init(&n->rules);
	if (ret != ret_ok) {
		free(n);
		return ret;
	}
	ret = vantorel_rule_list_init(&n->userdir_rules);
	if (ret != ret_ok) {
		// The first list already owns its default rule by now, so it has to be released before the
		// memory that holds it.
		vantorel_rule_list_mrproper(&n->rules);
		free(n);
		return ret;
	}

	*vserver = n;
	return ret_ok;
}

// Releases what the virtual server owns and then the object itself. list_node is not unlinked, so
// a caller that keeps the server in a list must take it out first.
ret_t vantorel_virtual_server_free(vantorel_virtual_server_t *vserver)
{
	VANTOREL_RETURN_IF_FAIL(vserver != NULL, ret_error);

	vantorel_buffer_mrproper(&vserver->server_cert);
	vantorel_buffer_mrproper(&vserver->server_key);
	vantorel_buffer_mrproper(&vserver->ca_cert);
	vantorel_tls_context_free(vserver->tls_context);

	if (vserver->error_handler != NULL)
		vantorel_config_entry_free(vserver->error_handler);
	if (vserver->default_handler != NULL)
		vantorel_config_entry_free(vserver->default_handler);

	vantorel_buffer_mrproper(&vserver->name);
	vantorel_vserver_names_mrproper(&vserver->domains);
	vantorel_buffer_mrproper(&vserver->root);

	if (vserver->logger != NULL)
		vantorel_logger_free(vserver->logger);
	if (vserver->logger_props != NULL)
		vantorel_avl_free(vserver->logger_props, free);

	vantorel_buffer_mrproper(&vserver->userdir);
	vantorel_rule_list_mrproper(&vserver->rules);
	vantorel_rule_list_mrproper(&vserver->userdir_rules);
	// The names are copies made with strdup by add_directory_index, which is why plain free
	// releases them.
	vantorel_list_content_free(&vserver->index_list, free);

	free(vserver);
	return ret_ok;
}

/* --------------------------------------------------------- configuration */

ret_t vantorel_virtual_server_configure(vantorel_virtual_server_t *vserver, cuint_t prio, vantorel_config_node_t *config)
{
	VANTOREL_RETURN_IF_FAIL(vserver != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(config != NULL, ret_error);

	vserver->priority = prio;

	// A failure returns at once and undoes nothing: the keys read so far stay in the virtual
	// server, which the caller still has to free.
	ret_t ret = vantorel_config_node_while(config, configure_virtual_server_property, vserver);
	if (ret != ret_ok)
		return ret;

	// Checked after the walk, when all the keys have been seen. The message names the priority
	// because there is no nick to show.
	if (vserver->name.len == 0) {
		fprintf(stderr, "ERROR: Virtual host prio=%u needs a nick\n", prio);
		return ret_error;
	}
	if (vserver->root.len == 0) {
		fprintf(stderr, "ERROR: Virtual host '%s' needs a document_root\n", text(&vserver->name));
		return ret_error;
	}
	return ret_ok;
}

ret_t vantorel_virtual_server_new_rule(vantorel_virtual_server_t *vserver, vantorel_config_node_t *config,
                                       cuint_t priority, vantorel_rule_t **rule)
{
	// Checked first, so that `*rule` can be cleared before anything else fails: from then on a
	// caller finds NULL after every error.
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);
	*rule = NULL;
	VANTOREL_RETURN_IF_FAIL(vserver != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(config != NULL, ret_error);

	if (config->val.len == 0) {
		VANTOREL_PRINT_AT("Rule match prio=%u must include a type property\n", priority);
		return ret_error;
	}

	vantorel_rule_func_new_t constructor = NULL;
	if (rule_constructor(vserver, config, &constructor) != ret_ok)
		return ret_error;

	vantorel_rule_t *made = NULL;
	ret_t ret = constructor(&made);
	// A constructor that reports success without an object counts as failed, and one that reports
	// failure but left an object has it released.
	if (ret != ret_ok || made == NULL) {
		if (made != NULL)
			vantorel_rule_free(made);
		return ret_error;
	}

	// Set before the rule is configured, so the priority is already in place when
	// vantorel_rule_configure runs.
	made->priority = priority;
	if (vantorel_rule_configure(made, config, vserver) != ret_ok) {
		vantorel_rule_free(made);
		return ret_error;
	}

	*rule = made;
	return ret_ok;
}

/* ---------------------------------------------------------------- other */

void vantorel_virtual_server_add_rx(vantorel_virtual_server_t *vserver, size_t rx)
{
	// A NULL virtual server is accepted and counts nothing, so callers need no test of their own.
	if (vserver != NULL)
		vserver->data.rx += rx;
}

// The counterpart for bytes sent: it adds to a running total that starts at 0 in
// vantorel_virtual_server_new.
void vantorel_virtual_server_add_tx(vantorel_virtual_server_t *vserver, size_t tx)
{
	if (vserver != NULL)
		vserver->data.tx += tx;
}
