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
#include "server/plugin_loader.h"
#include "server/rule.h"

namespace {

struct rule_extensions_t {
	vantorel_rule_t  rule;
	char           **names;   /* NUL-terminated, owned */
	size_t           count;
};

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
	*len = (size_t)(end - dot - 1);
	return true;
}

ret_t match(vantorel_rule_t *rule, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	rule_extensions_t *self = (rule_extensions_t *)rule;

	const char *ext = NULL;
	size_t      len = 0;
	if (!extension_of(conn->request, &ext, &len))
		return ret_not_found;
	for (size_t i = 0; i < self->count; i++)
		if (strlen(self->names[i]) == len && strncasecmp(self->names[i], ext, len) == 0)
			return ret_ok;
	return ret_not_found;
}

ret_t add_name(char *item, void *param)
{
	rule_extensions_t *self = (rule_extensions_t *)param;

	while (*item == ' ' || *item == '\t' || *item == '.')
		item++;
	size_t len = strlen(item);
	while (len > 0 && (item[len - 1] == ' ' || item[len - 1] == '\t'))
		len--;
	if (len == 0)
		return ret_ok;  /* "php,,html" or a trailing comma */

	char **names = (char **)realloc(self->names, (self->count + 1) * sizeof(char *));
	VANTOREL_RETURN_IF_NOMEM(names);
	self->names = names;
	char *name  = (char *)malloc(len + 1);
	VANTOREL_RETURN_IF_NOMEM(name);
	memcpy(name, item, len);
	name[len]                   = '\0';
	self->names[self->count++] = name;
	return ret_ok;
}

ret_t configure(vantorel_rule_t *rule, vantorel_config_node_t *conf, vantorel_virtual_server_t *vsrv)
{
	(void)vsrv;
	rule_extensions_t *self = (rule_extensions_t *)rule;
	vantorel_buffer_t *text = NULL;

	if (vantorel_config_node_read(conf, "extensions", &text) != ret_ok) {
		fprintf(stderr, "%s:%d: Rule prio=%d needs an 'extensions' property\n", VANTOREL_SOURCE_NAME, __LINE__,
		        (int)rule->priority);
		return ret_error;
	}
	ret_t ret = vantorel_config_node_read_list(conf, "extensions", add_name, self);
	if (ret != ret_ok)
		return ret;
	if (self->count == 0) {
		fprintf(stderr, "%s:%d: Rule prio=%d: the 'extensions' property names no extension\n",
		        VANTOREL_SOURCE_NAME, __LINE__, (int)rule->priority);
		return ret_error;
	}
	return ret_ok;
}

ret_t release(vantorel_rule_t *rule)
{
	rule_extensions_t *self = (rule_extensions_t *)rule;
	for (size_t i = 0; i < self->count; i++)
		free(self->names[i]);
	free(self->names);
	self->names = NULL;
	self->count = 0;
	return ret_ok;
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT ret_t vantorel_rule_extensions_new(vantorel_rule_t **rule);

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_extensions_info = {
	vantorel_rule, VANTOREL_PLUGIN_FUNC(vantorel_rule_extensions_new), NULL, "extensions"};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_extensions_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_rule_extensions_new(vantorel_rule_t **rule)
{
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);
	rule_extensions_t *n = (rule_extensions_t *)malloc(sizeof(rule_extensions_t));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_rule_init_base(&n->rule, &vantorel_extensions_info);
	n->rule.match       = match;
	n->rule.configure   = configure;
	n->rule.module.free = VANTOREL_RULE_FREE(release);
	n->names            = NULL;
	n->count            = 0;
	*rule = &n->rule;
	return ret_ok;
}

} // extern "C"
