/* Rule plug-in "directory": the request's path lies in a directory.
 *
 * Its "match" key "directory" is a path prefix that is compared on
 * segment boundaries: "/admin" matches "/admin", "/admin/" and
 * "/admin/x", never "/administrator".  Trailing slashes of the key are
 * dropped, so "/admin/" and "/admin" are the same rule, and "/" matches
 * every path.  Letter case does not count: where file names ignore case
 * (Windows), "/ADMIN/x" is the file "/admin/x", and a rule that guards a
 * directory must not be stepped around by writing its name otherwise.
 *
 * A matching rule makes the directory the request's web directory when
 * no higher-priority rule has set one: the handler then serves the rest
 * of the path below the rule's own document root, when it has one. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "server/connection.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"
#include "server/rule.h"

namespace {

/* Whether `path` is `dir` itself or lies below it. */
bool in_directory(const vantorel_buffer_t &dir, const vantorel_buffer_t &path)
{
	if (dir.len == 1)                       /* "/": every absolute path */
		return path.len > 0 && path.buf[0] == '/';
	if (path.len < dir.len || strncasecmp(path.buf, dir.buf, dir.len) != 0)
		return false;
	return path.len == dir.len || path.buf[dir.len] == '/';
}

struct rule_directory_t {
	vantorel_rule_t   rule;
	vantorel_buffer_t directory;  /* begins with "/", no trailing "/" except the root itself */

	static void init(rule_directory_t &self) { vantorel_buffer_init(&self.directory); }

	static void release(rule_directory_t &self) { vantorel_buffer_mrproper(&self.directory); }

	static ret_t match(rule_directory_t &self, vantorel_connection_t *conn)
	{
		VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
		if (!in_directory(self.directory, conn->request))
			return ret_not_found;
		if (conn->web_directory.len == 0)
			return vantorel_buffer_add_buffer(&conn->web_directory, &self.directory);
		return ret_ok;
	}

	static ret_t configure(rule_directory_t &self, vantorel_config_node_t *conf, vantorel_virtual_server_t *)
	{
		vantorel_buffer_t *text = NULL;
		int priority = int(self.rule.priority);

		if (vantorel_config_node_read(conf, "directory", &text) != ret_ok || text->len == 0) {
			VANTOREL_PRINT_AT("Rule prio=%d needs a 'directory' property\n", priority);
			return ret_error;
		}
		if (text->buf[0] != '/' || memchr(text->buf, '\0', text->len) != NULL) {
			VANTOREL_PRINT_AT("Rule prio=%d: the directory '%s' must begin with '/'\n", priority, text->buf);
			return ret_error;
		}

		cuint_t len = text->len;
		while (len > 1 && text->buf[len - 1] == '/')
			len--;
		vantorel_buffer_clean(&self.directory);
		return vantorel_buffer_add(&self.directory, text->buf, len);
	}
};

} // namespace

VANTOREL_RULE_PLUGIN(directory, rule_directory_t)
