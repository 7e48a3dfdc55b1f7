/* Handler plug-in "redir": redirects and internal rewrites.
 *
 * The rule's "rewrite!N" entries are tried in the order of N; each has a
 * regular expression ("regex", from the server's table; absent: every
 * path) matched against the decoded request path, and a target
 * ("substring") in which $0 to $9 stand for the whole match and its
 * groups.  The first entry that matches decides:
 *   - "show = 1" (the default): the client is sent to the target with
 *     "status" 301 (default), 302, 303, 307 or 308.  A target that begins
 *     with "/" is an address on this site; any other is taken as an
 *     absolute address ("https://www.example.com/$1").  What a group
 *     brought from the request is percent-encoded, so no request can put
 *     a line break or a second address into the Location line.  The
 *     query string follows unless the target has its own.
 *   - "show = 0": the request is served as if it had asked for the
 *     target (a path on this site) and goes through the rules again; the
 *     engine ends a request after 16 such rewrites with 500, so a loop of
 *     rewrites ends with an error, not a hang.
 * No entry matches: "url" is the target of a 301 when it is set, 404
 * otherwise.
 *
 * Targets are checked when the configuration is read: no control bytes,
 * no blanks, a status among those above. */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "base/regex_table.h"
#include "server/connection.h"
#include "server/handler.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"
#include "server/server.h"

extern "C" VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_handler_t vantorel_redir_info;

namespace {

struct rewrite_t {
	unsigned          order = 0;
	vantorel_regex_t *regex = nullptr;   /* borrowed from the server's table; null: every path */
	std::string       target;
	bool              show   = true;
	vantorel_http_t   status = http_moved_permanently;
};

struct props_t {
	vantorel_handler_props_t base;
	std::vector<rewrite_t>  *rewrites;
	std::string             *fallback;   /* "url" */

	static void init(props_t &self)
	{
		self.rewrites = new std::vector<rewrite_t>();
		self.fallback = new std::string();
	}

	static void release(props_t &self)
	{
		delete self.rewrites;
		delete self.fallback;
	}
};

struct redir_t {
	vantorel_handler_t handler;
	vantorel_buffer_t  body;
	bool               sent;

	static ret_t init(redir_t &self);
	static void  release(redir_t &self);
	static ret_t step(redir_t &self, vantorel_buffer_t *buffer);
	static ret_t add_headers(redir_t &self, vantorel_buffer_t *buffer);
};

constexpr int ovector_size = 30;

std::string_view view(const vantorel_buffer_t &buf)
{
	return {buf.buf != NULL ? buf.buf : "", buf.len};
}

/* Bytes a group brought from the request: percent-encoded but for the
 * characters of a path. */
void add_encoded(std::string &out, std::string_view text, bool keep_slash)
{
	static const char hex[] = "0123456789ABCDEF";
	for (char c : text) {
		auto byte = static_cast<unsigned char>(c);
		bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
		             strchr("-._~!$&'()*+,;=:@", c) != NULL || (keep_slash && c == '/');
		if (plain && byte != 0) {
			out += c;
		} else {
			out += '%';
			out += hex[byte >> 4];
			out += hex[byte & 0x0f];
		}
	}
}

/* The query string as received (its escapes kept): only bytes that could
 * end the line or the address are encoded. */
void add_query(std::string &out, std::string_view query)
{
	static const char hex[] = "0123456789ABCDEF";
	for (char c : query) {
		auto byte = static_cast<unsigned char>(c);
		if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '<' || c == '>' || c == '#') {
			out += '%';
			out += hex[byte >> 4];
			out += hex[byte & 0x0f];
		} else {
			out += c;
		}
	}
}

/* The target with $N replaced by the groups of the match; `encode` makes
 * the groups' bytes percent-encoded (for an address that leaves as it
 * is), else they stay as they came (for a path of this site, which the
 * engine decodes or encodes itself). */
std::string substitute(const std::string &target, std::string_view subject, const int *ovector, int groups,
                       bool encode)
{
	std::string out;
	for (size_t i = 0; i < target.size(); i++) {
		if (target[i] == '$' && i + 1 < target.size() && target[i + 1] >= '0' && target[i + 1] <= '9') {
			int n = target[++i] - '0';
			if (n < groups && ovector[2 * n] >= 0) {
				std::string_view group = subject.substr(size_t(ovector[2 * n]), size_t(ovector[2 * n + 1] - ovector[2 * n]));
				if (encode)
					add_encoded(out, group, true);
				else
					out += group;
			}
			continue;
		}
		out += target[i];
	}
	return out;
}

ret_t set_absolute_redirect(vantorel_connection_t *conn, const std::string &address)
{
	vantorel_buffer_clean(&conn->redirect);
	return vantorel_buffer_add(&conn->redirect, address.data(), address.size());
}

ret_t redirect(redir_t *self, const rewrite_t &rule, std::string_view subject, const int *ovector, int groups)
{
	vantorel_connection_t *conn = self->handler.connection;
	bool on_site = !rule.target.empty() && rule.target[0] == '/';
	std::string address = substitute(rule.target, subject, ovector, groups, !on_site);
	if (conn->query_string.len > 0 && address.find('?') == std::string::npos) {
		address += '?';
		if (on_site)
			address += view(conn->query_string);
		else
			add_query(address, view(conn->query_string));
	}

	ret_t ret;
	if (on_site) {
		vantorel_buffer_t target = VANTOREL_BUF_INIT;
		ret = vantorel_buffer_add(&target, address.data(), address.size());
		if (ret == ret_ok)
			ret = vantorel_connection_set_redirect(conn, &target);
		vantorel_buffer_mrproper(&target);
	} else {
		ret = set_absolute_redirect(conn, address);
	}
	if (ret != ret_ok)
		return ret;

	conn->error_code = rule.status;
	std::string page = "<!DOCTYPE html>\n<html><head><title>Moved</title></head><body><p>Moved to <a href=\"";
	for (char c : view(conn->redirect)) {
		if (c == '"')
			page += "%22";
		else if (c == '<')
			page += "%3C";
		else if (c == '>')
			page += "%3E";
		else if (c == '&')
			page += "&amp;";
		else
			page += c;
	}
	page += "\">a new address</a>.</p></body></html>\n";
	return vantorel_buffer_add(&self->body, page.data(), page.size());
}

/* An internal rewrite: the request now names `path` (and maybe a new
 * query string), and is matched afresh. */
ret_t rewrite(vantorel_connection_t *conn, const std::string &path)
{
	std::string_view target = path;
	std::string_view query;
	if (size_t mark = target.find('?'); mark != std::string_view::npos) {
		query  = target.substr(mark + 1);
		target = target.substr(0, mark);
	}
	if (target.empty() || target[0] != '/' || target.find('\0') != std::string_view::npos) {
		conn->error_code = http_internal_error;
		return ret_error;
	}
	vantorel_buffer_clean(&conn->request);
	ret_t ret = vantorel_buffer_add(&conn->request, target.data(), target.size());
	if (ret == ret_ok && !query.empty()) {
		vantorel_buffer_clean(&conn->query_string);
		ret = vantorel_buffer_add(&conn->query_string, query.data(), query.size());
	}
	return ret == ret_ok ? ret_eagain : ret;
}

ret_t redir_t::init(redir_t &self)
{
	return self.body.len > 0 ? ret_ok : ret_error;
}

void redir_t::release(redir_t &self)
{
	vantorel_buffer_mrproper(&self.body);
}

ret_t redir_t::add_headers(redir_t &record, vantorel_buffer_t *buffer)
{
	redir_t *self = &record;
	return vantorel_buffer_add_va(buffer, "Content-Type: text/html; charset=utf-8\r\nContent-Length: %u\r\n",
	                              unsigned(self->body.len));
}

ret_t redir_t::step(redir_t &record, vantorel_buffer_t *buffer)
{
	redir_t *self = &record;
	if (self->sent || self->handler.connection->header.method == http_head)
		return ret_eof;
	self->sent = true;
	ret_t ret = vantorel_buffer_add_buffer(buffer, &self->body);
	return ret == ret_ok ? ret_eof_have_data : ret;
}

/* The first entry that matches decides what the request becomes. */
ret_t decide(redir_t *self, const props_t *props)
{
	vantorel_connection_t *conn = self->handler.connection;
	std::string subject(view(conn->request));
	int ovector[ovector_size];
	for (const rewrite_t &rule : *props->rewrites) {
		int groups = 1;
		if (rule.regex != nullptr) {
			groups = vantorel_regex_match(rule.regex, subject.c_str(), int(subject.size()), 0, ovector, ovector_size);
			if (groups == VANTOREL_REGEX_NOMATCH)
				continue;
			if (groups == VANTOREL_REGEX_ERROR) {
				conn->error_code = http_internal_error;
				return ret_error;
			}
			if (groups == 0)
				groups = ovector_size / 3;
		} else {
			ovector[0] = 0;
			ovector[1] = int(subject.size());
		}
		if (rule.show)
			return redirect(self, rule, subject, ovector, groups);
		return rewrite(conn, substitute(rule.target, subject, ovector, groups, false));
	}
	if (props->fallback != nullptr && !props->fallback->empty()) {
		rewrite_t rule;
		rule.target = *props->fallback;
		ovector[0] = 0;
		ovector[1] = int(subject.size());
		return redirect(self, rule, subject, ovector, 1);
	}
	conn->error_code = http_not_found;
	return ret_ok;
}

ret_t redir_new(vantorel_handler_t **hdl, vantorel_connection_t *conn, vantorel_module_props_t *props)
{
	const props_t *own = vantorel_plugin_kit::handler_props_of<props_t>(props);
	if (own == NULL)
		return ret_error;
	redir_t *n   = NULL;
	ret_t    ret = vantorel_plugin_kit::handler_new(&n, conn, props, &vantorel_redir_info);
	if (ret != ret_ok)
		return ret;
	/* It writes its own answers, redirects among them. */
	n->handler.support = hsupport_length | hsupport_error;
	vantorel_buffer_init(&n->body);

	ret = decide(n, own);
	if (ret == ret_ok && n->body.len == 0) {
		/* Nothing to send: the engine's error page tells the client. */
		n->handler.support = hsupport_nothing;
	}
	*hdl = &n->handler;
	return ret;
}

/* ----------------------------------------------------------- configuration */

bool valid_target(std::string_view target)
{
	if (target.empty())
		return false;
	for (char c : target) {
		auto byte = static_cast<unsigned char>(c);
		if (byte <= 0x20 || byte == 0x7f)
			return false;
	}
	return true;
}

ret_t configure_rewrite(vantorel_config_node_t *entry, vantorel_server_t *srv, rewrite_t *rule)
{
	const char *key = entry->key.buf != NULL ? entry->key.buf : "";
	rule->order = unsigned(strtoul(key, NULL, 10));

	vantorel_buffer_t *text = NULL;
	if (vantorel_config_node_read(entry, "substring", &text) != ret_ok || text == NULL ||
	    !valid_target(view(*text))) {
		fprintf(stderr, "redir: rewrite '%s' needs a 'substring' without blanks or control bytes\n", key);
		return ret_error;
	}
	rule->target = std::string(view(*text));

	vantorel_boolean_t show = true;
	vantorel_config_node_read_bool(entry, "show", &show);
	rule->show = show;
	if (!rule->show && rule->target[0] != '/') {
		fprintf(stderr, "redir: the internal rewrite '%s' needs a path of the site, not '%s'\n", key,
		        rule->target.c_str());
		return ret_error;
	}

	cint_t status = http_moved_permanently;
	vantorel_config_node_read_int(entry, "status", &status);
	if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) {
		fprintf(stderr, "redir: rewrite '%s' has status %d (301, 302, 303, 307 or 308)\n", key, int(status));
		return ret_error;
	}
	rule->status = vantorel_http_t(status);

	if (vantorel_config_node_read(entry, "regex", &text) == ret_ok && text != NULL && text->len > 0) {
		VANTOREL_RETURN_IF_FAIL(srv != NULL && srv->regexs != NULL, ret_error);
		if (vantorel_regex_table_get(srv->regexs, text->buf, &rule->regex) != ret_ok) {
			fprintf(stderr, "redir: rewrite '%s' has a regex that does not compile\n", key);
			return ret_error;
		}
	}
	return ret_ok;
}

ret_t redir_configure(vantorel_config_node_t *conf, vantorel_server_t *srv, vantorel_module_props_t **props)
{
	props_t *p    = NULL;
	ret_t    made = vantorel_plugin_kit::handler_props(props, &p);
	if (made != ret_ok)
		return made;
	if (conf == NULL)
		return ret_ok;

	vantorel_config_node_t *section = NULL;
	if (vantorel_config_node_get(conf, "rewrite", &section) == ret_ok) {
		vantorel_list_t *i;
		vantorel_list_for_each (i, &section->child) {
			rewrite_t rule;
			ret_t ret = configure_rewrite(VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry), srv, &rule);
			if (ret != ret_ok)
				return ret;
			p->rewrites->push_back(rule);
		}
		std::stable_sort(p->rewrites->begin(), p->rewrites->end(),
		                 [](const rewrite_t &a, const rewrite_t &b) { return a.order < b.order; });
	}
	vantorel_buffer_t *url = NULL;
	if (vantorel_config_node_read(conf, "url", &url) == ret_ok && url != NULL) {
		if (!valid_target(view(*url))) {
			fprintf(stderr, "redir: 'url' may hold no blanks or control bytes\n");
			return ret_error;
		}
		*p->fallback = std::string(view(*url));
	}
	return ret_ok;
}

} // namespace

VANTOREL_HANDLER_PLUGIN_INFO(redir, redir_new, redir_configure, http_all_methods)
