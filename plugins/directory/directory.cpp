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
#include "server/plugin_loader.h"
#include "server/rule.h"

namespace {

struct rule_directory_t {
	vantorel_rule_t   rule;
	vantorel_buffer_t directory;  /* begins with "/", no trailing "/" except the root itself */
};

/* Whether `path` is `dir` itself or lies below it. */
bool in_directory(const vantorel_buffer_t &dir, const vantorel_buffer_t &path)
{
	if (dir.len == 1)                       /* "/": every absolute path */
		return path.len > 0 && path.buf[0] == '/';
	if (path.len < dir.len || strncasecmp(path.buf, dir.buf, dir.len) != 0)
		return false;
	return path.len == dir.len || path.buf[dir.len] == '/';
}

ret_t match(vantorel_rule_t *rule, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	rule_directory_t *self = (rule_directory_t *)rule;

	if (!in_directory(self->directory, conn->request))
		return ret_not_found;
	if (conn->web_directory.len == 0)
		return vantorel_buffer_add_buffer(&conn->web_directory, &self->directory);
	return ret_ok;
}

ret_t configure(vantorel_rule_t *rule, vantorel_config_node_t *conf, vantorel_virtual_server_t *vsrv)
{
	(void)vsrv;
	rule_directory_t  *self = (rule_directory_t *)rule;
	vantorel_buffer_t *text = NULL;

	if (vantorel_config_node_read(conf, "directory", &text) != ret_ok || text->len == 0) {
		fprintf(stderr, "%s:%d: Rule prio=%d needs a 'directory' property\n", VANTOREL_SOURCE_NAME, __LINE__,
		        (int)rule->priority);
		return ret_error;
	}
	if (text->buf[0] != '/' || memchr(text->buf, '\0', text->len) != NULL) {
		fprintf(stderr, "%s:%d: Rule prio=%d: the directory '%s' must begin with '/'\n", VANTOREL_SOURCE_NAME,
		        __LINE__, (int)rule->priority, text->buf);
		return ret_error;
	}

	cuint_t len = text->len;
	while (len > 1 && text->buf[len - 1] == '/')
		len--;
	vantorel_buffer_clean(&self->directory);
	return vantorel_buffer_add(&self->directory, text->buf, len);
}

ret_t release(vantorel_rule_t *rule)
{
	vantorel_buffer_mrproper(&((rule_directory_t *)rule)->directory);
	return ret_ok;
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT ret_t vantorel_rule_directory_new(vantorel_rule_t **rule);

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_directory_info = {
	vantorel_rule, VANTOREL_PLUGIN_FUNC(vantorel_rule_directory_new), NULL, "directory"};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_directory_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}

ret_t vantorel_rule_directory_new(vantorel_rule_t **rule)
{
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);
	rule_directory_t *n = (rule_directory_t *)malloc(sizeof(rule_directory_t));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_rule_init_base(&n->rule, &vantorel_directory_info);
	n->rule.match       = match;
	n->rule.configure   = configure;
	n->rule.module.free = VANTOREL_RULE_FREE(release);
	vantorel_buffer_init(&n->directory);
	*rule = &n->rule;
	return ret_ok;
}

} // extern "C"
