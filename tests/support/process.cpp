/*
 * Starts child processes with fork and exec, collects their output through pipes and turns the
 * wait status into an exit code. The parent closes its copies of the write ends, because a pipe
 * reports its end only when no writer is left. Both runners poll against a steady-clock deadline,
 * kill the child when it passes, and reap it afterwards. PythonPeer reads just the port line and
 * leaves its child running until the destructor. A child whose exec fails leaves through
 * _exit(127), so it never continues as a second copy of the test.
 */
#include "tests/support/process.h"

#ifndef _WIN32

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantorel_test {

namespace {

// The pointers refer into the strings of `argv`, which must outlive the result. Callers build the
// array before fork, so the child does not have to allocate; exec needs the closing null.
std::vector<char *> exec_args(const std::vector<std::string> &argv)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	return args;
}

/* Waits for `pid`, through interruptions; answers the status. */
int reap(pid_t pid, pid_t *waited = nullptr)
{
	int status = 0;
	pid_t w;
	do {
		w = waitpid(pid, &status, 0);
	} while (w < 0 && errno == EINTR);
	if (waited != nullptr)
		*waited = w;
	return status;
}

} // namespace

process_result run_process(const std::vector<std::string> &argv, const std::string &input, int limit)
{
	process_result result;

	FILE *in = tmpfile();
	if (in == nullptr) {
		ADD_FAILURE() << "tmpfile: " << strerror(errno);
		return result;
	}
	if (!input.empty() && fwrite(input.data(), 1, input.size(), in) != input.size()) {
		ADD_FAILURE() << "cannot write the input of " << argv[0];
		fclose(in);
		return result;
	}
	// The child shares the file offset with this descriptor, so the data must be flushed and the
	// offset back at 0 before fork, or the child would start reading at the end.
	fflush(in);
	rewind(in);

	int out_pipe[2];
	if (pipe(out_pipe) != 0) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		fclose(in);
		return result;
	}

	std::vector<char *> args = exec_args(argv);
	pid_t pid = fork();
	if (pid == 0) {
		dup2(fileno(in), 0);
		dup2(out_pipe[1], 1);
		close(out_pipe[0]);
		close(out_pipe[1]);
		execvp(args[0], args.data());
		_exit(127);
	}
	fclose(in);
	close(out_pipe[1]);
	if (pid < 0) {
		close(out_pipe[0]);
		return result;
	}

	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
	char chunk[4096];
	for (;;) {
		// Worked out afresh in each round, so output that trickles in or an interrupted poll does
		// not extend the limit.
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
		if (left <= 0) {
			result.timed_out = true;
			kill(pid, SIGKILL);
			ADD_FAILURE() << argv[0] << " did not end within " << limit << " s: killed";
			break;
		}
		pollfd p{out_pipe[0], POLLIN, 0};
		int ready = poll(&p, 1, int(left));
		if (ready < 0 && errno != EINTR)
			break;
		// Nothing ready or an interruption: back to the deadline check.
		if (ready <= 0)
			continue;
		ssize_t n = read(out_pipe[0], chunk, sizeof(chunk));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		result.out.append(chunk, (size_t)n);
	}
	close(out_pipe[0]);

	pid_t waited;
	int status = reap(pid, &waited);
	// A failed waitpid leaves the status at 0, which would read as exit code 0; comparing the pid
	// keeps -1 in that case.
	if (!result.timed_out && waited == pid && WIFEXITED(status))
		result.exit_code = WEXITSTATUS(status);
	return result;
}

std::string python_program()
{
	return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

tool_result run_tool(const std::vector<std::string> &argv, int limit, int err_fd)
{
	tool_result r;
	int out[2], err[2];
	if (pipe(out) != 0 || pipe(err) != 0) {
		ADD_FAILURE() << argv[0] << " not started: pipe: " << strerror(errno);
		return r;
	}
	std::vector<char *> a = exec_args(argv);
	pid_t pid = fork();
	if (pid == 0) {
		int null_in = open("/dev/null", O_RDONLY);
		dup2(null_in, 0);
		dup2(out[1], 1);
		// With `err_fd` in use nobody writes to the err pipe, so it ends early and r.err stays
		// empty.
		dup2(err_fd >= 0 ? err_fd : err[1], 2);
		close(out[0]);
		close(out[1]);
		close(err[0]);
		close(err[1]);
		execv(a[0], a.data());
		_exit(127);
	}
	close(out[1]);
	close(err[1]);

	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
	// Both pipes are watched together: draining one after the other could leave the child blocked
	// on a full second pipe.
	pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
	std::string *dest[2] = {&r.out, &r.err};
	int open_fds = 2;
	while (open_fds > 0) {
		auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
		if (left <= 0) {
			r.timed_out = true;
			kill(pid, SIGKILL);
			break;
		}
		if (poll(fds, 2, int(left)) <= 0)
			continue;
		for (int i = 0; i < 2; i++) {
			// An ended pipe may show POLLHUP without POLLIN; the read then returns 0 and the entry
			// is closed.
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char chunk[65536];
			ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
			if (n > 0) {
				dest[i]->append(chunk, size_t(n));
			} else if (n == 0 || errno != EINTR) {
				close(fds[i].fd);
				// poll skips negative descriptors, and the cleanup after the loop does not close
				// this one again.
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	for (auto &f : fds)
		if (f.fd >= 0)
			close(f.fd);

	int status = reap(pid);
	// A child that exits with 3 gives 3; one ended by a signal keeps -1.
	if (!r.timed_out && WIFEXITED(status))
		r.exit_code = WEXITSTATUS(status);
	return r;
}

std::string fetch_program()
{
	return VANTOREL_TEST_BINARY_DIR "/bin/vantorel-fetch";
}

std::string null_device()
{
	return "/dev/null";
}

bool bulk_transfers_are_slow()
{
	return false;
}

bool heavy_cases_wanted()
{
	const char *wanted = getenv("VANTOREL_HEAVY_TESTS");
	// Only the exact text "1" counts; "yes" or "01" leaves the cases off.
	return wanted != nullptr && strcmp(wanted, "1") == 0;
}

PythonPeer::PythonPeer(const std::vector<std::string> &args)
	: PythonPeer("tests/client/peers/http_peer.py", args)
{
}

PythonPeer::PythonPeer(const std::string &script, const std::vector<std::string> &args)
{
	std::vector<std::string> argv = {python_program(), VANTOREL_TEST_SOURCE_DIR "/" + script};
	argv.insert(argv.end(), args.begin(), args.end());

	int out[2];
	if (pipe(out) != 0) {
		ADD_FAILURE() << "peer " << args[0] << " not started: pipe: " << strerror(errno);
		return;
	}
	std::vector<char *> a = exec_args(argv);
	pid_ = fork();
	if (pid_ < 0) {
		ADD_FAILURE() << "peer " << args[0] << " not started: fork: " << strerror(errno);
		close(out[0]);
		close(out[1]);
		return;
	}
	if (pid_ == 0) {
		// Only standard output is redirected, so the peer's error messages still appear with those
		// of the test.
		dup2(out[1], 1);
		close(out[0]);
		close(out[1]);
		execvp(a[0], a.data());
		_exit(127);
	}
	close(out[1]);

	/* The first line is the port; wait for it at most 10 seconds. */
	std::string line;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
		pollfd p{out[0], POLLIN, 0};
		// Short waits of 200 ms bring the loop back to its deadline while the peer is silent.
		if (poll(&p, 1, 200) <= 0)
			continue;
		char c[64];
		ssize_t n = read(out[0], c, sizeof(c));
		if (n <= 0)
			break;
		line.append(c, size_t(n));
	}
	close(out[0]);
	// atoi stops at the line end, so "40123\n" gives 40123; an empty line gives 0 and fails the
	// check.
	port_ = unsigned(atoi(line.c_str()));
	EXPECT_GT(port_, 0u) << "peer did not start: " << line;
}

PythonPeer::~PythonPeer()
{
	// After a failed pipe or fork pid_ is still -1, which kill would take as every process it may
	// signal.
	if (pid_ > 0) {
		kill(pid_, SIGTERM);
		reap(pid_);
	}
}

} // namespace vantorel_test

#endif /* !_WIN32 */
