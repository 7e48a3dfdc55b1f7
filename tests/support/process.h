/* Real child processes for the tests: a program run to its end with its
 * output captured, with or without a time bound, and the Python peers of
 * tests/client/peers, which print the port they were given and serve until
 * terminated.  Arguments go straight to exec, without a shell, so
 * passwords, salts and paths with any characters reach the program
 * unchanged.  Only the processes started here are ever signalled, by
 * their pid.
 *
 * On Windows (under Wine) run_tool starts Windows programs, and the Python
 * peers, which are programs of the host, are started on the test's behalf
 * by tests/client/peers/peer_launcher.py, which CTest runs the Windows
 * client tests under. */
#ifndef VANTOREL_TESTS_SUPPORT_PROCESS_H
#define VANTOREL_TESTS_SUPPORT_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>
#ifndef _WIN32
# include <sys/types.h>
#endif

namespace vantorel_test {

#ifndef _WIN32
struct process_result {
	int         exit_code = -1;  /* -1 when the program did not exit normally */
	bool        timed_out = false;
	std::string out;             /* everything it wrote to standard output */
};

/* Runs argv[0] (searched in PATH) with `input` as its standard input and
 * waits for it, at most `limit` seconds: then it is killed by its pid, the
 * failure is reported and `timed_out` is set.  The input comes from an
 * unlinked temporary file, so a program that writes before reading
 * everything cannot deadlock us. */
process_result run_process(const std::vector<std::string> &argv, const std::string &input = "", int limit = 60);

/* The system's Python when there is one, else whatever python3 PATH gives. */
std::string python_program();
#endif /* !_WIN32 */

struct tool_result {
	int         exit_code = -1;   /* -1: killed or did not exit normally */
	bool        timed_out = false;
	std::string out;
	std::string err;
};

/* Runs a program (argv[0] is a path, not searched in PATH) with standard
 * input from /dev/null and standard error on a pipe, or on `err_fd` when
 * one is given (a terminal, for instance; POSIX only); kills it by pid
 * after `limit` seconds. */
tool_result run_tool(const std::vector<std::string> &argv, int limit = 30, int err_fd = -1);

/* The vantorel-fetch tool of this build. */
std::string fetch_program();

/* Where a program's output goes to be thrown away. */
std::string null_device();

/* Whether moving gigabytes through a program of this build takes minutes
 * rather than seconds (Windows programs under Wine read the loopback about
 * a hundred times slower than native ones). */
bool bulk_transfers_are_slow();

/* Whether the opt-in heavy cases run: VANTOREL_HEAVY_TESTS=1 in the
 * environment. */
bool heavy_cases_wanted();

/* One of the Python peers: `mode` and its arguments, see http_peer.py.
 * The constructor waits (at most 10 s) for the port line and checks that
 * one came; the destructor ends the peer. */
class PythonPeer {
public:
	explicit PythonPeer(const std::vector<std::string> &args);
	/* Another peer script of the same kind, named from the source root. */
	PythonPeer(const std::string &script, const std::vector<std::string> &args);
	~PythonPeer();
	PythonPeer(const PythonPeer &) = delete;
	PythonPeer &operator=(const PythonPeer &) = delete;

	unsigned port() const { return port_; }
	std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
#ifdef _WIN32
	uintptr_t control_ = ~uintptr_t(0);  /* the launcher connection; closing it ends the peer */
#else
	pid_t     pid_ = -1;
#endif
	unsigned  port_ = 0;
};

} // namespace vantorel_test

#endif
