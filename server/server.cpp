/* The server object (server/server.h): creation, release, the
 * configuration walk and the choice of a virtual server by host name.
 *
 * The walk reads the whole tree into plain records before anything is
 * served: the "server!" keys (one reader per key, found in a table), the
 * tables other modules configure from their own sections (icons, MIME
 * types, back-end sources, the I/O cache), then the virtual servers,
 * sorted by priority with the "default" one last.  The first step that
 * fails ends the walk with its result; nothing is rolled back, the
 * caller frees the server.
 *
 * Giving up privileges is a separate operation because it must follow
 * the bind of the listening socket, which may need them. */
#include "server/server.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <type_traits>

#include "base/config_reader.h"
#include "base/iocache.h"
#include "base/mime.h"
#include "base/regex_table.h"
#include "base/util.h"
#include "server/config_check.h"
#include "server/icons.h"
#include "server/source.h"
#include "server/stats.h"
#include "server/thread.h"
#include "server/virtual_server.h"


namespace {

using server_t = vantorel_server_t;

const char *text(const vantorel_buffer_t *buf)
{
	return buf->buf != NULL ? buf->buf : "";
}

bool equals_nocase(const vantorel_buffer_t *buf, const char *name)
{
	return vantorel_buffer_case_cmp(const_cast<vantorel_buffer_t *>(buf), name, cuint_t(strlen(name))) == 0;
}

ret_t replace(vantorel_buffer_t *dst, vantorel_buffer_t *src)
{
	vantorel_buffer_clean(dst);
	return vantorel_buffer_add_buffer(dst, src);
}

/* The standard decimal reading; the node reader warns about values that
 * are not numbers, carry text after the number or do not fit 32 bits. */
cint_t read_number(vantorel_config_node_t *conf)
{
	cint_t number = 0;
	vantorel_config_node_read_int(conf, NULL, &number);
	return number;
}

/* An entry number ("vserver!N", "source!N"): a positive decimal number
 * that fits 32 bits, else 0.  A negative number would turn into a huge
 * priority once stored unsigned, so it is invalid too. */
cuint_t read_entry_number(const vantorel_buffer_t *key)
{
	const char *start = text(key);
	char       *end   = NULL;
	errno = 0;
	long long value = strtoll(start, &end, 10);
	if (end == start || errno == ERANGE || value <= 0 || value > (long long)UINT32_MAX)
		return 0;
	return cuint_t(value);
}

/* ------------------------------------------------------- server keys */

using key_reader_t = ret_t (*)(server_t *srv, vantorel_config_node_t *conf);

/* Keys that set one field: a number, a flag or a text. */
template <auto field>
ret_t key_number(server_t *srv, vantorel_config_node_t *conf)
{
	using field_t = std::remove_reference_t<decltype(srv->*field)>;
	srv->*field = field_t(read_number(conf));
	return ret_ok;
}

template <auto field>
ret_t key_flag(server_t *srv, vantorel_config_node_t *conf)
{
	vantorel_config_node_read_bool(conf, NULL, &(srv->*field));
	return ret_ok;
}

template <auto field>
ret_t key_text(server_t *srv, vantorel_config_node_t *conf)
{
	return replace(&(srv->*field), &conf->val);
}

ret_t key_sendfile_min(server_t *srv, vantorel_config_node_t *conf)
{
	srv->sendfile.min = read_number(conf);
	return ret_ok;
}

ret_t key_sendfile_max(server_t *srv, vantorel_config_node_t *conf)
{
	srv->sendfile.max = read_number(conf);
	return ret_ok;
}

/* Every method this build offers passes; the limits are asked for only
 * to learn whether the method exists here. */
ret_t key_poll_method(server_t *srv, vantorel_config_node_t *conf)
{
	const char *name = text(&conf->val);
	if (vantorel_fdpoll_str_to_method(name, &srv->fdpoll_method) != ret_ok) {
		fprintf(stderr, "ERROR: Unknown polling method '%s'\n", name);
		return ret_error;
	}

	int sys_fd_limit = 0;
	int fd_limit     = 0;
	ret_t ret = vantorel_fdpoll_get_fdlimits(srv->fdpoll_method, &sys_fd_limit, &fd_limit);
	if (ret == ret_ok)
		return ret_ok;
	if (ret == ret_no_sys) {
		fprintf(stderr, "ERROR: polling method '%s' is NOT supported by this OS\n", name);
		return ret_no_sys;
	}
	fprintf(stderr, "ERROR: polling method '%s' has NOT been recognized (internal ERROR)\n", name);
	return ret_error;
}

ret_t key_server_tokens(server_t *srv, vantorel_config_node_t *conf)
{
	struct token_name {
		const char              *name;
		vantorel_server_token_t  token;
	};
	static constexpr std::array<token_name, 5> tokens = {{
		{"Product", vantorel_version_product},
		{"Minor",   vantorel_version_minor},
		{"Minimal", vantorel_version_minimal},
		{"OS",      vantorel_version_os},
		{"Full",    vantorel_version_full},
	}};
	for (const token_name &t : tokens) {
		if (equals_nocase(&conf->val, t.name)) {
			srv->server_token = t.token;
			return ret_ok;
		}
	}
	fprintf(stderr, "ERROR: Unknown server token '%s'\n", text(&conf->val));
	return ret_error;
}

ret_t key_thread_policy(server_t *, vantorel_config_node_t *conf)
{
	fprintf(stderr, "WARNING: Ignoring thread_policy entry '%s'\n", text(&conf->val));
	return ret_ok;
}

/* The user's own group is the group to change to unless "group" names
 * one: a server that changed its user must not keep the root group. */
ret_t key_user(server_t *srv, vantorel_config_node_t *conf)
{
	const char *name = text(&conf->val);
	int         uid  = -1;
	int         gid  = -1;
	if (vantorel_user_ids(name, &uid, &gid) != ret_ok) {
		fprintf(stderr, "ERROR: User '%s' not found in the system\n", name);
		return ret_error;
	}
	srv->user     = uid;
	srv->user_set = true;
	if (!srv->group_set)
		srv->group = gid;
	return ret_ok;
}

ret_t key_group(server_t *srv, vantorel_config_node_t *conf)
{
	const char *name = text(&conf->val);
	int         gid  = -1;
	if (vantorel_group_id(name, &gid) != ret_ok) {
		fprintf(stderr, "ERROR: Group '%s' not found in the system\n", name);
		return ret_error;
	}
	srv->group     = gid;
	srv->group_set = true;
	return ret_ok;
}

/* A number of bytes, 0 meaning no limit.  A limit is a safety setting:
 * a value that is not a plain decimal number, or does not fit 64 bits,
 * is refused rather than read as something else. */
ret_t key_post_max_len(server_t *srv, vantorel_config_node_t *conf)
{
	std::string_view value(text(&conf->val), conf->val.len);
	cullong_t limit = 0;
	bool valid = !value.empty();
	for (char c : value) {
		if (c < '0' || c > '9' || limit > (UINT64_MAX - cullong_t(c - '0')) / 10) {
			valid = false;
			break;
		}
		limit = limit * 10 + cullong_t(c - '0');
	}
	if (!valid) {
		fprintf(stderr, "ERROR: Server parser: Invalid value '%s' for \"post_max_len\": "
		        "a number of bytes is needed (0 = unlimited)\n", text(&conf->val));
		return ret_error;
	}
	srv->post_max_len = limit;
	return ret_ok;
}

/* Worker processes: 0 asks for one per core, so only a negative count
 * or text that is no number is wrong. */
ret_t key_workers(server_t *srv, vantorel_config_node_t *conf)
{
	std::string_view value(text(&conf->val), conf->val.len);
	bool valid = !value.empty() && value.size() <= 4;
	for (char c : value)
		valid = valid && c >= '0' && c <= '9';
	if (!valid) {
		fprintf(stderr, "ERROR: Server parser: Invalid value '%s' for \"workers\": "
		        "a number of processes is needed (0 = one per core)\n", text(&conf->val));
		return ret_error;
	}
	srv->workers = cint_t(read_number(conf));
	return ret_ok;
}

void free_listen_more(server_t *srv)
{
	for (cuint_t i = 0; i < srv->listen_more_num; i++) {
		vantorel_server_listener_t *more = &srv->listen_more[i];
		vantorel_socket_close(&more->socket);
		vantorel_socket_mrproper(&more->socket);
		vantorel_socket_close(&more->socket_tls);
		vantorel_socket_mrproper(&more->socket_tls);
		vantorel_buffer_mrproper(&more->address);
	}
	free(srv->listen_more);
	srv->listen_more     = NULL;
	srv->listen_more_num = 0;
}

/* "listen = 127.0.0.1, ::1": the addresses are separated by commas; the
 * first goes to `listen_to`, as a single one does.  Empty items are left
 * to the configuration check, which names them. */
ret_t key_listen(server_t *srv, vantorel_config_node_t *conf)
{
	free_listen_more(srv);
	vantorel_buffer_clean(&srv->listen_to);

	std::string_view value(text(&conf->val), conf->val.len);
	cuint_t items = 0;
	for (char c : value)
		items += c == ',';
	if (items > 0) {
		srv->listen_more = static_cast<vantorel_server_listener_t *>(calloc(items, sizeof(vantorel_server_listener_t)));
		VANTOREL_RETURN_IF_NOMEM(srv->listen_more);
	}

	while (!value.empty()) {
		size_t comma = value.find(',');
		std::string_view item = value.substr(0, comma);
		value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
		while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
			item.remove_prefix(1);
		while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
			item.remove_suffix(1);
		if (item.empty())
			continue;

		vantorel_buffer_t *address = &srv->listen_to;
		if (srv->listen_to.len > 0) {
			vantorel_server_listener_t *more = &srv->listen_more[srv->listen_more_num++];
			vantorel_buffer_init(&more->address);
			vantorel_socket_init(&more->socket);
			vantorel_socket_init(&more->socket_tls);
			address = &more->address;
		}
		ret_t ret = vantorel_buffer_add(address, item.data(), cuint_t(item.size()));
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

/* Read by the walk itself (directories before any key, the I/O cache
 * after the tables). */
ret_t key_handled_elsewhere(server_t *, vantorel_config_node_t *)
{
	return ret_ok;
}

struct server_key {
	const char   *name;
	key_reader_t  read;
};

constexpr server_key server_keys[] = {
	{"port",                   key_number<&server_t::port>},
	{"port_tls",               key_number<&server_t::port_tls>},
	{"fdlimit",                key_number<&server_t::fdlimit_custom>},
	{"listen_queue",           key_number<&server_t::listen_queue>},
	{"thread_number",          key_number<&server_t::thread_num>},
	{"sendfile_min",           key_sendfile_min},
	{"sendfile_max",           key_sendfile_max},
	{"max_connection_reuse",   key_number<&server_t::conns_reuse_max>},
	{"ipv6",                   key_flag<&server_t::ipv6>},
	{"timeout",                key_number<&server_t::timeout>},
	{"log_flush_lapse",        key_number<&server_t::log_flush_lapse>},
	{"nonces_cleanup_lapse",   key_number<&server_t::nonces_cleanup_lapse>},
	{"keepalive",              key_flag<&server_t::keepalive>},
	{"keepalive_max_requests", key_number<&server_t::keepalive_max>},
	{"chunked_encoding",       key_flag<&server_t::chunked_encoding>},
	{"panic_action",           key_text<&server_t::panic_action>},
	{"chroot",                 key_text<&server_t::chroot>},
	{"pid_file",               key_text<&server_t::pidfile>},
	{"listen",                 key_listen},
	{"poll_method",            key_poll_method},
	{"server_tokens",          key_server_tokens},
	{"thread_policy",          key_thread_policy},
	{"user",                   key_user},
	{"group",                  key_group},
	{"post_max_len",           key_post_max_len},
	{"post_min_rate",          key_number<&server_t::post_min_rate>},
	{"workers",                key_workers},
	{"keepalive_on_error",     key_flag<&server_t::keepalive_on_error>},
	{"module_dir",             key_handled_elsewhere},
	{"module_deps",            key_handled_elsewhere},
	{"iocache",                key_handled_elsewhere},
};

ret_t configure_server_property(vantorel_config_node_t *conf, void *data)
{
	server_t *srv = static_cast<server_t *>(data);
	for (const server_key &key : server_keys) {
		if (equals_nocase(&conf->key, key.name))
			return key.read(srv, conf);
	}
	fprintf(stderr, "ERROR: Server parser: Unknown key \"%s\"\n", text(&conf->key));
	return ret_error;
}

/* ------------------------------------------------------------ sections */

ret_t configure_directories(server_t *srv, vantorel_config_node_t *section)
{
	vantorel_config_node_t *node = NULL;
	if (vantorel_config_node_get(section, "module_dir", &node) == ret_ok) {
		ret_t ret = vantorel_plugin_loader_set_directory(&srv->loader, &node->val);
		if (ret != ret_ok)
			return ret;
	}
	if (vantorel_config_node_get(section, "module_deps", &node) == ret_ok) {
		ret_t ret = vantorel_plugin_loader_set_deps_dir(&srv->loader, &node->val);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

ret_t configure_icons(server_t *srv, vantorel_config_node_t *section)
{
	ret_t ret = vantorel_icons_new(&srv->icons);
	if (ret != ret_ok)
		return ret;
	return vantorel_icons_configure(srv->icons, section);
}

ret_t configure_mime(server_t *srv, vantorel_config_node_t *section)
{
	ret_t ret = vantorel_mime_new(&srv->mime);
	if (ret != ret_ok)
		return ret;
	return vantorel_mime_configure(srv->mime, section);
}

ret_t new_configured_source(vantorel_config_node_t *conf, vantorel_source_t **source)
{
	vantorel_config_node_t *type = NULL;
	ret_t ret = vantorel_config_node_get(conf, "type", &type);
	if (ret != ret_ok) {
		VANTOREL_PRINT_AT("ERROR: Source: An entry 'type' is needed\n");
		return ret;
	}

	if (equals_nocase(&type->val, "interpreter")) {
		vantorel_source_interpreter_t *interpreter = NULL;
		ret = vantorel_source_interpreter_new(&interpreter);
		if (ret != ret_ok)
			return ret;
		*source = VANTOREL_SOURCE(interpreter);
		return vantorel_source_interpreter_configure(interpreter, conf);
	}
	if (equals_nocase(&type->val, "host")) {
		ret = vantorel_source_new(source);
		if (ret != ret_ok)
			return ret;
		return vantorel_source_configure(*source, conf);
	}
	VANTOREL_PRINT_AT("ERROR: Source: Unknown type '%s'\n", text(&type->val));
	return ret_error;
}

/* One "source!N" entry, stored under the text N as written. */
ret_t add_source(vantorel_config_node_t *conf, void *data)
{
	server_t *srv = static_cast<server_t *>(data);
	if (read_entry_number(&conf->key) == 0) {
		VANTOREL_PRINT_AT("Invalid Source entry '%s'\n", text(&conf->key));
		return ret_error;
	}

	vantorel_source_t *source = NULL;
	ret_t ret = new_configured_source(conf, &source);
	if (ret == ret_ok)
		ret = vantorel_avl_add(&srv->sources, &conf->key, source);
	if (ret != ret_ok)
		vantorel_source_free(source);
	return ret;
}

ret_t configure_iocache(server_t *srv, vantorel_config_node_t *tree)
{
	ret_t ret = vantorel_iocache_new(&srv->iocache);
	if (ret != ret_ok)
		return ret;
	vantorel_config_node_t *section = NULL;
	if (vantorel_config_node_get(tree, "server!iocache", &section) != ret_ok)
		return ret_ok;
	return vantorel_iocache_configure(srv->iocache, section);
}

/* One "vserver!N" entry, N being its priority. */
ret_t add_vserver(vantorel_config_node_t *conf, void *data)
{
	server_t *srv = static_cast<server_t *>(data);
	cuint_t priority = read_entry_number(&conf->key);
	if (priority == 0) {
		VANTOREL_PRINT_AT("Invalid Virtual Server entry '%s'\n", text(&conf->key));
		return ret_error;
	}

	vantorel_virtual_server_t *vserver = NULL;
	ret_t ret = vantorel_virtual_server_new(&vserver, srv);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_virtual_server_configure(vserver, priority, conf);
	if (ret != ret_ok) {
		vantorel_virtual_server_free(vserver);
		return ret;
	}
	vantorel_list_add_tail(&vserver->list_node, &srv->vservers);
	return ret_ok;
}

/* Higher priority first.  Priorities are unsigned: a difference could
 * wrap, so they are compared. */
int vserver_cmp(vantorel_list_t *a, vantorel_list_t *b)
{
	cuint_t pa = VANTOREL_LIST_ENTRY(a, vantorel_virtual_server_t, list_node)->priority;
	cuint_t pb = VANTOREL_LIST_ENTRY(b, vantorel_virtual_server_t, list_node)->priority;
	return pa < pb ? 1 : (pa > pb ? -1 : 0);
}

ret_t check_vservers(server_t *srv)
{
	if (vantorel_list_empty(&srv->vservers)) {
		VANTOREL_PRINT_AT("No virtual hosts have been added.\n");
		return ret_error;
	}
	vantorel_virtual_server_t *last = VANTOREL_LIST_ENTRY(srv->vservers.prev, vantorel_virtual_server_t, list_node);
	if (last->name.len != 7 || !equals_nocase(&last->name, "default")) {
		VANTOREL_PRINT_AT("Lowest priority virtual server must be 'default'.\n");
		return ret_error;
	}
	return ret_ok;
}

ret_t for_each_child(vantorel_config_node_t *tree, const char *path, vantorel_config_node_while_func_t func,
                     server_t *srv)
{
	vantorel_config_node_t *section = NULL;
	if (vantorel_config_node_get(tree, path, &section) != ret_ok)
		return ret_ok;
	return vantorel_config_node_while(section, func, srv);
}

ret_t configure_server(server_t *srv)
{
	vantorel_config_node_t *tree    = &srv->config;
	vantorel_config_node_t *section = NULL;
	ret_t ret;

	if (vantorel_config_node_get(tree, "server", &section) == ret_ok) {
		ret = configure_directories(srv, section);
		if (ret != ret_ok)
			return ret;
		ret = vantorel_config_node_while(section, configure_server_property, srv);
		if (ret != ret_ok)
			return ret;
	}
	if (vantorel_config_node_get(tree, "icons", &section) == ret_ok) {
		ret = configure_icons(srv, section);
		if (ret != ret_ok)
			return ret;
	}
	if (vantorel_config_node_get(tree, "mime", &section) == ret_ok) {
		ret = configure_mime(srv, section);
		if (ret != ret_ok)
			return ret;
	}
	ret = for_each_child(tree, "source", add_source, srv);
	if (ret != ret_ok)
		return ret;
	if (srv->iocache_enabled) {
		ret = configure_iocache(srv, tree);
		if (ret != ret_ok)
			return ret;
	}
	ret = for_each_child(tree, "vserver", add_vserver, srv);
	if (ret != ret_ok)
		return ret;

	vantorel_list_sort(&srv->vservers, vserver_cmp);
	return check_vservers(srv);
}

/* The tables, trees and virtual servers whose release belongs here. */
void free_vservers(server_t *srv)
{
	vantorel_list_t *i, *tmp;
	vantorel_list_for_each_safe(i, tmp, &srv->vservers) {
		vantorel_list_del(i);
		vantorel_virtual_server_free(VANTOREL_LIST_ENTRY(i, vantorel_virtual_server_t, list_node));
	}
}

void free_source(void *source)
{
	vantorel_source_free(static_cast<vantorel_source_t *>(source));
}

/* A server reads one configuration: reading another would add virtual
 * servers and sources to the present ones and make the tables anew. */
ret_t begin_configuration(server_t *srv)
{
	if (srv->configured) {
		fprintf(stderr, "ERROR: The server has already read its configuration; a second one is refused\n");
		return ret_error;
	}
	srv->configured = true;
	return ret_ok;
}

ret_t finish_configuration(server_t *srv, ret_t parsed, const char *source)
{
	if (parsed != ret_ok)
		return parsed;
	ret_t ret = configure_server(srv);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_config_check(&srv->config, source, vantorel_config_check_keys);
	if (ret != ret_ok)
		return ret;
	vantorel_config_node_mrproper(&srv->config);
	return ret_ok;
}

} // namespace

/* ---------------------------------------------------------- life cycle */

ret_t vantorel_server_new(vantorel_server_t **srv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);
	vantorel_server_t *n = static_cast<vantorel_server_t *>(calloc(1, sizeof(vantorel_server_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_socket_init(&n->socket);
	vantorel_socket_init(&n->socket_tls);

	n->start_time           = time(NULL);
	vantorel_stats_get(); /* the process's uptime starts with its first server */
	n->wanna_exit           = false;
	n->wanna_reinit         = false;
	n->main_thread          = NULL;
	n->thread_num           = -1;
	n->thread_policy        = -1;
	n->log_flush_lapse      = 10;
	n->log_flush_next       = 0;
	n->nonces_cleanup_lapse = 60;
	n->nonces_cleanup_next  = 0;
	n->fdlimit_custom       = -1;
	n->fdlimit_available    = -1;
	n->fdpoll_method        = vantorel_poll_UNSET;
	n->conns_max            = 0;
	n->conns_reuse_max      = -1;
	n->workers              = 1;
	n->conns_num_bogo       = 0;
	n->keepalive            = true;
	n->keepalive_max        = 500;
	n->chunked_encoding     = true;
	n->ipv6                 = true;
	n->fdwatch_msecs        = 1000;
	n->listen_queue         = 1024;
	n->port                 = 80;
	n->port_tls             = 443;
	n->tls_enabled          = false;
	n->server_token         = vantorel_version_full;
	n->user = n->user_orig = n->group = n->group_orig = 0;
	n->chrooted             = false;
	n->iocache_enabled      = true;
	n->timeout              = 5;
	n->sendfile.min         = 131072;
	n->sendfile.max         = 2147483647;
	n->post_max_len         = 0;
	n->post_min_rate        = 1024;

	/* Everything the release walks is made valid before anything that
	 * can fail, so a failure below is undone by vantorel_server_free. */
	vantorel_list_init(&n->vservers);
	vantorel_list_init(&n->thread_list);
	vantorel_avl_init(&n->encoders);
	vantorel_avl_init(&n->sources);
	vantorel_config_node_init(&n->config);
	vantorel_plugin_loader_init(&n->loader);
	vantorel_buffer_t *buffers[] = {
		&n->panic_action, &n->listen_to, &n->server_string, &n->server_string_ext,
		&n->server_string_w_port, &n->server_string_w_port_tls, &n->server_address,
		&n->server_port, &n->server_port_tls, &n->chroot, &n->timeout_header, &n->pidfile,
	};
	for (vantorel_buffer_t *buf : buffers)
		vantorel_buffer_init(buf);

	ret_t ret = vantorel_buffer_add(&n->panic_action, "vantorel-panic", 14);
	if (ret == ret_ok && vantorel_regex_table_new(&n->regexs) != ret_ok) {
		VANTOREL_PRINT_PRECONDITION("n->regexs != NULL");
		ret = ret_nomem;
	}
	if (ret == ret_ok)
		ret = vantorel_nonce_table_new(&n->nonces);
	if (ret == ret_ok) {
		ret_t tls = vantorel_tls_init();
		if (tls < ret_ok)
			ret = tls;
	}
	if (ret != ret_ok) {
		vantorel_server_free(n);
		return ret;
	}

	*srv = n;
	return ret_ok;
}

ret_t vantorel_server_free(vantorel_server_t *srv)
{
	if (srv == NULL)
		return ret_ok;

	/* No worker threads besides the main one exist in this system; the
	 * main thread goes first, with every connection it holds. */
	if (srv->main_thread != NULL)
		vantorel_thread_free(srv->main_thread);
	srv->main_thread = NULL;
	vantorel_socket_close(&srv->socket);
	vantorel_socket_mrproper(&srv->socket);
	vantorel_socket_close(&srv->socket_tls);
	vantorel_socket_mrproper(&srv->socket_tls);
	free_listen_more(srv);

	vantorel_avl_mrproper(&srv->encoders, NULL);
	vantorel_mime_free(srv->mime);
	vantorel_icons_free(srv->icons);
	if (srv->regexs != NULL)
		vantorel_regex_table_free(srv->regexs);
	if (srv->iocache != NULL)
		vantorel_iocache_free(srv->iocache);
	if (srv->nonces != NULL)
		vantorel_nonce_table_free(srv->nonces);
	free_vservers(srv);

	vantorel_buffer_t *buffers[] = {
		&srv->panic_action, &srv->listen_to, &srv->server_string, &srv->server_string_ext,
		&srv->server_string_w_port, &srv->server_string_w_port_tls, &srv->server_address,
		&srv->server_port, &srv->server_port_tls, &srv->chroot, &srv->timeout_header, &srv->pidfile,
	};
	for (vantorel_buffer_t *buf : buffers)
		vantorel_buffer_mrproper(buf);

	vantorel_avl_mrproper(&srv->sources, free_source);
	/* A failed configuration leaves its tree behind. */
	vantorel_config_node_mrproper(&srv->config);
	/* Last: plug-in code must outlive every object it made. */
	vantorel_plugin_loader_mrproper(&srv->loader);
	free(srv);
	return ret_ok;
}

/* ------------------------------------------------------- configuration */

ret_t vantorel_server_read_config_file(vantorel_server_t *srv, const char *fullpath)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL && fullpath != NULL, ret_error);
	ret_t ret = begin_configuration(srv);
	if (ret != ret_ok)
		return ret;

	vantorel_buffer_t path = VANTOREL_BUF_INIT;
	vantorel_buffer_fake(&path, fullpath, cuint_t(strlen(fullpath)));
	return finish_configuration(srv, vantorel_config_reader_parse(&srv->config, &path), fullpath);
}

ret_t vantorel_server_read_config_string(vantorel_server_t *srv, vantorel_buffer_t *string)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL && string != NULL, ret_error);
	ret_t ret = begin_configuration(srv);
	if (ret != ret_ok)
		return ret;
	return finish_configuration(srv, vantorel_config_reader_parse_string(&srv->config, string),
	                            "the configuration text");
}

/* ------------------------------------------------------------ look-up */

ret_t vantorel_server_get_vserver(vantorel_server_t *srv, vantorel_buffer_t *name, vantorel_virtual_server_t **vsrv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL && name != NULL && vsrv != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(!vantorel_list_empty(&srv->vservers), ret_error);

	vantorel_list_t *i;
	vantorel_list_for_each(i, &srv->vservers) {
		vantorel_virtual_server_t *vserver = VANTOREL_LIST_ENTRY(i, vantorel_virtual_server_t, list_node);
		if (vantorel_vserver_names_find(&vserver->domains, name) == ret_ok) {
			*vsrv = vserver;
			return ret_ok;
		}
	}
	vantorel_list_for_each(i, &srv->vservers) {
		vantorel_virtual_server_t *vserver = VANTOREL_LIST_ENTRY(i, vantorel_virtual_server_t, list_node);
		if (vserver->name.len == name->len &&
		    (name->len == 0 || strncasecmp(vserver->name.buf, name->buf, name->len) == 0)) {
			*vsrv = vserver;
			return ret_ok;
		}
	}
	*vsrv = VANTOREL_LIST_ENTRY(srv->vservers.prev, vantorel_virtual_server_t, list_node);
	return ret_ok;
}

/* ----------------------------------------------------------- identity */

ret_t vantorel_server_change_identity(vantorel_server_t *srv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);
	if (!srv->user_set && !srv->group_set && srv->chroot.len == 0)
		return ret_ok;

	/* A configured user brings its own group when "group" names none. */
	int         gid      = srv->user_set || srv->group_set ? srv->group : -1;
	int         uid      = srv->user_set ? srv->user : -1;
	const char *root_dir = srv->chroot.len > 0 ? srv->chroot.buf : NULL;
	ret_t       ret      = vantorel_change_identity(uid, gid, root_dir);
	if (ret == ret_no_sys)
		fprintf(stderr, "ERROR: Changing the user, the group or the root directory is not possible on this platform\n");
	if (ret == ret_ok && root_dir != NULL)
		srv->chrooted = true;
	return ret;
}
