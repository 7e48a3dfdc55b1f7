/* Running a configured server (server/server_start.h): start-up, the main
 * step and the controls called between steps.
 *
 * Start-up settles every limit and opens every resource before the first
 * request: the descriptor limit, the listening socket, the identity, the
 * loggers, the main thread with its poller.  Any failure ends start-up
 * with the step's result and leaves what was done for the release.
 *
 * The step is the executable's loop body: one pass of the main thread,
 * then the periodic duties (log flush, nonce clean-up, the service's stop
 * event), each done only when the cached clock passes its due time. */
#include "server/server_start.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/bogotime.h"
#include "base/init.h"
#include "base/iocache.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/strerror.h"
#include "base/tls.h"
#include "base/util.h"
#include "server/connection.h"
#include "server/connection_idle_private.h"
#include "server/logger.h"
#include "server/thread.h"
#include "server/virtual_server.h"
#include "server/virtual_server_tls.h"

namespace {

using server_t = vantorel_server_t;

constexpr cuint_t fdlimit_min       = 20;   /* the least the process may run with */
constexpr int     fdlimit_reserved  = 10;   /* kept for files, logs, the poller */
constexpr int     fds_available_min = 8;

vantorel_virtual_server_t *vserver_of(vantorel_list_t *node)
{
	return VANTOREL_LIST_ENTRY(node, vantorel_virtual_server_t, list_node);
}

/* Calls `op` on the logger of every virtual server that has one, in list
 * order, and stops at the first result for which `stop` answers true. */
template <typename Op, typename Stop>
ret_t for_each_logger(server_t *srv, Op op, Stop stop)
{
	vantorel_list_t *i;
	vantorel_list_for_each(i, &srv->vservers) {
		vantorel_logger_t *logger = vserver_of(i)->logger;
		if (logger == NULL)
			continue;
		ret_t ret = op(logger);
		if (stop(ret))
			return ret;
	}
	return ret_ok;
}

ret_t flush_loggers(server_t *srv)
{
	return for_each_logger(srv, vantorel_logger_flush, [](ret_t) { return false; });
}

/* A negative result is a failure; a positive one other than ret_ok stops
 * the initialisation of the remaining loggers without failing. */
ret_t init_loggers(server_t *srv)
{
	ret_t ret = for_each_logger(srv, vantorel_logger_init, [](ret_t r) { return r != ret_ok; });
	return ret < ret_ok ? ret : ret_ok;
}

ret_t build_identification(server_t *srv)
{
	vantorel_buffer_clean(&srv->timeout_header);
	ret_t ret = vantorel_buffer_add_va(&srv->timeout_header, "Keep-Alive: timeout=%d\r\n", srv->timeout);
	if (ret != ret_ok)
		return ret;

	vantorel_buffer_clean(&srv->server_string_w_port);
	vantorel_buffer_clean(&srv->server_string_w_port_tls);
	vantorel_buffer_clean(&srv->server_string_ext);
	vantorel_buffer_clean(&srv->server_string);
	ret = vantorel_version_add_w_port(&srv->server_string_w_port, srv->server_token, srv->port);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_version_add_w_port(&srv->server_string_w_port_tls, srv->server_token, srv->port_tls);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_version_add(&srv->server_string_ext, srv->server_token);
	if (ret != ret_ok)
		return ret;
	return vantorel_version_add_simple(&srv->server_string, srv->server_token);
}

ret_t settle_fdlimit(server_t *srv)
{
	if (srv->fdlimit_custom != -1) {
		cuint_t wanted = srv->fdlimit_custom < int(fdlimit_min) ? fdlimit_min : cuint_t(srv->fdlimit_custom);
		if (vantorel_sys_fdlimit_set(wanted) != ret_ok)
			VANTOREL_PRINT_AT("WARNING: Unable to raise file descriptor limit to %d\n", int(wanted));
		ret_t ret = vantorel_sys_fdlimit_get(&vantorel_fdlimit);
		if (ret != ret_ok) {
			VANTOREL_PRINT_AT("ERROR: Unable to get file descriptor limit\n");
			return ret;
		}
	}

	if (vantorel_fdlimit < fdlimit_min) {
		VANTOREL_PRINT_AT("Number of system fds too low: %d < %d\n", int(vantorel_fdlimit), int(fdlimit_min));
		return ret_error;
	}
	srv->fdlimit_available = int(vantorel_fdlimit) - fdlimit_reserved;
	if (srv->fdlimit_available < fds_available_min) {
		VANTOREL_PRINT_AT("Number of max. fds too low: %d < %d\n", srv->fdlimit_available, fds_available_min);
		return ret_error;
	}
	return ret_ok;
}

bool socket_is_open(vantorel_socket_t *socket)
{
	return socket->socket >= 0 && socket->status != socket_closed;
}

/* One address of "listen" with its two sockets; the first is the
 * record's own `listen_to`, `socket` and `socket_tls`. */
struct listener_ref {
	vantorel_buffer_t *address;
	vantorel_socket_t *plain;
	vantorel_socket_t *tls;
};

cuint_t listener_count(const server_t *srv)
{
	return 1 + srv->listen_more_num;
}

listener_ref listener_at(server_t *srv, cuint_t i)
{
	if (i == 0)
		return {&srv->listen_to, &srv->socket, &srv->socket_tls};
	vantorel_server_listener_t *more = &srv->listen_more[i - 1];
	return {&more->address, &more->socket, &more->socket_tls};
}

/* What the system said, so that "address in use" and "permission
 * denied" (a port below 1024) need no guessing. */
void print_bind_failure(const vantorel_buffer_t *listen, cuint_t port, int reason)
{
	char text[256];
	const char *why = reason != 0 ? vantorel_strerror_r(reason, text, sizeof(text)) : NULL;
	fprintf(stderr, "ERROR: Can't listen on %s port %d: %s\n",
	        listen->len > 0 ? listen->buf : "every interface", int(port),
	        why != NULL ? why : "unknown reason");
}

/* The family and the address text to bind: a "listen" address may be an
 * IPv4 or IPv6 address or a host name; empty, it is all interfaces, over
 * both families when IPv6 is on.  AF_UNSPEC when a name has no address. */
int listen_family(server_t *srv, vantorel_buffer_t *listen, vantorel_buffer_t *address)
{
	if (listen->len == 0)
		return srv->ipv6 ? AF_INET6 : AF_INET;
	std::string_view text(listen->buf, listen->len);
	bool is_name = text.find(':') == std::string_view::npos &&
	               text.find_first_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string_view::npos;
	if (is_name) {
		if (vantorel_socket_lookup(listen, address) != ret_ok) {
			VANTOREL_PRINT_AT("ERROR: the listen address '%s' has no address\n", listen->buf);
			return AF_UNSPEC;
		}
	} else {
		vantorel_buffer_add_buffer(address, listen);
	}
	return std::string_view(address->buf, address->len).find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
}

/* A socket handed over by the server this one replaces stays as it is:
 * it is bound, listening, and may hold connections already queued. */
ret_t open_listener(server_t *srv, vantorel_socket_t *sock, vantorel_buffer_t *listen, cuint_t port)
{
	if (socket_is_open(sock))
		return ret_ok;

	vantorel_buffer_t address = VANTOREL_BUF_INIT;
	int family = listen_family(srv, listen, &address);
	bool ok = family != AF_UNSPEC;
	if (ok && vantorel_socket_set_client(sock, (unsigned short)family) != ret_ok && family == AF_INET6 &&
	    address.len == 0) {
		/* No IPv6 on this machine: all interfaces over IPv4. */
		if (sock->socket >= 0)
			vantorel_socket_close(sock);
		family = AF_INET;
	}
	ok = ok && (sock->socket >= 0 || vantorel_socket_set_client(sock, AF_INET) == ret_ok) &&
	     vantorel_fd_set_closexec(sock->socket) == ret_ok;
	if (ok)
		ok = vantorel_socket_set_listen_options(sock) == ret_ok;
	if (ok && family == AF_INET6)
		ok = vantorel_socket_set_dual_stack(sock, address.len == 0) == ret_ok;
	if (ok)
		ok = vantorel_socket_bind(sock, port, &address) == ret_ok;
	vantorel_buffer_mrproper(&address);
	if (!ok) {
		int reason = vantorel_socket_last_error();
		VANTOREL_PRINT_AT("Can't bind() socket (port=%d, UID=%d, GID=%d)\n", int(port), 0, 0);
		print_bind_failure(listen, port, reason);
		vantorel_socket_close(sock);
		return ret_error;
	}

	ret_t ret = vantorel_fd_set_nodelay(sock->socket, true);
	if (ret != ret_ok)
		return ret;
	if (vantorel_socket_listen(sock, srv->listen_queue) != ret_ok) {
		vantorel_socket_close(sock);
		return ret_error;
	}
	/* Marked open: a listening socket is read from (accepted on), and a
	 * later start-up that is handed this one must see that it is open. */
	vantorel_socket_set_status(sock, socket_reading);
	return ret_ok;
}

/* Every address's plain sockets, or every address's TLS ones. */
ret_t open_listeners(server_t *srv, bool tls)
{
	for (cuint_t i = 0; i < listener_count(srv); i++) {
		listener_ref ref = listener_at(srv, i);
		ret_t ret = open_listener(srv, tls ? ref.tls : ref.plain, ref.address, tls ? srv->port_tls : srv->port);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

void close_listeners(server_t *srv, bool plain, bool tls)
{
	for (cuint_t i = 0; i < listener_count(srv); i++) {
		listener_ref ref = listener_at(srv, i);
		if (plain)
			vantorel_socket_close(ref.plain);
		if (tls)
			vantorel_socket_close(ref.tls);
	}
}

/* The main thread accepts on every open socket of the server: the plain
 * ones, and the TLS ones when TLS is on.  Called again whenever sockets
 * move between servers, so that none is polled twice or left out. */
ret_t poll_listeners(server_t *srv)
{
	if (srv->main_thread == NULL || srv->wanna_reinit)
		return ret_ok;
	vantorel_thread_remove_listeners(srv->main_thread);
	for (cuint_t i = 0; i < listener_count(srv); i++) {
		listener_ref ref = listener_at(srv, i);
		ret_t ret = ret_ok;
		if (socket_is_open(ref.plain))
			ret = vantorel_thread_add_listener(srv->main_thread, ref.plain->socket);
		if (ret == ret_ok && srv->tls_enabled && socket_is_open(ref.tls))
			ret = vantorel_thread_add_listener(srv->main_thread, ref.tls->socket);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

ret_t describe_listener(server_t *srv)
{
	char address[47] = "";
	vantorel_buffer_clean(&srv->server_address);
	vantorel_buffer_clean(&srv->server_port);
	vantorel_buffer_clean(&srv->server_port_tls);
	if (vantorel_socket_ntop(&srv->socket, address, sizeof(address) - 1) == ret_ok)
		vantorel_buffer_add(&srv->server_address, address, cuint_t(strnlen(address, 46)));
	ret_t ret = vantorel_buffer_add_va(&srv->server_port, "%d", srv->port);
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_add_va(&srv->server_port_tls, "%d", srv->port_tls);
}

bool every_vserver_has_tls(server_t *srv)
{
	vantorel_list_t *i;
	vantorel_list_for_each(i, &srv->vservers) {
		if (vantorel_virtual_server_has_tls(vserver_of(i)) != ret_ok)
			return false;
	}
	return !vantorel_list_empty(&srv->vservers);
}

/* TLS is on when every site can answer on the TLS port: a site without a
 * certificate is named, so that a missing line is not a silent plain-only
 * server. */
ret_t settle_tls(server_t *srv)
{
	srv->tls_enabled = every_vserver_has_tls(srv);
	if (!srv->tls_enabled) {
		/* A TLS port handed over by the server this one replaces is not
		 * left listening unanswered. */
		close_listeners(srv, false, true);
		vantorel_list_t *i;
		bool some = false;
		vantorel_list_for_each(i, &srv->vservers) {
			some = some || vantorel_virtual_server_has_tls(vserver_of(i)) == ret_ok;
		}
		if (!vantorel_tls_available()) {
			vantorel_list_for_each(i, &srv->vservers) {
				some = some || vserver_of(i)->server_cert.len > 0;
			}
			if (some)
				VANTOREL_PRINT_AT("WARNING: TLS disabled: this build has no TLS\n");
			return ret_ok;
		}
		vantorel_list_for_each(i, &srv->vservers) {
			vantorel_virtual_server_t *vserver = vserver_of(i);
			if (some && vantorel_virtual_server_has_tls(vserver) != ret_ok)
				VANTOREL_PRINT_AT("WARNING: TLS disabled: virtual host '%s' has no certificate and key\n",
				                  vserver->name.buf != NULL ? vserver->name.buf : "");
		}
		return ret_ok;
	}
	ret_t ret = vantorel_virtual_server_tls_init_all(srv);
	if (ret != ret_ok)
		return ret;
	return open_listeners(srv, true);
}

/* The root directory and the identity change after the bind, which may
 * need the privileges given up here, and after the loggers opened their
 * files, which may lie outside the new root. */
ret_t settle_root_and_identity(server_t *srv)
{
	if (srv->chroot.len > 0) {
		ret_t ret = init_loggers(srv);
		if (ret != ret_ok)
			return ret;
		ret = vantorel_server_change_identity(srv);
		if (ret == ret_ok)
			return ret_ok;
		if (ret == ret_no_sys)
			VANTOREL_PRINT_ERRNO_AT(ENOSYS, "Cannot chroot() to '%s': '${errno}'\n", srv->chroot.buf);
		return ret_error;
	}

	if (vantorel_process_chdir("/") != 0) {
		VANTOREL_PRINT_ERRNO_AT(errno, "Couldn't chdir(\"/\"): '${errno}'\n");
		return ret_error;
	}
	ret_t ret = init_loggers(srv);
	if (ret != ret_ok)
		return ret;

	return vantorel_server_change_identity(srv);
}

ret_t create_main_thread(server_t *srv)
{
	srv->conns_max  = 0;
	srv->thread_num = 1;
	int fds_per_thread = srv->fdlimit_available - 2;

	if (srv->fdpoll_method != vantorel_poll_UNSET) {
		int sys_limit  = 0;
		int poll_limit = 0;
		ret_t ret = vantorel_fdpoll_get_fdlimits(srv->fdpoll_method, &sys_limit, &poll_limit);
		if (ret != ret_ok) {
			VANTOREL_PRINT_AT("vantorel_fdpoll_get_fdlimits: failed %d (poll_type %d)\n", int(ret),
			                  int(srv->fdpoll_method));
			return ret_error;
		}
		if (sys_limit != 0 && cuint_t(sys_limit) < vantorel_fdlimit) {
			VANTOREL_PRINT_AT("system_fd_limit %d > %d sys_fd_limit\n", int(vantorel_fdlimit), sys_limit);
			return ret_error;
		}
		if (poll_limit != 0 && poll_limit < fds_per_thread) {
			VANTOREL_PRINT_AT("fds_per_thread %d > %d poll_fd_limit (reduce that limit)\n", fds_per_thread,
			                  poll_limit);
			fds_per_thread = poll_limit - 2;
		}
	}

	/* Two descriptors per connection at most (its socket and a file or
	 * back-end), less one for safety. */
	srv->conns_max = cuint_t(srv->fdlimit_available - 2) / 2;
	if (srv->conns_max > 2)
		srv->conns_max -= 1;

	/* Keep-alive is refused a little before the limit, so that a full
	 * server still turns connections over.  Clamped at 0 for tiny limits
	 * instead of wrapping round to "unlimited". */
	cuint_t keepalive_max = srv->conns_max - srv->conns_max / 16;
	cuint_t headroom      = srv->conns_max > 6 ? srv->conns_max - 6 : 0;
	if (keepalive_max > headroom)
		keepalive_max = headroom;

	ret_t ret = vantorel_thread_new(&srv->main_thread, srv, thread_sync, srv->fdpoll_method,
	                                int(vantorel_fdlimit), fds_per_thread,
	                                srv->conns_max / cuint_t(srv->thread_num),
	                                keepalive_max / cuint_t(srv->thread_num));
	if (ret != ret_ok) {
		VANTOREL_PRINT_AT("vantorel_thread_new (main_thread) failed %d\n", int(ret));
		return ret;
	}

	return poll_listeners(srv);
}

void print_banner(server_t *srv)
{
	vantorel_buffer_t text = VANTOREL_BUF_INIT;
	vantorel_buffer_add_va(&text, "Vantorel Web Server %s (%s): ", vantorel_version, __DATE__);

	if (!socket_is_open(&srv->socket))
		vantorel_buffer_add_va(&text, "Listening on port %d", srv->port_tls);
	else if (socket_is_open(&srv->socket_tls))
		vantorel_buffer_add_va(&text, "Listening on ports %d and %d", srv->port, srv->port_tls);
	else
		vantorel_buffer_add_va(&text, "Listening on port %d", srv->port);

	if (srv->chrooted)
		vantorel_buffer_add(&text, ", chrooted", sizeof(", chrooted") - 1);
	if (!srv->tls_enabled)
		vantorel_buffer_add(&text, ", TLS disabled", sizeof(", TLS disabled") - 1);
	bool ipv6 = false;
	for (cuint_t i = 0; i < listener_count(srv); i++)
		ipv6 = ipv6 || listener_at(srv, i).plain->client_addr.sa.sa_family == AF_INET6;
	if (!ipv6)
		vantorel_buffer_add(&text, ", IPv6 disabled", sizeof(", IPv6 disabled") - 1);

	const char *method = "unknown";
	if (srv->main_thread != NULL)
		vantorel_fdpoll_get_method_str(srv->main_thread->fdpoll, &method);
	vantorel_buffer_add_va(&text, ", using %s", method);
	vantorel_buffer_add_va(&text, ", %d fds system limit, max. %d connections",
	                       int(vantorel_fdlimit), int(srv->conns_max));

	if (srv->thread_num <= 1)
		vantorel_buffer_add(&text, ", single thread", sizeof(", single thread") - 1);
	else
		vantorel_buffer_add_va(&text, ", %d threads, %d connections per thread, standard scheduling policy",
		                       srv->thread_num, int(srv->main_thread->conns_max));

	vantorel_print_wrapped(&text);
	vantorel_buffer_mrproper(&text);
	fflush(stdout);
}

/* The threads this server steps: the additional ones, then the main one. */
template <typename Op>
void for_each_thread(server_t *srv, Op op)
{
	vantorel_list_t *i;
	vantorel_list_for_each(i, &srv->thread_list) {
		op(VANTOREL_LIST_ENTRY(i, vantorel_thread_t, base));
	}
	if (srv->main_thread != NULL)
		op(srv->main_thread);
}

} // namespace

ret_t vantorel_server_initialize(vantorel_server_t *srv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);

	ret_t ret = build_identification(srv);
	if (ret != ret_ok)
		return ret;
	ret = settle_fdlimit(srv);
	if (ret != ret_ok)
		return ret;
	ret = open_listeners(srv, false);
	if (ret != ret_ok)
		return ret;
	vantorel_win32_events_port(srv->port);
	ret = describe_listener(srv);
	if (ret != ret_ok)
		return ret;

	ret = settle_tls(srv);
	if (ret != ret_ok)
		return ret;
	srv->thread_num  = 1;

	if (srv->conns_reuse_max == -1)
		srv->conns_reuse_max = 20;
	if (srv->conns_reuse_max > srv->fdlimit_available)
		srv->conns_reuse_max = srv->fdlimit_available;

	if (!vantorel_process_user_known(srv->user)) {
		VANTOREL_PRINT_AT("Can't get username for UID %d\n", srv->user);
		return ret_error;
	}

	ret = settle_root_and_identity(srv);
	if (ret != ret_ok)
		return ret;
	ret = create_main_thread(srv);
	if (ret != ret_ok)
		return ret;

	print_banner(srv);
	return ret_ok;
}

ret_t vantorel_server_step(vantorel_server_t *srv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);
	if (srv->wanna_exit)
		return ret_eof;

	vantorel_bogotime_update();
	time_t now = vantorel_bogonow_now;

	cuint_t conns = 0;
	for_each_thread(srv, [&](vantorel_thread_t *thd) { conns += thd->conns_num; });
	srv->conns_num_bogo = conns;

	if (srv->main_thread != NULL)
		vantorel_thread_step_SINGLE_THREAD(srv->main_thread);

	if (srv->log_flush_next < now) {
		flush_loggers(srv);
		srv->log_flush_next = now + srv->log_flush_lapse;
	}
	if (srv->nonces_cleanup_next < now) {
		vantorel_nonce_table_cleanup(srv->nonces);
		srv->nonces_cleanup_next = now + srv->nonces_cleanup_lapse;
	}
	/* Large files nobody asked for in a while are not kept open. */
	vantorel_iocache_close_idle(srv->iocache, false);
	if (vantorel_win32_shutdown_signaled(now))
		srv->wanna_exit = true;

	if (srv->wanna_reinit && (srv->main_thread == NULL || srv->main_thread->conns_num == 0))
		return ret_eof;
	return ret_eagain;
}

ret_t vantorel_server_stop(vantorel_server_t *srv)
{
	if (srv == NULL)
		return ret_ok;
	srv->wanna_exit = true;
	flush_loggers(srv);
	return ret_ok;
}

ret_t vantorel_server_handle_TERM(vantorel_server_t *srv)
{
	if (srv != NULL)
		srv->wanna_exit = true;
	return ret_ok;
}

ret_t vantorel_server_handle_HUP(vantorel_server_t *srv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);
	srv->wanna_reinit  = true;
	srv->keepalive     = false;
	srv->keepalive_max = 0;

	/* Out of the poller before the close: a closed descriptor's number may
	 * be reused by the next accepted connection. */
	if (srv->main_thread != NULL)
		vantorel_thread_remove_listeners(srv->main_thread);
	close_listeners(srv, true, true);
	return ret_ok;
}

void vantorel_server_handle_panic(vantorel_server_t *srv)
{
	/* At most once: a panic met while the action runs only aborts. */
	static bool panicking = false;
	fprintf(stderr, "Vantorel feels panic!\n");
	if (!panicking && srv != NULL && srv->panic_action.len > 0) {
		panicking = true;
		char command[4096];
		snprintf(command, sizeof(command), "%s %ld", srv->panic_action.buf, vantorel_process_id());
		int status = system(command);
		if (status < 0)
			VANTOREL_PRINT_AT("PANIC: re-panic: '%s', status %d\n", command, status);
	}
	abort();
}

ret_t vantorel_server_log_reopen(vantorel_server_t *srv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);
	return for_each_logger(srv, vantorel_logger_reopen, [](ret_t r) { return r != ret_ok; });
}

ret_t vantorel_server_set_backup_mode(vantorel_server_t *srv, vantorel_boolean_t active)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);
	return for_each_logger(srv, [active](vantorel_logger_t *logger) {
		return vantorel_logger_set_backup_mode(logger, active);
	}, [](ret_t r) { return r != ret_ok; });
}

ret_t vantorel_server_get_backup_mode(vantorel_server_t *srv, vantorel_boolean_t *active)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(active != NULL, ret_error);
	*active = false;
	for_each_logger(srv, [active](vantorel_logger_t *logger) {
		vantorel_logger_get_backup_mode(logger, active);
		return ret_ok;
	}, [active](ret_t) { return *active != 0; });
	return ret_ok;
}

ret_t vantorel_server_write_pidfile(vantorel_server_t *srv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);
	if (srv->pidfile.len == 0)
		return ret_not_found;

	/* Room for any process id, whatever its width. */
	char text[32];
	int len = snprintf(text, sizeof(text), "%ld\n", vantorel_process_id());

	cuint_t configured_len = srv->pidfile.len;
	ret_t ret = vantorel_buffer_add(&srv->pidfile, ".worker", sizeof(".worker") - 1);
	if (ret != ret_ok)
		return ret;

	if (vantorel_file_write_replace(srv->pidfile.buf, text, size_t(len)) != 0) {
		VANTOREL_PRINT_ERRNO_AT(errno, "Cannot write PID file '%s': '${errno}'\n", srv->pidfile.buf);
		ret = ret_error;
	}
	vantorel_buffer_drop_ending(&srv->pidfile, srv->pidfile.len - configured_len);
	return ret;
}

ret_t vantorel_server_get_conns_num(vantorel_server_t *srv, cuint_t *num)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL && num != NULL, ret_error);
	cuint_t n = 0;
	for_each_thread(srv, [&](vantorel_thread_t *thd) { n += thd->conns_num; });
	*num = n;
	return ret_ok;
}

ret_t vantorel_server_get_active_conns(vantorel_server_t *srv, cuint_t *num)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL && num != NULL, ret_error);
	cuint_t n = 0;
	for_each_thread(srv, [&](vantorel_thread_t *thd) { n += cuint_t(thd->active_list_num); });
	*num = n;
	return ret_ok;
}

ret_t vantorel_server_get_reusable_conns(vantorel_server_t *srv, cuint_t *num)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL && num != NULL, ret_error);
	cuint_t n = 0;
	for_each_thread(srv, [&](vantorel_thread_t *thd) { n += cuint_t(thd->reuse_list_num); });
	*num = n;
	return ret_ok;
}

ret_t vantorel_server_get_total_traffic(vantorel_server_t *srv, size_t *rx, size_t *tx)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL && rx != NULL && tx != NULL, ret_error);
	vantorel_list_t *i;
	vantorel_list_for_each(i, &srv->vservers) {
		*rx += size_t(vserver_of(i)->data.rx);
		*tx += size_t(vserver_of(i)->data.tx);
	}
	return ret_ok;
}

/* The main thread is searched too: it holds every connection here. */
ret_t vantorel_server_del_connection(vantorel_server_t *srv, const char *id_str)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL && id_str != NULL, ret_error);
	unsigned long id = strtoul(id_str, NULL, 10);

	ret_t ret = ret_not_found;
	for_each_thread(srv, [&](vantorel_thread_t *thd) {
		if (ret == ret_ok)
			return;
		/* A resting connection is told to end once it has its record. */
		vantorel_thread_wake_resting(thd, uint32_t(id));
		vantorel_list_t *i;
		vantorel_list_for_each(i, &thd->active_list) {
			auto *conn = VANTOREL_LIST_ENTRY(i, vantorel_connection_t, list_node);
			if (conn->id != id || conn->phase == phase_nothing || conn->phase == phase_lingering)
				continue;
			conn->phase = phase_shutdown;
			vantorel_thread_wake_connection(thd, conn);
			ret = ret_ok;
			return;
		}
	});
	return ret;
}

ret_t vantorel_server_unlock_threads(vantorel_server_t *srv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);
	vantorel_bogotime_update();
	vantorel_list_t *i;
	vantorel_list_for_each(i, &srv->thread_list) {
		ret_t ret = vantorel_thread_unlock(VANTOREL_LIST_ENTRY(i, vantorel_thread_t, base));
		if (ret < ret_ok)
			return ret;
	}
	return ret_ok;
}

void vantorel_server_set_min_latency(vantorel_server_t *srv, int msecs)
{
	if (srv != NULL)
		srv->fdwatch_msecs = msecs;
}

ret_t vantorel_server_daemonize(vantorel_server_t *srv)
{
	(void) srv;
	return ret_ok;
}

ret_t vantorel_server_take_listener(vantorel_server_t *to, vantorel_server_t *from)
{
	VANTOREL_RETURN_IF_FAIL(to != NULL && from != NULL, ret_error);
	if (to->port != from->port)
		return ret_not_found;

	/* Address by address: a reload that adds or drops one keeps the
	 * others' queued connections. */
	bool moved = false;
	for (cuint_t i = 0; i < listener_count(to); i++) {
		listener_ref taker = listener_at(to, i);
		if (socket_is_open(taker.plain))
			continue;
		for (cuint_t j = 0; j < listener_count(from); j++) {
			listener_ref giver = listener_at(from, j);
			if (!socket_is_open(giver.plain) || vantorel_buffer_cmp_buf(taker.address, giver.address) != 0)
				continue;
			*taker.plain = *giver.plain;
			vantorel_socket_init(giver.plain);
			if (socket_is_open(giver.tls) && !socket_is_open(taker.tls) && to->port_tls == from->port_tls) {
				*taker.tls = *giver.tls;
				vantorel_socket_init(giver.tls);
			}
			moved = true;
			break;
		}
	}
	if (!moved)
		return ret_not_found;

	/* `from` accepts on what it kept; a running `to` (the hand-over of a
	 * failed reload going back) accepts on what it got at once. */
	ret_t ret = poll_listeners(from);
	ret_t ret_to = poll_listeners(to);
	return ret_to != ret_ok ? ret_to : ret;
}

ret_t vantorel_server_open_listener(vantorel_server_t *srv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);
	ret_t ret = open_listeners(srv, false);
	/* The TLS ports too, where the server will answer on them: processes
	 * that share the plain sockets share these, instead of each binding
	 * the port for itself. */
	if (ret == ret_ok && vantorel_tls_available() && every_vserver_has_tls(srv))
		ret = open_listeners(srv, true);
	return ret;
}
