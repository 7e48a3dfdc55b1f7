/* Rule plug-in "request": the request's path matches a regular
 * expression.
 *
 * Its "match" key "request" is a pattern of the server's regular-
 * expression table, compiled once when the rule is read (a pattern that
 * does not compile fails the configuration) and shared with every other
 * user of the same text.  The pattern is matched against the decoded path
 * of the request, without the query string, unanchored unless the
 * pattern anchors itself ("^/cgi-bin/").  A match leaves its positions in
 * the connection's match vector, where handlers that rewrite paths find
 * the groups. */
#include <cstdio>
#include <cstdlib>

#include "base/regex.h"
#include "base/regex_table.h"
#include "server/connection.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"
#include "server/rule.h"
#include "server/server.h"
#include "server/virtual_server.h"

namespace {

constexpr int ovector_size = int(sizeof(vantorel_connection_t::regex_ovector) / sizeof(int));

struct rule_request_t {
	vantorel_rule_t   rule;
	vantorel_buffer_t pattern;
	vantorel_regex_t *regex;    /* borrowed from the server's table */

	static void init(rule_request_t &self)
	{
		vantorel_buffer_init(&self.pattern);
		self.regex = NULL;
	}

	static void release(rule_request_t &self)
	{
		vantorel_buffer_mrproper(&self.pattern);
		self.regex = NULL;
	}

	/* An unconfigured rule matches nothing. */
	static ret_t match(rule_request_t &self, vantorel_connection_t *conn)
	{
		VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
		if (self.regex == NULL)
			return ret_not_found;

		const char *path = conn->request.buf != NULL ? conn->request.buf : "";
		int found = vantorel_regex_match(self.regex, path, int(conn->request.len), 0, conn->regex_ovector,
		                                 ovector_size);
		if (found == VANTOREL_REGEX_NOMATCH)
			return ret_not_found;
		if (found == VANTOREL_REGEX_ERROR) {
			VANTOREL_PRINT_AT("ERROR: regex <<%s>> could not be matched against '%s'\n", self.pattern.buf,
			                  path);
			return ret_error;
		}
		/* 0: the vector was too small for every group; it holds the first ones. */
		conn->regex_ovecsize = found > 0 ? found : ovector_size / 3;
		return ret_ok;
	}

	static ret_t configure(rule_request_t &self, vantorel_config_node_t *conf, vantorel_virtual_server_t *vsrv)
	{
		VANTOREL_RETURN_IF_FAIL(vsrv != NULL && vsrv->server_ref != NULL, ret_error);
		vantorel_buffer_t *text = NULL;

		if (vantorel_config_node_read(conf, "request", &text) != ret_ok || text->len == 0) {
			VANTOREL_PRINT_AT("Rule prio=%d needs a 'request' property\n", int(self.rule.priority));
			return ret_error;
		}
		vantorel_regex_table_t *table = vsrv->server_ref->regexs;
		VANTOREL_RETURN_IF_FAIL(table != NULL, ret_error);

		/* The table reports a pattern that does not compile. */
		ret_t ret = vantorel_regex_table_get(table, text->buf, &self.regex);
		if (ret != ret_ok)
			return ret_error;
		vantorel_buffer_clean(&self.pattern);
		return vantorel_buffer_add_buffer(&self.pattern, text);
	}
};

} // namespace

VANTOREL_RULE_PLUGIN(request, rule_request_t)
