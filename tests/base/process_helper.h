/* Running a real peer program (openssl, python3, base64) from a test:
 * arguments go straight to exec, without a shell, so passwords and salts
 * with any characters reach the program unchanged. */
#ifndef VANTOREL_TESTS_BASE_PROCESS_HELPER_H
#define VANTOREL_TESTS_BASE_PROCESS_HELPER_H

#ifndef _WIN32

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace vantorel_test {

struct process_result {
	int         exit_code = -1;  /* -1 when the program did not exit normally */
	std::string out;             /* everything it wrote to standard output */
};

/* Runs argv[0] (searched in PATH) with `input` as its standard input and
 * waits for it.  The input comes from an unlinked temporary file, so a
 * program that writes before reading everything cannot deadlock us. */
inline process_result run_process(const std::vector<std::string> &argv, const std::string &input = "")
{
	process_result result;

	FILE *in = tmpfile();
	if (in == nullptr)
		return result;
	if (!input.empty() && fwrite(input.data(), 1, input.size(), in) != input.size()) {
		fclose(in);
		return result;
	}
	fflush(in);
	rewind(in);

	int out_pipe[2];
	if (pipe(out_pipe) != 0) {
		fclose(in);
		return result;
	}

	std::vector<char *> args;
	for (const auto &a : argv)
		args.push_back(const_cast<char *>(a.c_str()));
	args.push_back(nullptr);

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

	char chunk[4096];
	ssize_t n;
	while ((n = read(out_pipe[0], chunk, sizeof(chunk))) != 0) {
		if (n < 0) {
			if (errno == EINTR)
				continue;
			break;
		}
		result.out.append(chunk, (size_t)n);
	}
	close(out_pipe[0]);

	int status = 0;
	pid_t waited;
	do {
		waited = waitpid(pid, &status, 0);
	} while (waited < 0 && errno == EINTR);
	if (waited == pid && WIFEXITED(status))
		result.exit_code = WEXITSTATUS(status);
	return result;
}

/* The system's Python when there is one, else whatever python3 PATH gives. */
inline std::string python_program()
{
	return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

} // namespace vantorel_test

#endif /* !_WIN32 */

#endif
