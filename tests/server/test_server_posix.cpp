/* The server's identity change on POSIX systems: users and groups of the
 * system, the root directory, each tried in a child process. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/server/server_config_test.h"

using namespace vantorel_test;

namespace {

/* Runs `body` in a child process (identity changes cannot be undone) and
 * answers its exit code. */
int in_child(const std::function<int()> &body)
{
	fflush(NULL);
	pid_t pid = fork();
	if (pid == 0)
		_exit(body());
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

TEST_F(Server, UserAndGroupAreLookedUpAndStored)
{
	struct passwd *nobody = getpwnam("nobody");
	if (nobody == NULL)
		GTEST_SKIP() << "no user 'nobody' here";
	uid_t uid = nobody->pw_uid;
	gid_t gid = nobody->pw_gid;
	ASSERT_EQ(read_keys({"user = nobody"}), ret_ok) << errors;
	EXPECT_EQ(srv->user, int(uid));
	EXPECT_TRUE(srv->user_set);
	/* Without "group" the user's own group is the one to change to. */
	EXPECT_EQ(srv->group, int(gid));
	EXPECT_FALSE(srv->group_set);
}

TEST_F(Server, IdentityChangesToTheConfiguredUserGroupAndRoot)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "changing the identity needs root";
	struct passwd *nobody = getpwnam("nobody");
	struct group  *group  = getgrnam("nogroup");
	if (nobody == NULL || group == NULL)
		GTEST_SKIP() << "no user 'nobody' or group 'nogroup' here";
	uid_t uid = nobody->pw_uid;
	gid_t gid = group->gr_gid;

	vantorel_test::TempDir jail;
	jail.write("inside-the-jail", "x");
	ASSERT_EQ(read_keys({"group = nogroup", "user = nobody", "chroot = " + jail.path()}), ret_ok) << errors;

	int code = in_child([&]() {
		/* Supplementary groups that must not survive the change. */
		gid_t extra[] = {0, gid_t(gid + 1)};
		if (setgroups(2, extra) != 0)
			return 6;
		if (vantorel_server_change_identity(srv) != ret_ok)
			return 1;
		if (getuid() != uid || geteuid() != uid || getgid() != gid || getegid() != gid)
			return 2;
		if (getgroups(0, NULL) != 0)
			return 3;
		if (access("/inside-the-jail", F_OK) != 0 || !srv->chrooted)
			return 4;
		if (setuid(0) == 0)
			return 5;
		return 0;
	});
	EXPECT_EQ(code, 0);
}

TEST_F(Server, AUserAloneAlsoLeavesTheRootGroup)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "changing the identity needs root";
	struct passwd *nobody = getpwnam("nobody");
	if (nobody == NULL || nobody->pw_gid == 0)
		GTEST_SKIP() << "no unprivileged user 'nobody' here";
	uid_t uid = nobody->pw_uid;
	gid_t gid = nobody->pw_gid;
	ASSERT_EQ(read_keys({"user = nobody"}), ret_ok) << errors;

	int code = in_child([&]() {
		if (setgid(0) != 0)
			return 6;
		if (vantorel_server_change_identity(srv) != ret_ok)
			return 1;
		if (getuid() != uid || getgid() != gid || getegid() != gid)
			return 2;
		if (getgroups(0, NULL) != 0)
			return 3;
		return srv->chrooted ? 4 : 0;
	});
	EXPECT_EQ(code, 0);
}

TEST_F(Server, IdentityChangeFailsLoudly)
{
	/* A process that is no longer root cannot take the root group: the
	 * change fails, says why, and start-up would stop. */
	ASSERT_EQ(read_keys({"group = root"}), ret_ok) << errors;
	testing::internal::CaptureStderr();
	int code = in_child([&]() {
		if (geteuid() == 0) {
			struct passwd *nobody = getpwnam("nobody");
			if (nobody == NULL || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
				return 10;
		}
		return vantorel_server_change_identity(srv) == ret_error ? 0 : 1;
	});
	errors = testing::internal::GetCapturedStderr();
	EXPECT_EQ(code, 0);
	EXPECT_NE(errors.find("ERROR: Could not "), std::string::npos) << errors;

	/* A root directory that does not exist fails the same way. */
	vantorel_server_t *other = NULL;
	ASSERT_EQ(vantorel_server_new(&other), ret_ok);
	std::swap(other, srv);
	ASSERT_EQ(read_keys({"chroot = /no/such/directory/here"}), ret_ok) << errors;
	testing::internal::CaptureStderr();
	code = in_child([&]() { return vantorel_server_change_identity(srv) == ret_error ? 0 : 1; });
	errors = testing::internal::GetCapturedStderr();
	std::swap(other, srv);
	vantorel_server_free(other);
	EXPECT_EQ(code, 0);
	EXPECT_NE(errors.find("ERROR: Could not change the root directory to '/no/such/directory/here'"),
	          std::string::npos) << errors;
}

} // namespace
