/* The POSIX side of the commands fed through their standard input
 * (base/spawn.h), over posix_spawnp and a pipe. */

#include "base/spawn.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/util.h"

extern char **environ;

namespace {

constexpr std::string_view blanks = " \t";

/* Characters that give a text a meaning only a shell would see. */
constexpr std::string_view shell_syntax = "'\"\\`$|&;<>()*?[\n\r";

bool needs_shell(std::string_view word, bool first)
{
	if (word.find_first_of(shell_syntax) != std::string_view::npos)
		return true;
	if (word[0] == '#' || word[0] == '~')
		return true;
	/* NAME=value before a command is an assignment to a shell. */
	return first && word.find('=') != std::string_view::npos;
}

void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		;
}

/* Polls for the end of `pid` for about `ms` milliseconds. */
bool reaped_within(pid_t pid, long ms)
{
	const long step = 10;
	for (long waited = 0;; waited += step) {
		int   status;
		pid_t r = waitpid(pid, &status, WNOHANG);
		if (r == pid || (r < 0 && errno != EINTR))
			return true;
		if (waited >= ms)
			return false;
		sleep_ms(step);
	}
}

} // namespace

ret_t vantorel_spawn_split(const char *command, vantorel_buffer_t *words, int *count)
{
	VANTOREL_RETURN_IF_FAIL(command != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(words != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(count != NULL, ret_error);

	std::vector<std::string_view> found;
	std::string_view              text(command);
	for (size_t pos = text.find_first_not_of(blanks); pos != std::string_view::npos;
	     pos = text.find_first_not_of(blanks, pos)) {
		size_t end = text.find_first_of(blanks, pos);
		if (end == std::string_view::npos)
			end = text.size();
		std::string_view word = text.substr(pos, end - pos);
		if (needs_shell(word, found.empty()))
			return ret_deny;
		found.push_back(word);
		pos = end;
	}
	if (found.empty())
		return ret_not_found;

	for (std::string_view word : found) {
		ret_t ret = vantorel_buffer_add(words, word.data(), word.size());
		if (ret == ret_ok)
			ret = vantorel_buffer_add(words, "", 1);
		if (ret != ret_ok)
			return ret;
	}
	*count = (int)found.size();
	return ret_ok;
}

ret_t vantorel_spawn_writer(const char *command, int *fd, int *pid)
{
	VANTOREL_RETURN_IF_FAIL(fd != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(pid != NULL, ret_error);

	vantorel_buffer_t words = VANTOREL_BUF_INIT;
	int               count = 0;
	ret_t             ret   = vantorel_spawn_split(command, &words, &count);
	if (ret != ret_ok) {
		vantorel_buffer_mrproper(&words);
		return ret;
	}

	std::vector<char *> argv;
	for (char *word = words.buf; (int)argv.size() < count; word += strlen(word) + 1)
		argv.push_back(word);
	argv.push_back(NULL);

	/* Our end must not leak into other children, or the command would
	 * never see the end of its input. */
	int ends[2];
	if (pipe2(ends, O_CLOEXEC) != 0) {
		VANTOREL_PRINT_ERRNO_AT(errno, "Couldn't create a pipe for '%s': ${errno}\n", command);
		vantorel_buffer_mrproper(&words);
		return ret_error;
	}

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_adddup2(&actions, ends[0], STDIN_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
	/* The command gets its input and our standard output and error, and
	 * none of the server's other descriptors (a listening socket held by
	 * a log command would keep the port after the server stopped). */
	posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

	pid_t child = -1;
	int   error = posix_spawnp(&child, argv[0], &actions, NULL, argv.data(), environ);
	posix_spawn_file_actions_destroy(&actions);
	close(ends[0]);

	if (error != 0) {
		VANTOREL_PRINT_ERRNO_AT(error, "Couldn't start '%s': ${errno}\n", argv[0]);
		close(ends[1]);
		vantorel_buffer_mrproper(&words);
		return ret_error;
	}

	vantorel_buffer_mrproper(&words);
	*fd  = ends[1];
	*pid = (int)child;
	return ret_ok;
}

long vantorel_spawn_write(int fd, const void *data, size_t len)
{
	/* SIGPIPE is held back for this thread while writing; one raised by
	 * this write is taken off again, so only the error remains. */
	sigset_t pipe_set, previous;
	sigemptyset(&pipe_set);
	sigaddset(&pipe_set, SIGPIPE);

	sigset_t pending;
	sigpending(&pending);
	bool was_pending = sigismember(&pending, SIGPIPE) == 1;

	pthread_sigmask(SIG_BLOCK, &pipe_set, &previous);
	ssize_t written = write(fd, data, len);
	int     error   = errno;

	if (written < 0 && error == EPIPE && !was_pending) {
		struct timespec none = {0, 0};
		while (sigtimedwait(&pipe_set, NULL, &none) < 0 && errno == EINTR)
			;
	}
	pthread_sigmask(SIG_SETMASK, &previous, NULL);

	errno = error;
	return (long)written;
}

ret_t vantorel_spawn_reap(int pid, int grace_ms)
{
	if (pid <= 0)
		return ret_ok;
	if (grace_ms < 0)
		grace_ms = 0;

	pid_t child = (pid_t)pid;
	if (reaped_within(child, grace_ms))
		return ret_ok;
	kill(child, SIGTERM);
	if (reaped_within(child, grace_ms))
		return ret_ok;
	kill(child, SIGKILL);
	while (waitpid(child, NULL, 0) < 0 && errno == EINTR)
		;
	return ret_ok;
}

ret_t vantorel_spawn_terminate(int pid)
{
	VANTOREL_RETURN_IF_FAIL(pid > 0, ret_error);
	return kill(pid_t(pid), SIGTERM) == 0 ? ret_ok : ret_error;
}

namespace {

/* Our environment with `extra` added: a NAME already there takes the
 * extra value. */
std::vector<char *> merged_environment(char *const *extra)
{
	std::vector<char *> merged;
	auto name_len = [](const char *entry) {
		const char *eq = strchr(entry, '=');
		return eq != NULL ? size_t(eq - entry) : strlen(entry);
	};
	for (char **e = environ; e != NULL && *e != NULL; e++) {
		bool replaced = false;
		for (char *const *x = extra; x != NULL && *x != NULL && !replaced; x++) {
			size_t n = name_len(*x);
			replaced = n == name_len(*e) && strncmp(*x, *e, n) == 0;
		}
		if (!replaced)
			merged.push_back(*e);
	}
	for (char *const *x = extra; x != NULL && *x != NULL; x++)
		merged.push_back(*x);
	merged.push_back(NULL);
	return merged;
}

/* The child's part between fork and exec: only async-signal-safe calls. */
[[noreturn]] void run_child(char *const *argv, char **envp, int uid, int gid, int error_pipe)
{
	int null_fd = open("/dev/null", O_RDONLY);
	if (null_fd >= 0) {
		dup2(null_fd, STDIN_FILENO);
		if (null_fd != STDIN_FILENO)
			close(null_fd);
	}
	if (uid != 0) {
		gid_t group = gid_t(gid);
		if (setgroups(1, &group) != 0 && errno != EPERM)
			goto failed;
		if (setgid(group) != 0 && getegid() != group)
			goto failed;
		if (setuid(uid_t(uid)) != 0 && geteuid() != uid_t(uid))
			goto failed;
		/* A server that could take its root rights back is no separation. */
		if (uid != 0 && setuid(0) == 0)
			goto failed;
	}
	environ = envp;
	execvp(argv[0], argv);
failed:
	{
		int error = errno;
		ssize_t ignored = write(error_pipe, &error, sizeof(error));
		(void)ignored;
	}
	_exit(127);
}

/* Descriptors beyond the standard three are closed in the child, so that a
 * back end holds neither our listening socket nor our clients. */
void close_other_descriptors(int keep)
{
	long max = sysconf(_SC_OPEN_MAX);
	if (max < 0 || max > 65536)
		max = 65536;
	for (int fd = STDERR_FILENO + 1; fd < int(max); fd++)
		if (fd != keep)
			close(fd);
}

} // namespace

ret_t vantorel_spawn_process(const char *command, char *const *env, int uid, int *pid)
{
	VANTOREL_RETURN_IF_FAIL(command != NULL && pid != NULL, ret_error);

	vantorel_buffer_t words = VANTOREL_BUF_INIT;
	int               count = 0;
	ret_t             ret   = vantorel_spawn_split(command, &words, &count);
	if (ret != ret_ok) {
		vantorel_buffer_mrproper(&words);
		return ret;
	}
	std::vector<char *> argv;
	for (char *word = words.buf; (int)argv.size() < count; word += strlen(word) + 1)
		argv.push_back(word);
	argv.push_back(NULL);
	std::vector<char *> envp = merged_environment(env);

	int gid = 0;
	if (uid != 0) {
		struct passwd  entry, *found = NULL;
		char           scratch[1024];
		if (getpwuid_r(uid_t(uid), &entry, scratch, sizeof(scratch), &found) != 0 || found == NULL) {
			VANTOREL_PRINT_AT("Couldn't start '%s': user %d not found\n", argv[0], uid);
			vantorel_buffer_mrproper(&words);
			return ret_error;
		}
		gid = int(found->pw_gid);
	}

	/* The child reports a failed exec through this pipe; a successful one
	 * closes it (close-on-exec), so the read below ends either way. */
	int report[2];
	if (pipe2(report, O_CLOEXEC) != 0) {
		VANTOREL_PRINT_ERRNO_AT(errno, "Couldn't create a pipe for '%s': ${errno}\n", argv[0]);
		vantorel_buffer_mrproper(&words);
		return ret_error;
	}

	pid_t child = fork();
	if (child == 0) {
		close(report[0]);
		close_other_descriptors(report[1]);
		run_child(argv.data(), envp.data(), uid, gid, report[1]);
	}
	close(report[1]);
	if (child < 0) {
		VANTOREL_PRINT_ERRNO_AT(errno, "Couldn't start '%s': ${errno}\n", argv[0]);
		close(report[0]);
		vantorel_buffer_mrproper(&words);
		return ret_error;
	}

	int     error = 0;
	ssize_t got;
	while ((got = read(report[0], &error, sizeof(error))) < 0 && errno == EINTR)
		;
	close(report[0]);
	if (got == ssize_t(sizeof(error))) {
		VANTOREL_PRINT_ERRNO_AT(error, "Couldn't start '%s': ${errno}\n", argv[0]);
		while (waitpid(child, NULL, 0) < 0 && errno == EINTR)
			;
		vantorel_buffer_mrproper(&words);
		return ret_error;
	}

	vantorel_buffer_mrproper(&words);
	*pid = int(child);
	return ret_ok;
}

ret_t vantorel_spawn_has_ended(int pid)
{
	VANTOREL_RETURN_IF_FAIL(pid > 0, ret_error);
	int   status = 0;
	pid_t r;
	while ((r = waitpid(pid_t(pid), &status, WNOHANG)) < 0 && errno == EINTR)
		;
	if (r == pid_t(pid))
		return ret_ok;
	return r == 0 ? ret_eagain : ret_error;
}
