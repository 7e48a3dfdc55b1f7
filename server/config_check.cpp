/* Configuration checks (server/config_check.h).
 *
 * Each check walks the tree as the objects that read it would (virtual
 * servers, their rules and user-directory rules, their loggers) and
 * reports with the key path the user wrote, so that the message leads
 * straight to the line to mend.  Key names below a virtual server and a
 * rule are compared ignoring letter case, as their readers do; "match"
 * and its "final" are exact, as the rule reader looks them up. */
#include "server/config_check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/buffer.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/socket.h"

namespace {

using node_t = vantorel_config_node_t;

std::string_view view(const vantorel_buffer_t &buf)
{
	return buf.buf != NULL ? std::string_view(buf.buf, buf.len) : std::string_view();
}

bool equals_nocase(std::string_view a, std::string_view b)
{
	return a.size() == b.size() &&
	       std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
		       auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
		       return lower(x) == lower(y);
	       });
}

/* The last child of that name wins, as it does for the readers that
 * walk the children in order. */
node_t *child(node_t *node, std::string_view name, bool ignore_case = true)
{
	node_t *found = NULL;
	vantorel_list_t *i;
	vantorel_list_for_each(i, &node->child) {
		node_t *c = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		if (ignore_case ? equals_nocase(view(c->key), name) : view(c->key) == name)
			found = c;
	}
	return found;
}

std::string value_of(node_t *node)
{
	return node != NULL ? std::string(view(node->val)) : std::string();
}

std::string key_of(const std::string &parent, node_t *node)
{
	return parent + "!" + std::string(view(node->key));
}

struct checker {
	const char *source;
	int         errors = 0;

	void error(const std::string &key, const std::string &why)
	{
		fprintf(stderr, "ERROR: %s: %s: %s\n", source, key.c_str(), why.c_str());
		errors++;
	}

	void warning(const std::string &key, const std::string &why)
	{
		fprintf(stderr, "Warning: %s: %s: %s\n", source, key.c_str(), why.c_str());
	}
};

/* An absolute path in either platform's spelling: the server turns a
 * relative one into a path below its working directory, which a service
 * or a daemon does not choose. */
bool is_absolute(std::string_view path)
{
	if (!path.empty() && (path[0] == '/' || path[0] == '\\'))
		return true;
	return path.size() >= 3 && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
	       (path[2] == '/' || path[2] == '\\');
}

void check_root_key(checker &c, const std::string &key, node_t *root)
{
	std::string path = value_of(root);
	if (!path.empty() && !is_absolute(path) && !vantorel_process_relative_paths_allowed())
		c.error(key, "the document root '" + path + "' is relative; write it as an absolute path");
}

void check_root_path(checker &c, const std::string &key, node_t *root)
{
	std::string path = value_of(root);
	if (path.empty() || (!is_absolute(path) && !vantorel_process_relative_paths_allowed()))
		return;
	/* The platform's own status call: it takes UTF-8 names everywhere. */
	struct stat info;
	if (vantorel_win32_stat(path.c_str(), &info) != 0)
		c.error(key, "the document root '" + path + "' does not exist");
	else if (!S_ISDIR(info.st_mode))
		c.error(key, "the document root '" + path + "' is not a directory");
}

void check_auth_keys(checker &c, const std::string &key, node_t *auth)
{
	if (value_of(auth).empty())
		return;
	if (value_of(child(auth, "methods")).empty())
		c.error(key + "!methods",
		        "authentication needs its methods (basic, digest or both, comma-separated); without "
		        "them every request is refused with 401 and no challenge");
	else if (child(auth, "realm") == NULL)
		c.error(key + "!realm",
		        "authentication needs a realm; without it the 401 answers carry no challenge and no "
		        "client can log in");
}

/* The realm a Digest client answers for must be in the digest file, or
 * nobody logs in.  A file that cannot be read is the validator's to
 * report when it starts. */
void check_digest_realm(checker &c, const std::string &key, node_t *auth)
{
	if (!equals_nocase(value_of(auth), "htdigest"))
		return;
	std::string file  = value_of(child(auth, "passwdfile"));
	node_t     *realm = child(auth, "realm");
	if (file.empty() || realm == NULL)
		return;

	vantorel_buffer_t text = VANTOREL_BUF_INIT;
	if (vantorel_buffer_read_file(&text, file.c_str()) != ret_ok) {
		vantorel_buffer_mrproper(&text);
		return;
	}
	std::string_view rest = view(text);
	std::string_view wanted = view(realm->val);
	bool found = false;
	while (!rest.empty() && !found) {
		size_t end = rest.find('\n');
		std::string_view line = rest.substr(0, end);
		rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		size_t first = line.find(':');
		size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
		found = second != std::string_view::npos && line.substr(first + 1, second - first - 1) == wanted;
	}
	vantorel_buffer_mrproper(&text);
	if (!found)
		c.error(key + "!realm", "the realm '" + std::string(wanted) + "' is not in the digest file '" + file +
		                            "': nobody could log in");
}

/* A log file is created at start-up, but not its directory. */
void check_log_paths(checker &c, const std::string &key, node_t *logger)
{
	vantorel_list_t *i;
	vantorel_list_for_each(i, &logger->child) {
		node_t *writer = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		node_t *type = child(writer, "type", false);
		node_t *filename = child(writer, "filename", false);
		if (type == NULL || filename == NULL || !equals_nocase(value_of(type), "file"))
			continue;
		std::string name = value_of(filename);
		size_t      end  = name.find_last_of(vantorel_platform_path_separators());
		if (end == std::string::npos)
			continue;
		std::string dir = name.substr(0, end == 0 ? 1 : end);
		struct stat info;
		if (vantorel_win32_stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
			c.error(key_of(key, writer) + "!filename",
			        "the directory '" + dir + "' of the log file does not exist");
	}
}

struct rule_facts {
	unsigned long priority;
	std::string   key;
	bool          handler;
	bool          final;
	bool          matches_all;
};

/* A request that reaches a final rule without a handler having been
 * set on the way has nothing to answer it: 405.  Rules that end the walk
 * without a handler are therefore reported, unless a rule tried before
 * them left a handler for the rules after it. */
void check_rules_answer(checker &c, std::vector<rule_facts> rules)
{
	std::stable_sort(rules.begin(), rules.end(),
	                 [](const rule_facts &a, const rule_facts &b) { return a.priority > b.priority; });
	bool handler_left = false;
	for (const rule_facts &rule : rules) {
		if (rule.final && !rule.handler && !handler_left)
			c.warning(rule.key,
			          "this rule names no handler and ends the walk through the rules (match!final is 1), "
			          "so the requests it matches are answered 405; give it a handler, or write "
			          "match!final = 0 to let a rule after it give one");
		if (!rule.final && rule.handler)
			handler_left = true;
		/* Nothing reaches the rules after a final rule that matches
		 * every request. */
		if (rule.final && rule.matches_all)
			break;
	}
}

void check_rules(checker &c, const std::string &key, node_t *rules, int checks)
{
	std::vector<rule_facts> facts;
	vantorel_list_t *i;
	vantorel_list_for_each(i, &rules->child) {
		node_t *rule = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		std::string rule_key = key_of(key, rule);
		node_t *root = child(rule, "document_root");
		node_t *auth = child(rule, "auth");

		if (checks & vantorel_config_check_keys) {
			if (root != NULL)
				check_root_key(c, rule_key + "!document_root", root);
			if (auth != NULL)
				check_auth_keys(c, rule_key + "!auth", auth);
		}
		if (checks & vantorel_config_check_paths) {
			if (root != NULL)
				check_root_path(c, rule_key + "!document_root", root);
			if (auth != NULL)
				check_digest_realm(c, rule_key + "!auth", auth);
		}

		node_t *match = child(rule, "match", false);
		node_t *final = match != NULL ? child(match, "final", false) : NULL;
		facts.push_back({strtoul(std::string(view(rule->key)).c_str(), NULL, 10), rule_key,
		                 !value_of(child(rule, "handler")).empty(),
		                 final == NULL || atoi(value_of(final).c_str()) != 0,
		                 match != NULL && value_of(match) == "default"});
	}
	if (checks & vantorel_config_check_keys)
		check_rules_answer(c, std::move(facts));
}

void check_vserver(checker &c, node_t *vserver, int checks)
{
	std::string key = "vserver!" + std::string(view(vserver->key));
	node_t *root = child(vserver, "document_root");

	if (checks & vantorel_config_check_keys) {
		if (root != NULL)
			check_root_key(c, key + "!document_root", root);

		node_t *domain = child(vserver, "domain");
		if (domain != NULL && !value_of(domain).empty())
			c.error(key + "!domain", "host names are written one per key, as " + key + "!domain!1 = " +
			                             value_of(domain) + "; the value of '" + key + "!domain' is not read");
	}
	if ((checks & vantorel_config_check_paths) && root != NULL)
		check_root_path(c, key + "!document_root", root);

	if (node_t *rules = child(vserver, "rule"))
		check_rules(c, key + "!rule", rules, checks);
	if (node_t *user_dir = child(vserver, "user_dir")) {
		if (node_t *rules = child(user_dir, "rule"))
			check_rules(c, key_of(key, user_dir) + "!rule", rules, checks);
	}
	if (node_t *logger = child(vserver, "logger"); logger != NULL && (checks & vantorel_config_check_paths))
		check_log_paths(c, key_of(key, logger), logger);
}

/* The items of "listen = 127.0.0.1, ::1", blanks trimmed; empty items
 * are kept, for the check to name them. */
std::vector<std::string> listen_items(std::string_view value)
{
	std::vector<std::string> items;
	for (;;) {
		size_t comma = value.find(',');
		std::string_view item = value.substr(0, comma);
		size_t first = item.find_first_not_of(" \t");
		size_t last  = item.find_last_not_of(" \t");
		items.emplace_back(first == std::string_view::npos ? std::string_view() : item.substr(first, last - first + 1));
		if (comma == std::string_view::npos)
			return items;
		value.remove_prefix(comma + 1);
	}
}

/* A host name as the server tells it from an address: no colon, and at
 * least one letter; made of letters, digits, hyphens and dots. */
bool is_host_name(std::string_view text)
{
	bool letter = false;
	for (char c : text) {
		bool alpha = (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
		letter = letter || alpha;
		if (!alpha && !(c >= '0' && c <= '9') && c != '-' && c != '.')
			return false;
	}
	return letter && text.size() <= 253;
}

bool is_address(const std::string &text)
{
	vantorel_buffer_t value = VANTOREL_BUF_INIT;
	vantorel_buffer_fake(&value, text.c_str(), cuint_t(text.size()));
	vantorel_socket_t probe;
	for (int family : {AF_INET, AF_INET6}) {
		vantorel_socket_init(&probe);
		probe.client_addr.sa.sa_family = (unsigned short)family;
		if (vantorel_socket_pton(&probe, &value) == ret_ok)
			return true;
	}
	return false;
}

/* Each listening address is an IPv4 or IPv6 address or a host name, once
 * only; on this machine (the machine checks), a host name must have an
 * address.  The bind would fail later with less to go on. */
void check_listen(checker &c, node_t *server, int checks)
{
	node_t *listen = child(server, "listen");
	if (listen == NULL || listen->val.len == 0)
		return;
	std::string key = "server!" + std::string(view(listen->key));
	std::vector<std::string> items = listen_items(view(listen->val));
	for (size_t i = 0; i < items.size(); i++) {
		const std::string &item = items[i];
		if (item.empty()) {
			if (checks & vantorel_config_check_keys)
				c.error(key, "an empty address in '" + value_of(listen) +
				             "'; separate the addresses with one comma each");
			continue;
		}
		bool numeric = is_address(item);
		if (!numeric && !is_host_name(item)) {
			if (checks & vantorel_config_check_keys)
				c.error(key, "'" + item + "' is not an address this server can listen on; write an IPv4 "
				             "address (127.0.0.1), an IPv6 address (::1) or a host name, or leave the key "
				             "out for every interface");
			continue;
		}
		if ((checks & vantorel_config_check_keys) && std::find(items.begin(), items.begin() + long(i), item) !=
		                                                 items.begin() + long(i))
			c.error(key, "'" + item + "' is listed twice");
		if (!numeric && (checks & vantorel_config_check_paths)) {
			vantorel_buffer_t name    = VANTOREL_BUF_INIT;
			vantorel_buffer_t address = VANTOREL_BUF_INIT;
			vantorel_buffer_fake(&name, item.c_str(), cuint_t(item.size()));
			bool found = vantorel_socket_lookup(&name, &address) == ret_ok;
			vantorel_buffer_mrproper(&address);
			if (!found)
				c.error(key, "the host name '" + item + "' has no address on this machine");
		}
	}
}

} // namespace

ret_t vantorel_config_check(vantorel_config_node_t *tree, const char *source, int checks)
{
	VANTOREL_RETURN_IF_FAIL(tree != NULL, ret_error);
	checker c{source != NULL ? source : "the configuration"};
	try {
		node_t *section = NULL;
		if (vantorel_config_node_get(tree, "server", &section) == ret_ok)
			check_listen(c, section, checks);
		if (vantorel_config_node_get(tree, "vserver", &section) == ret_ok) {
			vantorel_list_t *i;
			vantorel_list_for_each(i, &section->child)
				check_vserver(c, VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry), checks);
		}
	} catch (const std::exception &) {
		VANTOREL_PRINT_PRECONDITION("checks != NULL");
		return ret_nomem;
	}
	return c.errors == 0 ? ret_ok : ret_error;
}
