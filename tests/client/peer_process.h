/* Real processes for the client tests (Linux only): the Python peers of
 * tests/client/peers, which print the port they were given and serve
 * until terminated, and the vantorel-fetch tool, run with a time bound.
 * Only the processes started here are ever signalled, by their pid. */
#ifndef VANTOREL_TESTS_CLIENT_PEER_PROCESS_H
#define VANTOREL_TESTS_CLIENT_PEER_PROCESS_H

#ifndef _WIN32

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/base/process_helper.h"

namespace vantorel_test {

inline std::vector<char *> exec_args(const std::vector<std::string> &argv)
{
	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);
	return args;
}

/* One of the Python peers: `mode` and its arguments, see http_peer.py. */
class PythonPeer {
public:
	explicit PythonPeer(const std::vector<std::string> &args)
	{
		std::vector<std::string> argv = {python_program(),
		                                 VANTOREL_TEST_SOURCE_DIR "/tests/client/peers/http_peer.py"};
		argv.insert(argv.end(), args.begin(), args.end());

		int out[2];
		if (pipe(out) != 0)
			return;
		std::vector<char *> a = exec_args(argv);
		pid_ = fork();
		if (pid_ == 0) {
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
			if (poll(&p, 1, 200) <= 0)
				continue;
			char c[64];
			ssize_t n = read(out[0], c, sizeof(c));
			if (n <= 0)
				break;
			line.append(c, size_t(n));
		}
		close(out[0]);
		port_ = unsigned(atoi(line.c_str()));
		EXPECT_GT(port_, 0u) << "peer did not start: " << line;
	}

	~PythonPeer()
	{
		if (pid_ > 0) {
			kill(pid_, SIGTERM);
			int status;
			while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
			}
		}
	}

	PythonPeer(const PythonPeer &) = delete;
	PythonPeer &operator=(const PythonPeer &) = delete;

	unsigned port() const { return port_; }
	std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
	pid_t    pid_ = -1;
	unsigned port_ = 0;
};

struct tool_result {
	int         exit_code = -1;   /* -1: killed or did not exit normally */
	bool        timed_out = false;
	std::string out;
	std::string err;
};

/* Runs a program with the given arguments and standard error on a pipe,
 * or on `err_fd` when one is given (a terminal, for instance); kills it
 * by pid after `limit` seconds. */
inline tool_result run_tool(const std::vector<std::string> &argv, int limit = 30, int err_fd = -1)
{
	tool_result r;
	int out[2], err[2];
	if (pipe(out) != 0 || pipe(err) != 0)
		return r;
	std::vector<char *> a = exec_args(argv);
	pid_t pid = fork();
	if (pid == 0) {
		int null_in = open("/dev/null", O_RDONLY);
		dup2(null_in, 0);
		dup2(out[1], 1);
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
			if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
				continue;
			char chunk[65536];
			ssize_t n = read(fds[i].fd, chunk, sizeof(chunk));
			if (n > 0) {
				dest[i]->append(chunk, size_t(n));
			} else if (n == 0 || errno != EINTR) {
				close(fds[i].fd);
				fds[i].fd = -1;
				open_fds--;
			}
		}
	}
	for (auto &f : fds)
		if (f.fd >= 0)
			close(f.fd);

	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	if (!r.timed_out && WIFEXITED(status))
		r.exit_code = WEXITSTATUS(status);
	return r;
}

inline std::string fetch_program()
{
	return VANTOREL_TEST_BINARY_DIR "/bin/vantorel-fetch";
}

} // namespace vantorel_test

#endif /* !_WIN32 */

#endif
