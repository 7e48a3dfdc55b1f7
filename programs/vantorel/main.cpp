/* vantorel: the web server executable.
 *
 * It builds a server object from a configuration file, starts it and
 * steps it until it is asked to stop.  Requests from outside arrive
 * through the base library's process layer (signals on POSIX, the console
 * on Windows; the service program's stop event is looked at by the
 * server's own step):
 *
 *   stop    the logs are flushed and the server freed;
 *   reload  a second server is built from the same file; if its
 *           configuration or start-up fails the running one goes on and
 *           the messages stay on standard error; otherwise the listening
 *           socket passes to the new server (no connection is refused in
 *           between) and the old one finishes the connections it holds;
 *   reopen  every logger reopens its files (after they were rotated).
 *
 * With "server!workers" other than 1 (POSIX) the process supervises
 * worker processes instead of serving itself (supervisor.h); each worker
 * runs one server object and treats a reload request as the end of its
 * generation: it stops accepting, finishes its connections and exits.
 *
 * Options: -C FILE (the configuration; the installed default without
 * it), -t (check the configuration and exit), -v (version), -h (usage). */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/config_reader.h"
#include "base/init.h"
#include "base/process.h"
#include "base/version.h"
#include "server/config_check.h"
#include "programs/vantorel/supervisor.h"
#include "server/server.h"
#include "server/server_start.h"

#ifndef VANTOREL_DEFAULT_CONFIG
# define VANTOREL_DEFAULT_CONFIG "/etc/vantorel/vantorel.conf"
#endif

namespace {

/* While an old server finishes its connections, both servers share the
 * loop: neither may hold it in a long poller wait. */
constexpr int draining_latency_msecs = 10;

/* Digest nonces in use at one time, over all processes. */
constexpr cuint_t nonces_shared = 16384;

enum exit_status : int {
	exit_ok     = 0,
	exit_failed = 1,   /* configuration or start-up failed */
	exit_usage  = 2
};

void usage(FILE *out)
{
	fprintf(out,
	        "Usage: vantorel [-C FILE] [-t] [-v] [-h]\n"
	        "  -C FILE  read the configuration from FILE (default: %s)\n"
	        "  -t       check the configuration and exit (0 when it is valid)\n"
	        "  -v       print the version and exit\n"
	        "  -h       print this help and exit\n"
	        "%s",
	        VANTOREL_DEFAULT_CONFIG, vantorel_process_requests_help());
}

struct options {
	const char *config   = VANTOREL_DEFAULT_CONFIG;
	bool        config_given = false;
	bool        check    = false;
	bool        version  = false;
	bool        help     = false;
};

bool parse_options(int argc, char **argv, options *opts)
{
	for (int i = 1; i < argc; i++) {
		const char *arg = argv[i];
		if (strcmp(arg, "-C") == 0) {
			if (i + 1 >= argc) {
				fprintf(stderr, "vantorel: -C needs a configuration file\n");
				return false;
			}
			opts->config = argv[++i];
			opts->config_given = true;
		} else if (strncmp(arg, "-C", 2) == 0) {
			opts->config = arg + 2;
			opts->config_given = true;
		} else if (strcmp(arg, "-t") == 0) {
			opts->check = true;
		} else if (strcmp(arg, "-v") == 0) {
			opts->version = true;
		} else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
			opts->help = true;
		} else {
			fprintf(stderr, "vantorel: unknown option '%s'\n", arg);
			return false;
		}
	}
	return true;
}

/* The directories and files the configuration names, looked at on this
 * machine: the server library checks only what the text itself says. */
bool paths_exist(const char *path)
{
	vantorel_config_node_t tree;
	vantorel_config_node_init(&tree);
	vantorel_buffer_t name = VANTOREL_BUF_INIT;
	vantorel_buffer_fake(&name, path, cuint_t(strlen(path)));
	bool ok = vantorel_config_reader_parse(&tree, &name) == ret_ok &&
	          vantorel_config_check(&tree, path, vantorel_config_check_paths) == ret_ok;
	vantorel_config_node_mrproper(&tree);
	return ok;
}

/* A server configured from `path`, or null with the messages printed. */
vantorel_server_t *configured_server(const char *path)
{
	vantorel_server_t *srv = NULL;
	if (vantorel_server_new(&srv) != ret_ok) {
		fprintf(stderr, "vantorel: cannot create the server\n");
		return NULL;
	}
	if (vantorel_server_read_config_file(srv, path) != ret_ok || !paths_exist(path)) {
		fprintf(stderr, "vantorel: cannot read the configuration '%s'\n", path);
		vantorel_server_free(srv);
		return NULL;
	}
	return srv;
}

/* Initialises a configured server and writes its process-id file; frees
 * it and answers null on failure. */
vantorel_server_t *started(vantorel_server_t *srv)
{
	if (vantorel_server_initialize(srv) != ret_ok) {
		fprintf(stderr, "vantorel: the server could not start\n");
		vantorel_server_free(srv);
		return NULL;
	}
	ret_t ret = vantorel_server_write_pidfile(srv);
	if (ret != ret_ok && ret != ret_not_found) {
		vantorel_server_free(srv);
		return NULL;
	}
	return srv;
}

/* A clean stop takes the process-id file away, but only one that still
 * names this process: another server may have been started on the same
 * file since. */
void remove_pidfile(const vantorel_server_t *srv)
{
	if (srv->pidfile.len == 0)
		return;
	std::string file = std::string(srv->pidfile.buf, srv->pidfile.len) + ".worker";
	vantorel_buffer_t content = VANTOREL_BUF_INIT;
	if (vantorel_buffer_read_file(&content, file.c_str()) == ret_ok &&
	    std::string(content.buf != NULL ? content.buf : "", content.len) ==
	        std::to_string(vantorel_process_id()) + "\n") {
		std::error_code error;
		std::filesystem::remove(file, error);
	}
	vantorel_buffer_mrproper(&content);
}

int check_configuration(const char *path)
{
	vantorel_server_t *srv = configured_server(path);
	if (srv == NULL)
		return exit_failed;
	vantorel_server_free(srv);
	printf("vantorel: the configuration '%s' is valid\n", path);
	return exit_ok;
}

/* The identity a running server already gave up to needs no change in
 * its successor: the process could not make it any more. */
void keep_identity(vantorel_server_t *fresh, const vantorel_server_t *running)
{
	if (fresh->user_set == running->user_set && fresh->group_set == running->group_set &&
	    fresh->user == running->user && fresh->group == running->group) {
		fresh->user_set  = false;
		fresh->group_set = false;
	}
}

struct runner {
	const char                       *path = NULL;
	vantorel_server_t                *current = NULL;
	std::vector<vantorel_server_t *>  draining;   /* servers a reload replaced, finishing their connections */
	int                               latency = 0; /* the current server's own poller wait */

	/* The running server goes on whatever happens to the new one. */
	void reload()
	{
		vantorel_server_t *fresh = configured_server(path);
		if (fresh == NULL) {
			fprintf(stderr, "vantorel: reload failed, the running server goes on\n");
			return;
		}
		keep_identity(fresh, current);

		bool handed_over = vantorel_server_take_listener(fresh, current) == ret_ok;
		if (vantorel_server_initialize(fresh) != ret_ok) {
			if (handed_over)
				vantorel_server_take_listener(current, fresh);
			vantorel_server_free(fresh);
			fprintf(stderr, "vantorel: reload failed, the running server goes on\n");
			return;
		}
		vantorel_server_write_pidfile(fresh);

		vantorel_server_handle_HUP(current);
		vantorel_server_set_min_latency(current, draining_latency_msecs);
		draining.push_back(current);
		current = fresh;
		latency = fresh->fdwatch_msecs;
		vantorel_server_set_min_latency(current, draining_latency_msecs);
	}

	void step_draining()
	{
		for (size_t i = 0; i < draining.size();) {
			if (vantorel_server_step(draining[i]) != ret_eof) {
				i++;
				continue;
			}
			vantorel_server_free(draining[i]);
			draining.erase(draining.begin() + long(i));
		}
		if (draining.empty())
			vantorel_server_set_min_latency(current, latency);
	}

	/* Takes the configured server `srv`. */
	int run(vantorel_server_t *srv)
	{
		current = started(srv);
		if (current == NULL)
			return exit_failed;
		latency = current->fdwatch_msecs;

		for (;;) {
			ret_t ret = vantorel_server_step(current);
			step_draining();

			int requests = vantorel_process_take_requests();
			if ((requests & VANTOREL_PROCESS_STOP) || ret != ret_eagain)
				break;
			if (requests & VANTOREL_PROCESS_REOPEN) {
				if (vantorel_server_log_reopen(current) != ret_ok)
					fprintf(stderr, "vantorel: a log could not be reopened\n");
			}
			if (requests & VANTOREL_PROCESS_RELOAD)
				reload();
		}

		/* The stop flushes every log before the release. */
		for (vantorel_server_t *old : draining) {
			vantorel_server_stop(old);
			vantorel_server_free(old);
		}
		vantorel_server_stop(current);
		remove_pidfile(current);
		vantorel_server_free(current);
		return exit_ok;
	}
};

/* One worker process of a supervised server. */
int serve_as_worker(vantorel_server_t *srv, void (*ready)(void))
{
	srv->listener_shared = true;
	if (vantorel_server_initialize(srv) != ret_ok) {
		fprintf(stderr, "vantorel: the server could not start\n");
		vantorel_server_free(srv);
		return exit_failed;
	}
	ready();

	bool draining = false;
	for (;;) {
		ret_t ret = vantorel_server_step(srv);
		vantorel_supervisor_worker_stepped(srv);
		int requests = vantorel_process_take_requests();
		if ((requests & VANTOREL_PROCESS_STOP) || ret != ret_eagain)
			break;
		if (requests & VANTOREL_PROCESS_REOPEN) {
			if (vantorel_server_log_reopen(srv) != ret_ok)
				fprintf(stderr, "vantorel: a log could not be reopened\n");
		}
		if ((requests & VANTOREL_PROCESS_RELOAD) && !draining) {
			/* A newer generation accepts on the same socket already. */
			vantorel_server_handle_HUP(srv);
			draining = true;
		}
	}
	vantorel_server_stop(srv);
	vantorel_server_free(srv);
	return exit_ok;
}

int serve(const char *path)
{
	/* Nonces are kept where every server of this program finds them: the
	 * workers, and the server a reload builds. */
	vantorel_nonce_table_share(nonces_shared);

	vantorel_server_t *srv = configured_server(path);
	if (srv == NULL)
		return exit_failed;
	if (srv->workers != 1 && vantorel_supervisor_available())
		return vantorel_supervise(path, srv, serve_as_worker);
	runner r;
	r.path = path;
	return r.run(srv);
}

} // namespace

int main(int argc, char **argv)
{
	options opts;
	if (!parse_options(argc, argv, &opts)) {
		usage(stderr);
		return exit_usage;
	}
	if (opts.help) {
		usage(stdout);
		return exit_ok;
	}
	if (opts.version) {
		printf("Vantorel Web Server %s\n", vantorel_version);
		return exit_ok;
	}

	/* The installed default configuration may name its paths relative to
	 * the program's folder (Windows: a double click, or the service). */
	if (!opts.config_given && vantorel_process_enter_program_folder() != 0)
		fprintf(stderr, "vantorel: cannot enter the program's folder\n");

	vantorel_init();
	int status;
	if (opts.check) {
		status = check_configuration(opts.config);
	} else if (vantorel_process_handle_requests() != ret_ok) {
		fprintf(stderr, "vantorel: cannot install the signal handlers\n");
		status = exit_failed;
	} else {
		/* Start-up leaves the working directory; a reload must still find
		 * the file. */
		std::error_code error;
		std::string path = std::filesystem::absolute(opts.config, error).string();
		if (error)
			path = opts.config;
		status = serve(path.c_str());
	}
	vantorel_mrproper();
	return status;
}
