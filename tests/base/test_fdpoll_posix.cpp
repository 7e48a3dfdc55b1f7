/* The pollers on POSIX systems: descriptor numbers past the sets of
 * select, tables indexed by descriptor, and urgent data. */
#include "base/fdpoll_private.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>

#include "tests/base/fdpoll_test.h"

using namespace vantorel_test;

/* Descriptor numbers index POSIX sets: a descriptor past them is refused,
 * while epoll and poll take it. */
TEST_F(PollerTest, DescriptorsPastTheSetsAreRefusedBySelect)
{
	struct rlimit limit;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
	if (limit.rlim_cur < 1100) {
		if (limit.rlim_max < 1100)
			GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " is below 1100";
		struct rlimit raised = limit;
		raised.rlim_cur = 1100;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
	}

	Sockets sockets;
	int low = sockets.keep(new_tcp_socket());
	int high = sockets.keep(fcntl(low, F_DUPFD, FD_SETSIZE));
	ASSERT_GE(high, FD_SETSIZE);

	for (vantorel_poll_type_t type : built_methods()) {
		Poller poller(type, 10);
		ASSERT_EQ(vantorel_fdpoll_add(poller, low, 0), ret_ok);
		bool select_based = type == vantorel_poll_select || type == vantorel_poll_win32;

		testing::internal::CaptureStderr();
		ret_t ret = vantorel_fdpoll_add(poller, high, 0);
		std::string err = testing::internal::GetCapturedStderr();
		if (select_based) {
			EXPECT_EQ(ret, ret_error) << type;
			EXPECT_NE(err.find("fd " + std::to_string(high) + " is outside the descriptor sets"), std::string::npos) << err;
			EXPECT_EQ(poller.fdp->npollfds, 1);
			EXPECT_EQ(vantorel_fdpoll_check(poller, high, 0), 0);
			testing::internal::CaptureStderr();
			EXPECT_EQ(vantorel_fdpoll_del(poller, high), ret_error);
			EXPECT_EQ(vantorel_fdpoll_set_mode(poller, high, 1), ret_error);
			testing::internal::GetCapturedStderr();
		} else {
			EXPECT_EQ(ret, ret_ok) << type;
			EXPECT_EQ(poller.fdp->npollfds, 2);
			EXPECT_EQ(vantorel_fdpoll_set_mode(poller, high, 1), ret_ok);
			EXPECT_TRUE(wait_ready(poller, high, 1)) << type;
			EXPECT_EQ(vantorel_fdpoll_del(poller, high), ret_ok);
		}
		EXPECT_EQ(poller.fdp->npollfds, 1);
	}
	if (limit.rlim_cur < 1100) {
		sockets.close_now(high);
		setrlimit(RLIMIT_NOFILE, &limit);
	}
}

/* The methods with their own bookkeeping refuse a second registration
 * instead of counting a descriptor twice. */
TEST_F(PollerTest, SecondRegistrationIsRefused)
{
	Sockets sockets;
	int fd = sockets.keep(new_tcp_socket());
	for (vantorel_poll_type_t type : built_methods()) {
		if (type == vantorel_poll_win32)
			continue;
		Poller poller(type, 10);
		ASSERT_EQ(vantorel_fdpoll_add(poller, fd, 0), ret_ok);
		testing::internal::CaptureStderr();
		EXPECT_EQ(vantorel_fdpoll_add(poller, fd, 1), ret_error) << type;
		EXPECT_NE(testing::internal::GetCapturedStderr().find("already registered"), std::string::npos);
		EXPECT_EQ(poller.fdp->npollfds, 1);
	}
}

/* epoll and poll keep tables indexed by descriptor number: a number that
 * is no open descriptor must be refused before a table grows to cover it
 * (the largest int has no room at all). */
TEST(FdpollIndexed, NumbersThatAreNoDescriptorsAreRefused)
{
	for (vantorel_poll_type_t type : built_methods()) {
		if (type == vantorel_poll_select || type == vantorel_poll_win32)
			continue;
		for (int fd : { 1 << 24, INT_MAX }) {
			for (int rw : { 0, 2 }) {
				Poller poller(type, 10);
				testing::internal::CaptureStderr();
				ret_t ret = vantorel_fdpoll_add(poller, fd, rw);
				std::string err = testing::internal::GetCapturedStderr();
				ASSERT_EQ(ret, ret_error) << type << " fd " << fd << " rw " << rw;
				EXPECT_NE(err.find("invalid fd " + std::to_string(fd)), std::string::npos) << err;
				EXPECT_TRUE(vantorel_fdpoll_is_empty(poller));
				int table_size = type == vantorel_poll_poll
					? reinterpret_cast<vantorel_fdpoll_poll_t *>(poller.fdp)->fdidx_size
#ifdef __linux__
					: reinterpret_cast<vantorel_fdpoll_epoll_t *>(poller.fdp)->fds_size;
#else
					: 0;
#endif
				EXPECT_EQ(table_size, 0) << type;
				EXPECT_EQ(vantorel_fdpoll_check(poller, fd, rw), 0);
			}
		}
	}
}

/* On POSIX systems the exception set tells of urgent data, not of a failed
 * connect: a descriptor waiting for room to write is not reported writable
 * because its peer sent an urgent byte. */
TEST_P(PollerMethod, UrgentDataIsNoRoomToWrite)
{
	Sockets sockets;
	Pair pair = sockets.connected(sockets.listener());
	Poller poller(GetParam(), 10);

	std::vector<char> block(64 * 1024, 'x');
	ASSERT_NO_FATAL_FAILURE(fill_send_buffer(pair.client, block));
	ASSERT_EQ(send(pair.server, "!", 1, MSG_OOB), 1);

	/* Wait, outside the poller, until the urgent byte has arrived. */
	fd_set urgent;
	FD_ZERO(&urgent);
	FD_SET(pair.client, &urgent);
	struct timeval limit = { 5, 0 };
	ASSERT_EQ(select(pair.client + 1, NULL, NULL, &urgent, &limit), 1);

	ASSERT_EQ(vantorel_fdpoll_add(poller, pair.client, 1), ret_ok);
	EXPECT_EQ(vantorel_fdpoll_watch(poller, 0), 0);
	EXPECT_EQ(vantorel_fdpoll_check(poller, pair.client, 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Methods, PollerMethod, testing::ValuesIn(built_methods()), method_name);
