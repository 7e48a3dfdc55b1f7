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

#include "base/bogotime.h"
#include "base/resolv_cache.h"
#include "base/spawn.h"
#include "base/util.h"
#include "server/connection.h"
#include "server/thread.h"


namespace {

constexpr cuint_t default_timeout = 3;   /* seconds */

/* Back-end keep-alive: most back ends close an idle connection after a
 * few seconds to a minute; a kept one is tried for life before use. */
constexpr cuint_t default_keepalive         = 16;
constexpr cuint_t default_keepalive_timeout = 30;   /* seconds */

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
ret_t set_host_and_port(vantorel_source_t *src, const char *host, size_t host_len, const char *colon)
{
	ret_t ret = vantorel_buffer_add(&src->host, host, host_len);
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

	/* "[::1]:8080": the IPv6 address inside the brackets, the port after. */
	const char *close = value->buf[0] == '[' ? strchr(value->buf, ']') : NULL;
	if (close != NULL && close[1] == ':')
		return set_host_and_port(src, value->buf + 1, size_t(close - value->buf - 1), close + 1);
	const char *colon = strchr(value->buf, ':');
	if (close == NULL && colon != NULL)
		return set_host_and_port(src, value->buf, size_t(colon - value->buf), colon);
	return vantorel_buffer_add_buffer(&src->host, value);
}

/* A source that names no port would be connected to some port nobody
 * chose: it is refused while the configuration is read. */
ret_t check_reachable(const vantorel_source_t *src, const vantorel_config_node_t *conf)
{
	if (src->unix_socket.len > 0)
		return ret_ok;
	if (src->original.len == 0) {
		VANTOREL_PRINT_AT("ERROR: Source %s: An entry 'host' is needed\n", text(&conf->key));
		return ret_error;
	}
	if (src->port < 0 || src->host.len == 0) {
		VANTOREL_PRINT_AT("ERROR: Source %s: 'host' needs a name and a port (name:port), not '%s'\n",
		                  text(&conf->key), text(&src->original));
		return ret_error;
	}
	return ret_ok;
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
		vantorel_config_node_t *var = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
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
		vantorel_spawn_reap(src->pid, 200);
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
	src->keepalive         = default_keepalive;
	src->keepalive_timeout = default_keepalive_timeout;
	src->idle              = NULL;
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
	vantorel_source_drop_idle(src);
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

namespace {

ret_t read_host_keys(vantorel_source_t *src, vantorel_config_node_t *conf)
{

	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child) {
		vantorel_config_node_t *child = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		if (key_is(child, "keepalive") || key_is(child, "keepalive_timeout")) {
			cint_t number = 0;
			vantorel_config_node_read_int(child, NULL, &number);
			(key_is(child, "keepalive") ? src->keepalive : src->keepalive_timeout) = number > 0 ? cuint_t(number) : 0;
			continue;
		}
		if (!key_is(child, "host") || child->val.len == 0)
			continue;
		ret_t ret = add_host(src, &child->val);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

} // namespace

ret_t vantorel_source_configure(vantorel_source_t *src, vantorel_config_node_t *conf)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL && conf != NULL, ret_error);
	ret_t ret = read_host_keys(src, conf);
	return ret == ret_ok ? check_reachable(src, conf) : ret;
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

	ret_t ret = read_host_keys(&src->source, conf);
	if (ret != ret_ok)
		return ret;

	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child) {
		ret = interpreter_key(src, VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry));
		if (ret != ret_ok)
			return ret;
	}
	return check_reachable(&src->source, conf);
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

/* ------------------------------------------------------------ connecting */

ret_t vantorel_source_connect(vantorel_source_t *src, vantorel_socket_t *sock)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL && sock != NULL, ret_error);

	if (sock->socket >= 0)
		return vantorel_socket_connect(sock);

	vantorel_resolv_cache_t *resolv = NULL;
	ret_t ret = vantorel_resolv_cache_get_default(&resolv);
	if (ret != ret_ok)
		return ret;

	/* The socket layer speaks TCP only: a local socket path is refused
	 * here rather than connected to something else. */
	if (src->unix_socket.len > 0)
		return ret_no_sys;

	/* The family of the name's first address: IPv4 when it has one. */
	const vantorel_resolv_cache_entry_t *entry = NULL;
	ret = vantorel_resolv_cache_get_entry(resolv, text(&src->host), &entry);
	if (ret == ret_ok)
		ret = vantorel_socket_set_client(sock, (unsigned short)entry->family);
	if (ret == ret_ok)
		ret = vantorel_resolv_cache_get_host(resolv, text(&src->host), sock);
	if (ret != ret_ok) {
		if (sock->socket >= 0)
			vantorel_socket_close(sock);
		return ret;
	}
	/* Network byte order, written out: the socket library is the one place
	 * that links the platform's socket calls. */
	unsigned char *port = entry->family == AF_INET6
	                    ? reinterpret_cast<unsigned char *>(&sock->client_addr.sa_in6.sin6_port)
	                    : reinterpret_cast<unsigned char *>(&sock->client_addr.sa_in.sin_port);
	port[0] = static_cast<unsigned char>((src->port >> 8) & 0xff);
	port[1] = static_cast<unsigned char>(src->port & 0xff);

	if (vantorel_fd_set_nonblocking(sock->socket, true) != ret_ok)
		VANTOREL_PRINT_ERRNO_AT(errno, "Failed to set nonblocking (fd=%d): ${errno}\n\n", sock->socket);

	return vantorel_socket_connect(sock);
}

namespace {

/* A connect in progress: the client connection waits for the back-end
 * socket to become writable. */
ret_t park_for_connect(vantorel_socket_t *sock, vantorel_connection_t *conn)
{
	if (conn == NULL || conn->thread == NULL)
		return ret_deny;
	if (vantorel_thread_deactive_to_polling(conn->thread, conn, sock->socket, socket_writing, false) != ret_ok)
		return ret_deny;
	return ret_eagain;
}

} // namespace

ret_t vantorel_source_connect_polling(vantorel_source_t *src, vantorel_socket_t *sock, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL && sock != NULL, ret_error);

	ret_t ret = vantorel_source_connect(src, sock);
	/* A near back end (loopback, the same network) has often answered by
	 * the time the connect returns: one more look costs less than a
	 * round through the poller. */
	if (ret == ret_eagain)
		ret = vantorel_socket_connect(sock);
	switch (ret) {
	case ret_ok:
		return ret_ok;
	case ret_eagain:
		return park_for_connect(sock, conn);
	default:
		return ret_error;
	}
}

/* ----------------------------------------------------------- interpreters */

ret_t vantorel_source_interpreter_spawn(vantorel_source_interpreter_t *src)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL, ret_error);

	if (src->interpreter.len == 0)
		return ret_not_found;

	if (src->pid > 0) {
		vantorel_spawn_terminate(int(src->pid));
		vantorel_spawn_reap(int(src->pid), 100);
		src->pid = 0;
	}

	int   pid = 0;
	ret_t ret = vantorel_spawn_process(text(&src->interpreter), src->custom_env, src->change_user, &pid);
	if (ret != ret_ok) {
		if (ret == ret_deny)
			VANTOREL_PRINT_AT("ERROR: Interpreter '%s' needs a shell to be understood; it is not started\n",
			                  text(&src->interpreter));
		return ret_error;
	}
	src->pid = pid_t(pid);
	if (src->debug)
		VANTOREL_PRINT_AT("Interpreter '%s' started, pid %d\n", text(&src->interpreter), pid);
	return ret_ok;
}

namespace {

/* An interpreter whose process ended is forgotten, so that the next
 * refused connect starts it again. */
void notice_exit(vantorel_source_interpreter_t *src)
{
	if (src->pid <= 0 || vantorel_spawn_has_ended(int(src->pid)) != ret_ok)
		return;
	VANTOREL_PRINT_AT("Interpreter '%s' (pid %d) has ended\n", text(&src->interpreter), int(src->pid));
	src->pid       = 0;
	src->launching = false;
}

} // namespace

ret_t vantorel_source_interpreter_connect_polling(vantorel_source_interpreter_t *src, vantorel_socket_t *sock,
                                                  vantorel_connection_t *conn, time_t *spawned)
{
	VANTOREL_RETURN_IF_FAIL(src != NULL && sock != NULL && spawned != NULL, ret_error);

	notice_exit(src);

	ret_t ret = vantorel_source_connect(&src->source, sock);
	switch (ret) {
	case ret_ok:
	case ret_error:
		src->launching = false;
		return ret;
	case ret_eagain:
		if (park_for_connect(sock, conn) == ret_eagain)
			return ret_eagain;
		src->launching = false;
		return ret_deny;
	default:
		break;
	}

	/* Nobody answers.  The record must not keep the failed descriptor: the
	 * next attempt makes a fresh one. */
	vantorel_socket_close(sock);
	if (*spawned == 0) {
		/* Another request's launch is under way: wait for it instead of
		 * starting a second process. */
		if (!(src->launching && src->pid > 0)) {
			src->launching = true;
			if (vantorel_source_interpreter_spawn(src) != ret_ok) {
				src->launching = false;
				return ret_error;
			}
		}
		*spawned = vantorel_bogonow_now;
		return ret_eagain;
	}
	if (vantorel_bogonow_now <= *spawned + time_t(src->timeout))
		return ret_eagain;
	src->launching = false;
	return ret_error;
}
