/* The toolbox's platform wrappers on POSIX systems: descriptor flags and
 * limits, and the system's user and group database. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/init.h"
#include "base/util.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::str;

/* ------------------------------------------------------------- descriptors */

TEST(Descriptors, NonblockingToggles)
{
	int fds[2];
	ASSERT_EQ(pipe(fds), 0);

	char c;
	EXPECT_EQ(vantorel_fd_set_nonblocking(fds[0], true), ret_ok);
	// Cleared so that the EAGAIN below can only come from this read.
	errno = 0;
	// The pipe is empty but its write end is still open, so a blocking read would wait forever and
	// a closed write end would give 0 instead of an error.
	EXPECT_EQ(read(fds[0], &c, 1), -1);
	EXPECT_EQ(errno, EAGAIN);
	EXPECT_EQ(vantorel_fd_set_nonblocking(fds[0], false), ret_ok);
	// Checked through the flag, since a read would now hang.
	EXPECT_EQ(fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);

	EXPECT_EQ(vantorel_fd_set_nodelay(fds[1], true), ret_ok);
	EXPECT_NE(fcntl(fds[1], F_GETFL) & O_NDELAY, 0);

	EXPECT_EQ(vantorel_fd_set_closexec(fds[0]), ret_ok);
	// Close-on-exec belongs to the descriptor and is read with F_GETFD, unlike the status flags
	// above, which F_GETFL returns.
	EXPECT_NE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC, 0);

	EXPECT_EQ(vantorel_fd_close(fds[0]), ret_ok);
	EXPECT_EQ(vantorel_fd_close(fds[1]), ret_ok);
	EXPECT_EQ(vantorel_fd_close(fds[1]), ret_error);
	EXPECT_EQ(vantorel_fd_close(-1), ret_error);
}

TEST(Descriptors, FailuresAreReported)
{
	/* Far beyond any descriptor the process has open. */
	const int    closed = 1 << 20;
	// Confirms that the number is unused, which the failures below depend on.
	ASSERT_EQ(fcntl(closed, F_GETFD), -1);
	const std::string reason = strerror(EBADF);

	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fd_set_nonblocking(closed, true), ret_error);
	EXPECT_EQ(vantorel_fd_set_nodelay(closed, true), ret_error);
	EXPECT_EQ(vantorel_fd_set_closexec(closed), ret_error);
	std::string err = testing::internal::GetCapturedStderr();

	const std::string fd = std::to_string(closed);
	// Each report names the flag, the descriptor and the system's reason, and ends with a blank
	// line. The text before ": ERROR:" is left out of the match.
	EXPECT_NE(err.find(": ERROR: Setting O_NONBLOCK to fd " + fd + ": " + reason + "\n\n"), std::string::npos) << err;
	EXPECT_NE(err.find(": ERROR: Setting O_NDELAY to fd " + fd + ": " + reason + "\n\n"), std::string::npos) << err;
	EXPECT_NE(err.find(": ERROR: Setting FD_CLOEXEC to fd " + fd + ": " + reason + "\n\n"), std::string::npos) << err;
}

TEST(Descriptors, FdLimit)
{
	struct rlimit before;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
	// The limit must start above 64, so that setting it to 64 is a real change and a lowering,
	// which needs no privilege.
	ASSERT_GT(before.rlim_cur, 64u);

	cuint_t limit = 0;
	EXPECT_EQ(vantorel_sys_fdlimit_get(&limit), ret_ok);
	EXPECT_EQ(limit, before.rlim_cur);

	EXPECT_EQ(vantorel_sys_fdlimit_set(64), ret_ok);
	EXPECT_EQ(vantorel_sys_fdlimit_get(&limit), ret_ok);
	EXPECT_EQ(limit, 64u);

	// The limit holds for the whole process, so later tests would inherit 64. An unprivileged
	// process cannot raise its hard limit, so there this succeeds only if the wrapper left that
	// one alone.
	ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

/* ---------------------------------------------------------- users, groups */

TEST(Users, CopiesTheRecordIntoTheScratchArea)
{
	struct passwd *system = getpwnam("root");
	ASSERT_NE(system, nullptr);
	// getpwnam may reuse its storage on the next lookup, so the ids and texts are copied before
	// the wrapper runs. This copy is shallow: only its numbers are used later.
	const struct passwd expected_ids = *system;
	const std::string dir = system->pw_dir, pass = system->pw_passwd, name = system->pw_name;
	const std::string gecos = system->pw_gecos, shell = system->pw_shell;
	const size_t texts = dir.size() + pass.size() + name.size() + gecos.size() + shell.size();

	struct passwd     record;
	// The smallest accepted size: the five texts, their five terminators and one spare byte. The X
	// filler proves that the last byte is written by the call.
	std::vector<char> area(texts + 6, 'X');
	ASSERT_EQ(vantorel_getpwnam("root", &record, area.data(), area.size()), ret_ok);
	EXPECT_EQ(record.pw_uid, expected_ids.pw_uid);
	EXPECT_EQ(record.pw_gid, expected_ids.pw_gid);
	EXPECT_EQ(record.pw_dir, std::string(dir));
	EXPECT_EQ(record.pw_name, name);
	EXPECT_EQ(record.pw_passwd, pass);
	EXPECT_EQ(record.pw_gecos, gecos);
	EXPECT_EQ(record.pw_shell, shell);
	// Compares addresses: the home directory comes first in the area. The other texts must point
	// behind it and inside the area, so the record is valid only as long as the area is.
	EXPECT_EQ(record.pw_dir, area.data());
	for (char *text : {record.pw_passwd, record.pw_name, record.pw_gecos, record.pw_shell}) {
		EXPECT_GT(text, area.data());
		EXPECT_LT(text, area.data() + area.size());
	}
	EXPECT_EQ(area.back(), '\0');

	/* The area must be longer than the texts and their five terminators. */
	std::vector<char> tight(texts + 5);
	EXPECT_EQ(vantorel_getpwnam("root", &record, tight.data(), tight.size()), ret_error);
	EXPECT_EQ(vantorel_getpwnam("no-such-user-vantorel", &record, area.data(), area.size()), ret_error);
}

TEST(Groups, CopiesTheRecordIntoTheScratchArea)
{
	struct group *system = getgrnam("root");
	ASSERT_NE(system, nullptr);
	// Copied before the wrapper's own lookup can overwrite the system's record.
	const gid_t       gid  = system->gr_gid;
	const std::string name = system->gr_name, pass = system->gr_passwd;

	struct group      record;
	// Two texts, two terminators and one spare byte. For "root" with the password "x" that is 4 +
	// 1 + 3 = 8 bytes, and 7 are refused below.
	std::vector<char> area(name.size() + pass.size() + 3);
	ASSERT_EQ(vantorel_getgrnam("root", &record, area.data(), area.size()), ret_ok);
	EXPECT_EQ(record.gr_gid, gid);
	EXPECT_EQ(record.gr_name, name);
	EXPECT_EQ(record.gr_passwd, pass);
	EXPECT_EQ(record.gr_name, area.data());
	// The member list is present but empty, so callers can walk it to its null end without
	// checking the pointer first.
	ASSERT_NE(record.gr_mem, nullptr);
	EXPECT_EQ(record.gr_mem[0], nullptr);

	std::vector<char> tight(name.size() + pass.size() + 2);
	EXPECT_EQ(vantorel_getgrnam("root", &record, tight.data(), tight.size()), ret_error);
	// The area is large enough here, so the unknown name alone causes the error.
	EXPECT_EQ(vantorel_getgrnam("no-such-group-vantorel", &record, area.data(), area.size()), ret_error);
}
