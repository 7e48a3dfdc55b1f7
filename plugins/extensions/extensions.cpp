/* Rule plug-in "extensions": the requested file has one of a list of
 * extensions.
 *
 * Its "match" key "extensions" is a comma-separated list ("php,html");
 * blanks around the names and a leading "." are ignored.  The extension
 * of a request is the text after the last "." of its last path segment,
 * so "/a.b/c" has none and "/x.tar.gz" has "gz".  Names compare without
 * regard to letter case: on a platform whose file names ignore case,
 * "/INDEX.PHP" is the same file as "/index.php" and must not slip past a
 * rule written for the lower-case name. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "server/connection.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"
#include "server/rule.h"

namespace {

/* The extension of the last segment of `path`, or false when it has none. */
bool extension_of(const vantorel_buffer_t &path, const char **ext, size_t *len)
{
	if (path.len == 0)
		return false;
	const char *end     = path.buf + path.len;
	const char *segment = path.buf;
	for (const char *p = path.buf; p < end; p++)
		if (*p == '/')
			segment = p + 1;
	const char *dot = NULL;
	for (const char *p = segment; p < end; p++)
		if (*p == '.')
			dot = p;
	if (dot == NULL || dot + 1 == end)
		return false;
	*ext = dot + 1;
	*len = size_t(end - dot - 1);
	return true;
}

struct rule_extensions_t {
	vantorel_rule_t  rule;
	char           **names;   /* NUL-terminated, owned */
	size_t           count;

	static void init(rule_extensions_t &self)
	{
		self.names = NULL;
		self.count = 0;
	}

	static void release(rule_extensions_t &self)
	{
		for (size_t i = 0; i < self.count; i++)
			free(self.names[i]);
		free(self.names);
		init(self);
	}

	static ret_t match(rule_extensions_t &self, vantorel_connection_t *conn)
	{
		VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
		const char *ext = NULL;
		size_t      len = 0;
		if (!extension_of(conn->request, &ext, &len))
			return ret_not_found;
		for (size_t i = 0; i < self.count; i++)
			if (strlen(self.names[i]) == len && strncasecmp(self.names[i], ext, len) == 0)
				return ret_ok;
		return ret_not_found;
	}

	static ret_t add_name(char *item, void *param)
	{
		rule_extensions_t &self = *static_cast<rule_extensions_t *>(param);

		while (*item == ' ' || *item == '\t' || *item == '.')
			item++;
		size_t len = strlen(item);
		while (len > 0 && (item[len - 1] == ' ' || item[len - 1] == '\t'))
			len--;
		if (len == 0)
			return ret_ok;  /* "php,,html" or a trailing comma */

		char **names = static_cast<char **>(realloc(self.names, (self.count + 1) * sizeof(char *)));
		VANTOREL_RETURN_IF_NOMEM(names);
		self.names = names;
		char *name = static_cast<char *>(malloc(len + 1));
		VANTOREL_RETURN_IF_NOMEM(name);
		memcpy(name, item, len);
		name[len]                 = '\0';
		self.names[self.count++] = name;
		return ret_ok;
	}

	static ret_t configure(rule_extensions_t &self, vantorel_config_node_t *conf, vantorel_virtual_server_t *)
	{
		vantorel_buffer_t *text = NULL;
		int priority = int(self.rule.priority);

		if (vantorel_config_node_read(conf, "extensions", &text) != ret_ok) {
			VANTOREL_PRINT_AT("Rule prio=%d needs an 'extensions' property\n", priority);
			return ret_error;
		}
		ret_t ret = vantorel_config_node_read_list(conf, "extensions", add_name, &self);
		if (ret != ret_ok)
			return ret;
		if (self.count == 0) {
			VANTOREL_PRINT_AT("Rule prio=%d: the 'extensions' property names no extension\n", priority);
			return ret_error;
		}
		return ret_ok;
	}
};

} // namespace

VANTOREL_RULE_PLUGIN(extensions, rule_extensions_t)
