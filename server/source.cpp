/* Back-end sources (server/source.h).
 *
 * Both records are read from the same "source!N" node: the plain source
 * from its "host" children, the interpreter from those and its own keys.
 * Keys compare without regard to letter case; keys neither record knows
 * are left to others (a balancer reads the same tree). */
#include "server/source.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/spawn.h"
#include "base/util.h"


namespace {

constexpr cuint_t default_timeout = 3;   /* seconds */

bool key_is(const vantorel_config_node_t *conf, const char *name)
{
	return vantorel_buffer_case_cmp(const_cast<vantorel_buffer_t *>(&conf->key), name, cuint_t(strlen(name))) == 0;
}

const char *text(const vantorel_buffer_t *buf)
{
	return buf->buf != NULL ? buf->buf : "";
}

/* "name:port": the text before the first ':' and the decimal number after
 * it.  A port that is not a number or out of range reads as -1, so the
 * connect fails instead of reaching some other port. */
ret_t set_host_and_port(vantorel_source_t *src, const vantorel_buffer_t *value, const char *colon)
{
	ret_t ret = vantorel_buffer_add(&src->host, value->buf, size_t(colon - value->buf));
	if (ret != ret_ok)
		return ret;

	char *end = NULL;
	errno = 0;
	long port = strtol(colon + 1, &end, 10);
	if (end == colon + 1 || errno == ERANGE || port < 0 || port > 65535)
		src->port = -1;
	else
		src->port = int(port);
	return ret_ok;
}

ret_t add_host(vantorel_source_t *src, vantorel_buffer_t *value)
{
	ret_t ret = vantorel_buffer_add_buffer(&src->original, value);
	if (ret != ret_ok)
		return ret;
	if (value->buf[0] == '/')
		return vantorel_buffer_add_buffer(&src->unix_socket, value);

	const char *colon = strchr(value->buf, ':');
	if (colon != NULL)
		return set_host_and_port(src, value, colon);
	return vantorel_buffer_add_buffer(&src->host, value);
}

ret_t set_change_user(vantorel_source_interpreter_t *src, vantorel_config_node_t *conf)
{
	const char *name = text(&conf->val);
	int         uid  = -1;
	int         gid  = -1;
	if (vantorel_user_ids(name, &uid, &gid) != ret_ok) {
		fprintf(stderr, "ERROR: User '%s' not found in the system\n", name);
		return ret_error;
	}
	src->change_user = uid;
	return ret_ok;
}

ret_t add_env_children(vantorel_source_interpreter_t *src, vantorel_config_node_t *conf)
{
	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child) {
		vantorel_config_node_t *var = VANTOREL_CONFIG_NODE(i);
		ret_t ret = vantorel_source_interpreter_add_env(src, text(&var->key), text(&var->val));
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

ret_t interpreter_key(vantorel_source_interpreter_t *src, vantorel_config_node_t *conf)
{
	if (key_is(conf, "interpreter"))
		return vantorel_buffer_add_buffer(&src->interpreter, &conf->val);
	if (key_is(conf, "debug")) {
		cint_t debug = 0;
		vantorel_config_node_read_int(conf, NULL, &debug);
		src->debug = debug != 0;
		return ret_ok;
	}
	if (key_is(conf, "timeout")) {
		cint_t seconds = 0;
		vantorel_config_node_read_int(conf, NULL, &seconds);
		src->timeout = seconds > 0 ? cuint_t(seconds) : 0;
		return ret_ok;
	}
	if (key_is(conf, "change_user"))
		return set_change_user(src, conf);
	if (key_is(conf, "env"))
		return add_env_children(src, conf);
	return ret_ok;
}

/* The interpreter's part of the release, called through `free`. */
ret_t interpreter_release(vantorel_source_t *base)
{
	vantorel_source_interpreter_t *src = VANTOREL_SOURCE_INT(base);
	vantorel_buffer_mrproper(&src->interpreter);
	if (src->pid > 0) {
		vantorel_spawn_terminate(src->pid);
		src->pid = 0;
	}
	if (src->custom_env != NULL) {
		for (cuint_t i = 0; i < src->custom_env_len; i++)
			free(src->custom_env[i]);
		free(src->custom_env);
		src->custom_env = NULL;
		src->custom_env_len = 0;
	}
	return ret_ok;
}

} // namespace

ret_t vantorel_source_init(vantorel_source_t *src)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL, ret_error);
	src->type = source_host;
	vantorel_buffer_init(&src->original);
	vantorel_buffer_init(&src->unix_socket);
	vantorel_buffer_init(&src->host);
	src->port = -1;
	src->free = NULL;
	return ret_ok;
}

ret_t vantorel_source_new(vantorel_source_t **src)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL, ret_error);
	vantorel_source_t *n = static_cast<vantorel_source_t *>(malloc(sizeof(vantorel_source_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_source_init(n);
	*src = n;
	return ret_ok;
}

ret_t vantorel_source_mrproper(vantorel_source_t *src)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL, ret_error);
	if (src->free != NULL)
		src->free(src);
	vantorel_buffer_mrproper(&src->original);
	vantorel_buffer_mrproper(&src->unix_socket);
	vantorel_buffer_mrproper(&src->host);
	return ret_ok;
}

ret_t vantorel_source_free(vantorel_source_t *src)
{
	if (src == NULL)
		return ret_ok;
	vantorel_source_mrproper(src);
	free(src);
	return ret_ok;
}

ret_t vantorel_source_configure(vantorel_source_t *src, vantorel_config_node_t *conf)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL && conf != NULL, ret_error);

	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child) {
		vantorel_config_node_t *child = VANTOREL_CONFIG_NODE(i);
		if (!key_is(child, "host") || child->val.len == 0)
			continue;
		ret_t ret = add_host(src, &child->val);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

ret_t vantorel_source_interpreter_new(vantorel_source_interpreter_t **src)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL, ret_error);
	vantorel_source_interpreter_t *n =
		static_cast<vantorel_source_interpreter_t *>(calloc(1, sizeof(vantorel_source_interpreter_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_source_init(&n->source);
	n->source.type = source_interpreter;
	n->source.free = interpreter_release;
	vantorel_buffer_init(&n->interpreter);
	n->timeout = default_timeout;
	*src = n;
	return ret_ok;
}

ret_t vantorel_source_interpreter_configure(vantorel_source_interpreter_t *src, vantorel_config_node_t *conf)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL && conf != NULL, ret_error);

	ret_t ret = vantorel_source_configure(&src->source, conf);
	if (ret != ret_ok)
		return ret;

	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child) {
		ret = interpreter_key(src, VANTOREL_CONFIG_NODE(i));
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

ret_t vantorel_source_interpreter_add_env(vantorel_source_interpreter_t *src, const char *env, const char *val)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL && env != NULL && val != NULL, ret_error);

	size_t env_len = strlen(env);
	size_t val_len = strlen(val);
	char *entry = static_cast<char *>(malloc(env_len + val_len + 2));
	if (entry == NULL)
		return ret_nomem;
	memcpy(entry, env, env_len);
	entry[env_len] = '=';
	memcpy(entry + env_len + 1, val, val_len + 1);

	/* One more slot for the new text, one for the closing null entry. */
	char **grown = static_cast<char **>(realloc(src->custom_env, (src->custom_env_len + 2) * sizeof(char *)));
	if (grown == NULL) {
		free(entry);
		return ret_nomem;
	}
	src->custom_env = grown;
	src->custom_env[src->custom_env_len++] = entry;
	src->custom_env[src->custom_env_len] = NULL;
	return ret_ok;
}
