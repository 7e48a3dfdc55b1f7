/* Start-up on POSIX systems: a descriptor limit the process may lower,
 * a link planted where the process-id file goes, and the panic action. */
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/process.h"
#include "tests/server/server_start_test.h"

using namespace vantorel_test;

namespace {

TEST_F(ServerStart, ASmallConfiguredLimitBecomesTwenty)
{
	ASSERT_EQ(configure("server!fdlimit = 10\n"), ret_ok);
	ASSERT_EQ(start(), ret_ok) << errors;
	EXPECT_EQ(vantorel_fdlimit, 20u);
	EXPECT_EQ(srv->fdlimit_available, 10);
	EXPECT_EQ(srv->conns_max, 3u);
	/* Keep-alive is refused from the start rather than wrapping round to
	 * no limit at all. */
	EXPECT_EQ(srv->main_thread->conns_keepalive_max, 0u);
}

/* A link planted where the file goes is replaced, not followed. */
TEST_F(ServerStart, PidFileReplacesALinkPlantedThere)
{
	TempDir dir;
	std::string path = dir.path() + "/server.pid";
	Buf text("server!pid_file = " + path + "\n" + default_vserver);
	ASSERT_EQ(vantorel_server_read_config_string(srv, &text), ret_ok);

	std::string victim = dir.write("victim", "keep\n");
	ASSERT_EQ(symlink(victim.c_str(), (path + ".worker").c_str()), 0);
	EXPECT_EQ(vantorel_server_write_pidfile(srv), ret_ok);
	EXPECT_EQ(read_file(victim), "keep\n");
	struct stat st;
	ASSERT_EQ(lstat((path + ".worker").c_str(), &st), 0);
	EXPECT_TRUE(S_ISREG(st.st_mode));
	EXPECT_EQ(read_file(path + ".worker"), std::to_string(vantorel_process_id()) + "\n");
}

TEST(ServerPanic, RunsTheActionWithThePidAndAborts)
{
	TempDir dir;
	std::string marker = dir.path() + "/panic";
	vantorel_server_t *srv = NULL;
	ASSERT_EQ(vantorel_server_new(&srv), ret_ok);
	std::string action = "echo >" + marker;
	vantorel_buffer_clean(&srv->panic_action);
	vantorel_buffer_add(&srv->panic_action, action.data(), action.size());

	EXPECT_DEATH(vantorel_server_handle_panic(srv), "Vantorel feels panic!");
	/* The action got the process id as its argument. */
	std::string written = vantorel_test::read_file(marker);
	ASSERT_FALSE(written.empty());
	EXPECT_GT(std::stol(written), 0);
	EXPECT_EQ(vantorel_server_free(srv), ret_ok);

	EXPECT_DEATH(vantorel_server_handle_panic(NULL), "Vantorel feels panic!");
}

} // namespace
