/* The supervising parent of worker processes: see supervisor.h.
 *
 * The parent's loop sleeps in poll(2) and wakes for a signal (the outside
 * requests, and SIGCHLD when a worker ends) or for a restart that falls
 * due.  Every worker tells the parent through a pipe that it serves; a
 * generation that does not get there in time (a log that cannot be
 * opened, an identity that cannot be taken) is stopped again, and at
 * start-up the whole program fails, at a reload the running generation
 * goes on.
 *
 * A worker that dies is replaced at once; one that dies soon after its
 * start again and again waits longer each time (up to five seconds), so
 * that a worker that cannot live does not keep the machine busy. */
#include "programs/vantorel/supervisor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/process.h"
#include "programs/vantorel/accept_share.h"
#include "server/server_start.h"

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds start_limit{10000};     /* a generation must serve within this */
constexpr milliseconds stop_limit{2500};       /* then the stragglers are killed */
constexpr milliseconds short_life{1000};       /* a worker dying younger failed to live */
constexpr milliseconds backoff_first{100};
constexpr milliseconds backoff_max{5000};

struct worker_t {
	pid_t             pid        = -1;
	int               generation = 0;
	int               slot       = 0;
	int               ready_fd   = -1;         /* the parent's end of the ready pipe while starting */
	bool              draining   = false;      /* replaced by a reload: finishing, not to be replaced */
	clock_type::time_point started;
};

struct slot_t {
	int                    failures   = 0;
	bool                   waiting    = false;   /* a restart is due at `restart_at` */
	clock_type::time_point restart_at;
};

/* In a worker: the write end of its ready pipe. */
int child_ready_fd = -1;

void tell_ready()
{
	if (child_ready_fd < 0)
		return;
	ssize_t written;
	do {
		written = write(child_ready_fd, "1", 1);
	} while (written < 0 && errno == EINTR);
	close(child_ready_fd);
	child_ready_fd = -1;
}

void on_child(int)
{
	/* Only there to end the parent's poll early. */
}

bool watch_children()
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sigemptyset(&sa.sa_mask);
	sa.sa_handler = on_child;
	sa.sa_flags   = SA_NOCLDSTOP;
	return sigaction(SIGCHLD, &sa, NULL) == 0;
}

void restore_children_default()
{
	signal(SIGCHLD, SIG_DFL);
}

int cores()
{
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	return n > 0 ? int(n) : 1;
}

struct supervisor {
	const char                *path = NULL;
	vantorel_server_t         *holder = NULL;        /* the configuration the workers are made from */
	vantorel_worker_body_t     body = NULL;
	int                        wanted = 0;
	int                        generation = 0;
	std::vector<worker_t>      workers;
	std::vector<slot_t>        slots;
	vantorel_accept_share     *share = NULL;         /* the serving generation's */
	/* Set in a worker as soon as it is forked: everything returns. */
	vantorel_server_t         *child_server = NULL;
	std::vector<vantorel_server_t *> child_discard;  /* other servers the worker got a copy of */

	static int count_for(vantorel_server_t *srv)
	{
		return srv->workers > 0 ? srv->workers : cores();
	}

	/* Forks one worker of `srv`; in the worker sets child_server. */
	bool spawn(vantorel_server_t *srv, int slot, int gen, vantorel_accept_share *table)
	{
		int fds[2];
		if (pipe2(fds, O_CLOEXEC) != 0) {
			perror("vantorel: cannot start a worker");
			return false;
		}
		vantorel_accept_share_reset(table, slot);
		pid_t parent = getpid();
		pid_t pid    = fork();
		if (pid < 0) {
			perror("vantorel: cannot start a worker");
			close(fds[0]);
			close(fds[1]);
			vantorel_accept_share_leave(table, slot);
			return false;
		}
		if (pid == 0) {
			/* A worker must not outlive a parent that was killed: nobody
			 * would stop it or free the port. */
			vantorel_process_end_with_parent();
			if (getppid() != parent)
				_exit(1);
			restore_children_default();
			close(fds[0]);
			for (worker_t &w : workers) {
				if (w.ready_fd >= 0)
					close(w.ready_fd);
			}
			vantorel_process_take_requests();   /* the parent's, not ours */
			child_ready_fd = fds[1];
			child_server   = srv;
			vantorel_accept_share_join(table, slot);
			return true;
		}
		close(fds[1]);
		worker_t w;
		w.pid        = pid;
		w.generation = gen;
		w.slot       = slot;
		w.ready_fd   = fds[0];
		w.started    = clock_type::now();
		workers.push_back(w);
		return true;
	}

	/* Starts a whole generation and waits until each worker serves (or
	 * one cannot).  false: the ones started are stopped again. */
	bool start_generation(vantorel_server_t *srv, int count, int gen, vantorel_accept_share *table)
	{
		for (int slot = 0; slot < count; slot++) {
			if (!spawn(srv, slot, gen, table)) {
				stop_generation(gen);
				return false;
			}
			if (child_server != NULL)
				return true;
		}
		if (wait_ready(gen))
			return true;
		stop_generation(gen);
		return false;
	}

	/* Reads the ready byte of every starting worker of `gen`. */
	bool wait_ready(int gen)
	{
		auto deadline = clock_type::now() + start_limit;
		for (;;) {
			std::vector<pollfd> fds;
			for (worker_t &w : workers) {
				if (w.generation == gen && w.ready_fd >= 0)
					fds.push_back({w.ready_fd, POLLIN, 0});
			}
			if (fds.empty())
				return true;
			auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
			if (left <= 0) {
				fprintf(stderr, "vantorel: a worker did not start within %lld ms\n",
				        (long long) start_limit.count());
				return false;
			}
			int n = poll(fds.data(), nfds_t(fds.size()), int(left));
			if (n < 0 && errno != EINTR)
				return false;
			for (const pollfd &p : fds) {
				if (p.revents == 0)
					continue;
				char byte = 0;
				ssize_t got = read(p.fd, &byte, 1);
				if (got < 0 && errno == EINTR)
					continue;
				for (worker_t &w : workers) {
					if (w.ready_fd == p.fd) {
						close(w.ready_fd);
						w.ready_fd = -1;
					}
				}
				if (got != 1)
					return false;   /* it ended before it served */
			}
		}
	}

	void signal_generation(int gen, int sig)
	{
		for (worker_t &w : workers) {
			if (gen < 0 || w.generation == gen)
				kill(w.pid, sig);
		}
	}

	void forget(worker_t &w)
	{
		if (w.ready_fd >= 0)
			close(w.ready_fd);
		w.ready_fd = -1;
		w.pid      = -1;
	}

	void drop_forgotten()
	{
		workers.erase(std::remove_if(workers.begin(), workers.end(), [](const worker_t &w) { return w.pid < 0; }),
		              workers.end());
	}

	/* Stops every worker of `gen` (all when negative) and waits for them,
	 * killing those that take too long. */
	void stop_generation(int gen)
	{
		signal_generation(gen, SIGTERM);
		auto deadline = clock_type::now() + stop_limit;
		bool killed   = false;
		for (;;) {
			bool left = false;
			for (worker_t &w : workers) {
				if (gen >= 0 && w.generation != gen)
					continue;
				int status = 0;
				pid_t r = waitpid(w.pid, &status, WNOHANG);
				if (r == w.pid || (r < 0 && errno == ECHILD))
					forget(w);
				else
					left = true;
			}
			drop_forgotten();
			if (!left)
				return;
			auto wait = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now()).count();
			if (wait <= 0 && !killed) {
				signal_generation(gen, SIGKILL);
				killed = true;
				continue;
			}
			poll(NULL, 0, int(std::clamp<long long>(wait, 1, 50)));
		}
	}

	static void describe_end(const worker_t &w, int status, long long delay)
	{
		if (WIFSIGNALED(status))
			fprintf(stderr, "vantorel: worker %ld ended by signal %d; ", long(w.pid), WTERMSIG(status));
		else
			fprintf(stderr, "vantorel: worker %ld ended with status %d; ", long(w.pid), WEXITSTATUS(status));
		fprintf(stderr, "a new one starts in %lld ms\n", delay);
	}

	/* Collects the workers that ended; those of the serving generation
	 * are replaced. */
	void reap()
	{
		for (;;) {
			int   status = 0;
			pid_t pid    = waitpid(-1, &status, WNOHANG);
			if (pid <= 0)
				break;
			for (worker_t &w : workers) {
				if (w.pid != pid)
					continue;
				if (!w.draining && w.generation == generation && w.slot < int(slots.size())) {
					vantorel_accept_share_leave(share, w.slot);
					slot_t &slot = slots[size_t(w.slot)];
					bool young   = clock_type::now() - w.started < short_life;
					slot.failures = young ? std::min(slot.failures + 1, 16) : 0;
					milliseconds delay{0};
					if (slot.failures > 0)
						delay = std::min(backoff_max, backoff_first * (1 << std::min(slot.failures - 1, 8)));
					slot.waiting    = true;
					slot.restart_at = clock_type::now() + delay;
					describe_end(w, status, delay.count());
				}
				forget(w);
			}
		}
		drop_forgotten();
	}

	void restart_due()
	{
		for (size_t i = 0; i < slots.size(); i++) {
			slot_t &slot = slots[i];
			if (!slot.waiting || clock_type::now() < slot.restart_at)
				continue;
			slot.waiting = false;
			if (!spawn(holder, int(i), generation, share)) {
				slot.waiting    = true;
				slot.restart_at = clock_type::now() + backoff_max;
				continue;
			}
			if (child_server != NULL)
				return;
			/* Its readiness is not waited for: the others serve meanwhile,
			 * and a worker that cannot start ends and comes back here. */
			worker_t &w = workers.back();
			close(w.ready_fd);
			w.ready_fd = -1;
		}
	}

	int next_wait_ms()
	{
		long long wait = 1000;
		for (const slot_t &slot : slots) {
			if (slot.waiting)
				wait = std::min<long long>(
					wait, std::chrono::duration_cast<milliseconds>(slot.restart_at - clock_type::now()).count());
		}
		return int(std::max<long long>(wait, 0));
	}

	/* A new generation from the re-read configuration; the old one
	 * finishes what it holds.  On any failure the old one goes on. */
	void reload()
	{
		vantorel_server_t *fresh = NULL;
		if (vantorel_server_new(&fresh) != ret_ok || vantorel_server_read_config_file(fresh, path) != ret_ok) {
			if (fresh != NULL)
				vantorel_server_free(fresh);
			fprintf(stderr, "vantorel: cannot read the configuration '%s'\n", path);
			fprintf(stderr, "vantorel: reload failed, the running server goes on\n");
			return;
		}
		/* What was not handed over (an address or a TLS port the running
		 * server does not have) is opened here, to be shared too. */
		bool moved = vantorel_server_take_listener(fresh, holder) == ret_ok;
		if (vantorel_server_open_listener(fresh) != ret_ok) {
			if (moved)
				vantorel_server_take_listener(holder, fresh);
			vantorel_server_free(fresh);
			fprintf(stderr, "vantorel: reload failed, the running server goes on\n");
			return;
		}

		int gen = generation + 1;
		child_discard.push_back(holder);
		vantorel_accept_share *table = vantorel_accept_share_new(count_for(fresh));
		bool started = start_generation(fresh, count_for(fresh), gen, table);
		if (child_server != NULL)
			return;
		child_discard.pop_back();
		if (!started) {
			vantorel_accept_share_free(table);
			if (moved)
				vantorel_server_take_listener(holder, fresh);
			vantorel_server_free(fresh);
			fprintf(stderr, "vantorel: reload failed, the running server goes on\n");
			return;
		}

		/* The old generation stops accepting, answers what it holds with
		 * keep-alive off, and ends when its last connection is gone. */
		signal_generation(generation, SIGHUP);
		for (worker_t &w : workers) {
			if (w.generation == generation)
				w.draining = true;
		}
		vantorel_server_free(holder);
		vantorel_accept_share_free(share);   /* the old workers keep their mapping */
		share      = table;
		holder     = fresh;
		generation = gen;
		wanted     = count_for(fresh);
		slots.assign(size_t(wanted), slot_t());
		if (vantorel_server_write_pidfile(holder) == ret_error)
			fprintf(stderr, "vantorel: the process-id file could not be written\n");
	}

	/* In a freshly forked worker: let go of what belongs to the parent. */
	int run_child()
	{
		for (vantorel_server_t *other : child_discard) {
			if (other != child_server)
				vantorel_server_free(other);
		}
		child_discard.clear();
		for (worker_t &w : workers) {
			if (w.ready_fd >= 0)
				close(w.ready_fd);
		}
		workers.clear();
		holder = NULL;   /* the server this worker serves, or among the discarded */
		return body(child_server, tell_ready);
	}

	int run()
	{
		if (vantorel_server_open_listener(holder) != ret_ok) {
			vantorel_server_free(holder);
			return 1;
		}
		if (!watch_children()) {
			perror("vantorel: cannot watch the workers");
			vantorel_server_free(holder);
			return 1;
		}
		generation = 1;
		wanted     = count_for(holder);
		slots.assign(size_t(wanted), slot_t());
		share      = vantorel_accept_share_new(wanted);
		bool started = start_generation(holder, wanted, generation, share);
		if (child_server != NULL)
			return run_child();
		if (!started) {
			fprintf(stderr, "vantorel: the server could not start\n");
			vantorel_server_free(holder);
			return 1;
		}
		if (vantorel_server_write_pidfile(holder) == ret_error) {
			stop_generation(-1);
			vantorel_server_free(holder);
			return 1;
		}

		for (;;) {
			poll(NULL, 0, next_wait_ms());
			reap();
			int requests = vantorel_process_take_requests();
			if (requests & VANTOREL_PROCESS_STOP)
				break;
			if (requests & VANTOREL_PROCESS_REOPEN)
				signal_generation(-1, SIGUSR1);
			if (requests & VANTOREL_PROCESS_RELOAD) {
				reload();
				if (child_server != NULL)
					return run_child();
			}
			restart_due();
			if (child_server != NULL)
				return run_child();
		}

		stop_generation(-1);
		vantorel_server_free(holder);
		vantorel_accept_share_free(share);
		return 0;
	}
};

} // namespace

bool vantorel_supervisor_available()
{
	return true;
}

void vantorel_supervisor_worker_stepped(vantorel_server_t *srv)
{
	vantorel_accept_share_step(srv);
}

int vantorel_supervise(const char *path, vantorel_server_t *srv, vantorel_worker_body_t body)
{
	supervisor s;
	s.path   = path;
	s.holder = srv;
	s.body   = body;
	return s.run();
}
