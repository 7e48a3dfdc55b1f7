/* The POSIX side of base/process.h: signals recorded in one flag word, and
 * the replace-by-rename file writer. */
#include "base/process.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#ifdef __linux__
# include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Written by the signal handler, read and cleared by the loop. */
std::atomic<int> pending_requests{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag word");

void on_signal(int sig)
{
	int bit = 0;
	switch (sig) {
	case SIGTERM:
	case SIGINT:  bit = VANTOREL_PROCESS_STOP;   break;
	case SIGHUP:  bit = VANTOREL_PROCESS_RELOAD; break;
	case SIGUSR1: bit = VANTOREL_PROCESS_REOPEN; break;
	default:      return;
	}
	pending_requests.fetch_or(bit);
}

bool write_all(int fd, const char *data, size_t len)
{
	while (len > 0) {
		ssize_t n = write(fd, data, len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return false;
		data += n;
		len  -= size_t(n);
	}
	return true;
}

} // namespace

ret_t vantorel_process_handle_requests(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sigemptyset(&sa.sa_mask);
	/* No SA_RESTART: the poller's wait ends at once, so the loop sees the
	 * request without waiting out its time-out. */
	sa.sa_handler = on_signal;
	for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
		if (sigaction(sig, &sa, NULL) != 0)
			return ret_error;
	}
	sa.sa_handler = SIG_IGN;
	if (sigaction(SIGPIPE, &sa, NULL) != 0)
		return ret_error;
	return ret_ok;
}

int vantorel_process_take_requests(void)
{
	return pending_requests.exchange(0);
}

void vantorel_process_post_requests(int requests)
{
	pending_requests.fetch_or(requests);
}

const char *vantorel_process_requests_help(void)
{
	return "Signals: TERM or INT stop, HUP reloads the configuration, USR1 reopens the logs.\n";
}

int vantorel_process_enter_program_folder(void)
{
	return 0;
}

int vantorel_process_relative_paths_allowed(void)
{
	return 0;
}

void vantorel_process_end_with_parent(void)
{
#ifdef __linux__
	prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
}

long vantorel_process_id(void)
{
	return long(getpid());
}

int vantorel_process_chdir(const char *path)
{
	return chdir(path);
}

vantorel_boolean_t vantorel_process_user_known(int uid)
{
	struct passwd  entry;
	struct passwd *found = NULL;
	char           scratch[4096];
	return getpwuid_r(uid_t(uid), &entry, scratch, sizeof(scratch), &found) == 0 && found != NULL;
}

int vantorel_file_write_replace(const char *path, const char *data, size_t len)
{
	if (path == NULL || path[0] == '\0' || (data == NULL && len > 0)) {
		errno = EINVAL;
		return -1;
	}

	/* mkostemp creates with O_EXCL: a link planted under the temporary
	 * name makes it fail instead of being followed. */
	std::string tmp = std::string(path) + ".XXXXXX";
	int fd = mkostemp(tmp.data(), O_CLOEXEC);
	if (fd < 0)
		return -1;

	bool ok = fchmod(fd, 0644) == 0 && write_all(fd, data, len);
	int saved = errno;
	if (close(fd) != 0 && ok) {
		ok    = false;
		saved = errno;
	}
	if (ok && rename(tmp.c_str(), path) == 0)
		return 0;
	if (ok)
		saved = errno;
	unlink(tmp.c_str());
	errno = saved;
	return -1;
}
