/* Poller: method names and limits, creation, registration bookkeeping, and
 * readiness over real loopback TCP connections for every method this
 * system builds (accepts, connects in progress and refused, full send
 * buffers, resets, half closes, many idle connections). */
#include "base/fdpoll_private.h"   /* first: it sizes Winsock's fd_set */

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tests/base/fdpoll_test.h"
#include "tests/support/net.h"

using namespace vantorel_test;

/* ---------------------------------------------------------- names, limits */

TEST(FdpollNames, TextsAreCaseInsensitivePrefixes)
{
	// Matching ignores case and accepts extra characters after a full method name, so "selectfoo"
	// is select. A shortened name such as "sel" fails, and leading blanks are not skipped, so "
	// epoll" fails too.
	struct Case {
		const char          *text;
		ret_t                ret;
		vantorel_poll_type_t type;
	} cases[] = {
		{ "EPOLL",     ret_ok,    vantorel_poll_epoll  },
		{ "Win32",     ret_ok,    vantorel_poll_win32  },
		{ "selectfoo", ret_ok,    vantorel_poll_select },
		{ "kqueue",    ret_ok,    vantorel_poll_kqueue },
		{ "ports",     ret_ok,    vantorel_poll_port   },  /* "port" is matched before "poll" */
		{ "poll",      ret_ok,    vantorel_poll_poll   },
		{ "POLLING",   ret_ok,    vantorel_poll_poll   },
		{ "sel",       ret_error, vantorel_poll_UNSET  },
		{ "po",        ret_error, vantorel_poll_UNSET  },
		{ " epoll",    ret_error, vantorel_poll_UNSET  },
		{ "",          ret_error, vantorel_poll_UNSET  },
	};
	for (const Case &c : cases) {
		// Failing rows expect UNSET afterwards, so a refused text must not leave some method
		// behind in the output.
		vantorel_poll_type_t type = vantorel_poll_UNSET;
		EXPECT_EQ(vantorel_fdpoll_str_to_method(c.text, &type), c.ret) << c.text;
		EXPECT_EQ(type, c.type) << c.text;
	}

	vantorel_poll_type_t type;
	// A NULL text fails a precondition that prints the broken expression and returns. The message
	// goes to stderr, so it is captured first; reading it back also ends the capture.
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fdpoll_str_to_method(NULL, &type), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("str != NULL"), std::string::npos);
}

TEST(FdpollNames, PrintedNamesAndUnknownType)
{
	// Indexed by the enum value, so the order here must match vantorel_poll_type_t. A method added
	// in the middle of the enum needs its name at the same position.
	const char *expected[] = { "epoll", "kqueue", "ports", "poll", "select", "win32" };
	for (int t = vantorel_poll_epoll; t < vantorel_poll_UNSET; t++) {
		// Only the type is filled in. The name lookup needs nothing else, so methods this system
		// cannot build are covered as well.
		vantorel_fdpoll_t probe = {};
		probe.type = static_cast<vantorel_poll_type_t>(t);
		const char *name = nullptr;
		EXPECT_EQ(vantorel_fdpoll_get_method_str(&probe, &name), ret_ok);
		EXPECT_STREQ(name, expected[t]);
	}

	// UNSET and a number past the enum both count as internal errors. The name is still set to
	// "unknown", so a caller that prints it despite the error has a valid string.
	for (int t : { static_cast<int>(vantorel_poll_UNSET), 7 }) {
		vantorel_fdpoll_t probe = {};
		probe.type = static_cast<vantorel_poll_type_t>(t);
		const char *name = nullptr;
		testing::internal::CaptureStderr();
		EXPECT_EQ(vantorel_fdpoll_get_method_str(&probe, &name), ret_error);
		EXPECT_NE(testing::internal::GetCapturedStderr().find("this should not happen"), std::string::npos);
		EXPECT_STREQ(name, "unknown");
	}
}

TEST(FdpollLimits, EachMethodReportsItsOwnLimits)
{
	// Zeros appear both for methods without a fixed limit, such as epoll on Linux, and for methods
	// the system lacks. The return value alone tells the two apart.
	struct Case {
		vantorel_poll_type_t type;
		ret_t                ret;
		int                  sys_limit;
		int                  fd_limit;
	} cases[] = {
#ifdef __linux__
		{ vantorel_poll_epoll,  ret_ok,     0,    0    },
#else
		{ vantorel_poll_epoll,  ret_no_sys, 0,    0    },
#endif
		{ vantorel_poll_kqueue, ret_no_sys, 0,    0    },
		{ vantorel_poll_port,   ret_no_sys, 0,    0    },
#ifdef _WIN32
		{ vantorel_poll_poll,   ret_no_sys, 0,    0    },
		{ vantorel_poll_select, ret_no_sys, 0,    0    },
		{ vantorel_poll_win32,  ret_ok,     0,    4096 },   /* Winsock's sets are arrays */
#else
		{ vantorel_poll_poll,   ret_ok,     0,    0    },
		{ vantorel_poll_select, ret_ok,     1024, 1024 },
		{ vantorel_poll_win32,  ret_ok,     1024, 1024 },
#endif
		{ vantorel_poll_UNSET,  ret_error,  0,    0    },
	};
	for (const Case &c : cases) {
		// No row expects 77, so a limit the function forgot to write shows up as a mismatch. Even
		// the failing rows must store zeros.
		int sys_limit = 77, fd_limit = 77;
		testing::internal::CaptureStderr();
		EXPECT_EQ(vantorel_fdpoll_get_fdlimits(c.type, &sys_limit, &fd_limit), c.ret) << c.type;
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(sys_limit, c.sys_limit) << c.type;
		EXPECT_EQ(fd_limit, c.fd_limit) << c.type;
		// The message must appear for ret_error and for nothing else: a method that this system
		// does not have is an ordinary answer and stays silent.
		EXPECT_EQ(err.find("this should not happen") != std::string::npos, c.ret == ret_error) << c.type;
	}
}

/* --------------------------------------------------------------- creation */

TEST(FdpollNew, RefusesBadLimitsAndUnbuiltMethods)
{
	/* The capacity of the select-style sets, as the poller states it. */
	int sys_limit = 0, sets = 0;
	// The capacity is asked for because it differs by platform: 4096 with Winsock, 1024 elsewhere.
	// The rows below are computed from it, so the test stops if it is missing or too small for the
	// row with 8 descriptors.
	ASSERT_EQ(vantorel_fdpoll_get_fdlimits(vantorel_poll_win32, &sys_limit, &sets), ret_ok);
	ASSERT_GT(sets, 8);
	// Each refused row breaks a single rule. With sets at 1024, the capacity row asks for 1025
	// descriptors under a system limit of 2024, so only the size of the sets can refuse it.
	// Likewise 5 under a system limit of 7 fails only because 7 is too low.
	struct Case {
		vantorel_poll_type_t type;
		int                  sys_limit;
		int                  fd_limit;
		ret_t                ret;
	} cases[] = {
		{ vantorel_poll_win32,  7,    5,    ret_error  },  /* system limit too low */
		{ vantorel_poll_win32,  8,    8,    ret_ok     },
		{ vantorel_poll_win32,  100,  200,  ret_error  },  /* below the per-poller limit */
		{ vantorel_poll_win32,  sets + 1000, sets + 1, ret_error },  /* above the sets' capacity */
		{ vantorel_poll_win32,  sets + 1000, sets,     ret_ok    },
		{ vantorel_poll_win32,  100,  0,    ret_error  },
		{ vantorel_poll_win32,  100,  -5,   ret_error  },
		{ vantorel_poll_kqueue, 100,  10,   ret_no_sys },
		{ vantorel_poll_port,   100,  10,   ret_no_sys },
#ifdef _WIN32
		{ vantorel_poll_epoll,  100,  10,   ret_no_sys },
		{ vantorel_poll_poll,   100,  10,   ret_no_sys },
		{ vantorel_poll_select, 100,  10,   ret_no_sys },
#else
		{ vantorel_poll_select, 2000, 1025, ret_error  },
		{ vantorel_poll_select, 2000, 1024, ret_ok     },
		{ vantorel_poll_poll,   20000, 15000, ret_ok   },
#endif
#ifdef __linux__
		{ vantorel_poll_epoll,  20000, 15000, ret_ok   },
		{ vantorel_poll_epoll,  7,    5,    ret_error  },
#endif
	};
	for (const Case &c : cases) {
		vantorel_fdpoll_t *fdp = nullptr;
		EXPECT_EQ(vantorel_fdpoll_new(&fdp, c.type, c.sys_limit, c.fd_limit), c.ret)
			<< c.type << " " << c.sys_limit << " " << c.fd_limit;
		// A new poller must carry the two limits exactly as given and start with nothing
		// registered. It is freed here because the pointer starts again from null in the next
		// round.
		if (c.ret == ret_ok) {
			ASSERT_NE(fdp, nullptr);
			EXPECT_EQ(fdp->type, c.type);
			EXPECT_EQ(fdp->nfiles, c.fd_limit);
			EXPECT_EQ(fdp->system_nfiles, c.sys_limit);
			EXPECT_EQ(fdp->npollfds, 0);
			EXPECT_TRUE(vantorel_fdpoll_is_empty(fdp));
			EXPECT_EQ(vantorel_fdpoll_free(fdp), ret_ok);
		}
	}

	// An unknown type is refused with a message, unlike the known but unbuilt methods, and the
	// output pointer must stay null.
	vantorel_fdpoll_t *fdp = nullptr;
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fdpoll_new(&fdp, vantorel_poll_UNSET, 100, 10), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("this should not happen"), std::string::npos);
	EXPECT_EQ(fdp, nullptr);
}

// Automatic choice takes the platform's preferred method if the limits allow it, and fails with a
// message once no method accepts them. The three steps try modest limits, a descriptor count
// beyond the select sets, and a system limit that is too low everywhere.
TEST(FdpollNew, BestMethodFollowsThePreferenceOrder)
{
#ifdef __linux__
	const vantorel_poll_type_t best = vantorel_poll_epoll;
#elif defined(_WIN32)
	const vantorel_poll_type_t best = vantorel_poll_win32;
#else
	const vantorel_poll_type_t best = vantorel_poll_poll;
#endif
	vantorel_fdpoll_t *fdp = nullptr;
	ASSERT_EQ(vantorel_fdpoll_best_new(&fdp, 1024, 1000), ret_ok);
	vantorel_poll_type_t type = vantorel_poll_UNSET;
	EXPECT_EQ(vantorel_fdpoll_get_method(fdp, &type), ret_ok);
	EXPECT_EQ(type, best);
	vantorel_fdpoll_free(fdp);

	/* Too many descriptors for the select-based methods. */
	fdp = nullptr;
#ifdef _WIN32
	// The only method available here holds 4096 descriptors, so a request for 5000 has nothing to
	// fall back on.
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fdpoll_best_new(&fdp, 20000, 5000), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("this should not happen"), std::string::npos);
#else
	// The preferred method here is not bound by the 1024 descriptors of the select sets, so the
	// larger request must neither change the choice nor be cut down.
	ASSERT_EQ(vantorel_fdpoll_best_new(&fdp, 20000, 5000), ret_ok);
	EXPECT_EQ(fdp->type, best);
	EXPECT_EQ(fdp->nfiles, 5000);
	vantorel_fdpoll_free(fdp);
#endif

	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fdpoll_best_new(&fdp, 7, 5), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("this should not happen"), std::string::npos);
}

/* ----------------------------------------------------------- registration */

TEST_P(PollerMethod, CapacityRemovalAndUnknownDescriptors)
{
	Sockets sockets;
	int a = sockets.keep(new_tcp_socket());
	int b = sockets.keep(new_tcp_socket());
	int c = sockets.keep(new_tcp_socket());
	// Declared after the sockets, so it is destroyed before them. A capacity of 2 makes the third
	// registration the one that overflows.
	Poller poller(GetParam(), 2);
	ASSERT_NE(poller.fdp, nullptr);

	EXPECT_TRUE(vantorel_fdpoll_is_empty(poller));
	EXPECT_EQ(vantorel_fdpoll_add(poller, a, 0), ret_ok);
	EXPECT_FALSE(vantorel_fdpoll_is_empty(poller));
	EXPECT_FALSE(vantorel_fdpoll_is_full(poller));
	EXPECT_EQ(vantorel_fdpoll_add(poller, b, 1), ret_ok);
	EXPECT_TRUE(vantorel_fdpoll_is_full(poller));

	// A full poller must refuse before it touches its count, which therefore stays at 2.
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fdpoll_add(poller, c, 0), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("_add: fdpoll is full !\n"), std::string::npos) << err;
	EXPECT_EQ(poller.fdp->npollfds, 2);

	// Removal and mode change both need a registered descriptor. Neither failure may disturb the
	// two entries that are present.
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fdpoll_del(poller, c), ret_error);
	EXPECT_EQ(vantorel_fdpoll_set_mode(poller, c, 1), ret_error);
	err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("Couldn't remove fd " + std::to_string(c) + "\n"), std::string::npos) << err;
	EXPECT_EQ(poller.fdp->npollfds, 2);

	// Reset and mode change keep the registration, so the count stays at 2. Only the removal that
	// follows frees a slot, which the descriptor refused earlier can then take.
	EXPECT_EQ(vantorel_fdpoll_reset(poller, a), ret_ok);
	EXPECT_EQ(vantorel_fdpoll_set_mode(poller, a, 1), ret_ok);
	EXPECT_EQ(poller.fdp->npollfds, 2);
	EXPECT_EQ(vantorel_fdpoll_del(poller, a), ret_ok);
	EXPECT_FALSE(vantorel_fdpoll_is_full(poller));
	EXPECT_EQ(vantorel_fdpoll_add(poller, c, 0), ret_ok);
	EXPECT_EQ(vantorel_fdpoll_del(poller, b), ret_ok);
	EXPECT_EQ(vantorel_fdpoll_del(poller, c), ret_ok);
	EXPECT_TRUE(vantorel_fdpoll_is_empty(poller));

	// A second removal and a negative descriptor are both refused, and the poller must still say
	// it is empty. The captured text is thrown away; reading it just ends the capture.
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fdpoll_del(poller, a), ret_error);
	EXPECT_EQ(vantorel_fdpoll_add(poller, -1, 0), ret_error);
	testing::internal::GetCapturedStderr();
	EXPECT_TRUE(vantorel_fdpoll_is_empty(poller));
}

// With nothing registered, watch returns -1, not the 0 of an ordinary time-out, yet it still waits
// for the time asked. A loop that calls it on an empty poller therefore does not spin.
TEST_P(PollerMethod, EmptyPollerWaitsNoLongerThanAsked)
{
	Poller poller(GetParam(), 10);
	auto start = clock_type::now();
	EXPECT_EQ(vantorel_fdpoll_watch(poller, 0), -1);
	EXPECT_LT(seconds_since(start), 0.5);

	start = clock_type::now();
	EXPECT_EQ(vantorel_fdpoll_watch(poller, 150), -1);
	// The lower bound is 10 ms under the 150 ms requested, which leaves room for coarse timers.
	EXPECT_GE(seconds_since(start), 0.14);
	EXPECT_LT(seconds_since(start), 1.0);
}

// With nothing registered no event could end an unlimited wait, so both -1 and 5000 ms are cut to
// about one second.
TEST(FdpollWait, EmptyPollerSleepsOneSecondAtMost)
{
	Poller poller(vantorel_poll_win32, 10);
	for (int timeout : { -1, 5000 }) {
		auto start = clock_type::now();
		EXPECT_EQ(vantorel_fdpoll_watch(poller, timeout), -1);
		double took = seconds_since(start);
		EXPECT_GE(took, 0.95) << timeout;
		/* Far from the 5 s asked for, with room for a loaded machine. */
		EXPECT_LT(took, 4.5) << timeout;
	}
}

/* A missing poller is a precondition failure: nothing is registered,
 * nothing is ready, and no wait happens. */
TEST(FdpollFrontEnd, MissingPollerIsRefused)
{
	// One capture covers all seven calls, so the message check shows only that at least one of
	// them printed it. The return values are checked call by call: ret_error for operations, 0 for
	// "not ready", -1 for a failed watch.
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fdpoll_add(NULL, 5, 0), ret_error);
	EXPECT_EQ(vantorel_fdpoll_del(NULL, 5), ret_error);
	EXPECT_EQ(vantorel_fdpoll_set_mode(NULL, 5, 1), ret_error);
	EXPECT_EQ(vantorel_fdpoll_check(NULL, 5, 0), 0);
	EXPECT_EQ(vantorel_fdpoll_check(NULL, 5, 1), 0);
	EXPECT_EQ(vantorel_fdpoll_watch(NULL, 0), -1);
	EXPECT_EQ(vantorel_fdpoll_free(NULL), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("assertion `fdp != NULL' failed"), std::string::npos) << err;

	/* A record whose table was never filled. */
	vantorel_fdpoll_t blank = {};
	// The type is valid but the function pointers are null. The front end calls through that
	// table, so it has to test an entry before using it or it would jump to address zero.
	blank.type = vantorel_poll_win32;
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fdpoll_check(&blank, 5, 0), 0);
	EXPECT_EQ(vantorel_fdpoll_watch(&blank, 0), -1);
	EXPECT_EQ(vantorel_fdpoll_add(&blank, 5, 0), ret_error);
	err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("assertion `fdp->check != NULL' failed"), std::string::npos) << err;
}

/* The bookkeeping of the select-based records: the largest descriptor is
 * recomputed only after the largest was removed, and a mode change moves
 * a descriptor between the master sets. */
template <typename Record>
void check_select_bookkeeping(vantorel_poll_type_t type)
{
	Sockets sockets;
	int fds[3];
	for (int &fd : fds)
		fd = sockets.keep(new_tcp_socket());
	// The system may hand out the numbers in any order. Sorting makes low, middle and high true by
	// value, which the checks on maxfd depend on.
	std::sort(std::begin(fds), std::end(fds));
	const int low = fds[0], middle = fds[1], high = fds[2];

	Poller poller(type, 2);
	ASSERT_NE(poller.fdp, nullptr);
	// The cast is valid only if Record is the structure that this method really allocates. Callers
	// must pair the template argument with the type, or the fields below are read from the wrong
	// place.
	Record *record = reinterpret_cast<Record *>(poller.fdp);
	// With nothing registered the largest descriptor is -1, so largest plus one, the count select
	// takes on POSIX, comes out as 0.
	EXPECT_EQ(record->sets.maxfd, -1);

	ASSERT_EQ(vantorel_fdpoll_add(poller, low, 0), ret_ok);
	ASSERT_EQ(vantorel_fdpoll_add(poller, high, 1), ret_ok);
	EXPECT_EQ(record->sets.maxfd, high);
	EXPECT_TRUE(FD_ISSET(low, &record->sets.master_rfdset));
	EXPECT_TRUE(FD_ISSET(high, &record->sets.master_wfdset));
	EXPECT_FALSE(FD_ISSET(high, &record->sets.master_rfdset));

	// Removal clears the descriptor from its set and its slot at once, but only marks the maximum
	// as stale. Until the next watch, maxfd cannot be relied on.
	ASSERT_EQ(vantorel_fdpoll_del(poller, high), ret_ok);
	EXPECT_TRUE(record->sets.maxfd_recompute);
	EXPECT_FALSE(FD_ISSET(high, &record->sets.master_wfdset));
	EXPECT_EQ(record->sets.select_fds[1], -1);
	// This call does the postponed recomputation, so maxfd falls from high to low and the mark is
	// cleared.
	EXPECT_GE(vantorel_fdpoll_watch(poller, 0), 0);   /* an unconnected socket may be readable */
	EXPECT_EQ(record->sets.maxfd, low);
	EXPECT_FALSE(record->sets.maxfd_recompute);

	/* Removing a descriptor below the largest needs no recomputation. */
	ASSERT_EQ(vantorel_fdpoll_add(poller, middle, 0), ret_ok);
	EXPECT_EQ(record->sets.maxfd, middle);
	// Here low sits in slot 0 and middle in slot 1. Removing low moves middle into slot 0, so the
	// list keeps no gaps, and maxfd is still right because middle was the largest.
	ASSERT_EQ(vantorel_fdpoll_del(poller, low), ret_ok);
	EXPECT_FALSE(record->sets.maxfd_recompute);
	EXPECT_EQ(record->sets.select_fds[0], middle);   /* the last one filled the hole */

	ASSERT_EQ(vantorel_fdpoll_set_mode(poller, middle, 1), ret_ok);
	EXPECT_FALSE(FD_ISSET(middle, &record->sets.master_rfdset));
	EXPECT_TRUE(FD_ISSET(middle, &record->sets.master_wfdset));
	// Mode 2 takes the descriptor out of both sets but keeps it registered, so the count stays at
	// 1.
	ASSERT_EQ(vantorel_fdpoll_set_mode(poller, middle, 2), ret_ok);
	EXPECT_FALSE(FD_ISSET(middle, &record->sets.master_rfdset));
	EXPECT_FALSE(FD_ISSET(middle, &record->sets.master_wfdset));
	EXPECT_EQ(poller.fdp->npollfds, 1);
}

TEST_F(PollerTest, SelectBasedBookkeeping)
{
	check_select_bookkeeping<vantorel_fdpoll_select_t>(vantorel_poll_win32);
#ifndef _WIN32
	check_select_bookkeeping<vantorel_fdpoll_posix_select_t>(vantorel_poll_select);
#endif
}

// A select time-out has separate seconds and microseconds, so 1200 ms must become 1 s and 200000
// us. Losing the remainder would end the wait near 1.0 s, under the 1.15 s bound. The result is 0
// here, since a descriptor is registered.
TEST_P(SelectBased, TimeOutOverOneSecondIsSplit)
{
	Sockets sockets;
	int idle = sockets.listener();
	Poller poller(GetParam(), 10);
	ASSERT_EQ(vantorel_fdpoll_add(poller, idle, 0), ret_ok);

	auto start = clock_type::now();
	EXPECT_EQ(vantorel_fdpoll_watch(poller, 1200), 0);
	double took = seconds_since(start);
	EXPECT_GE(took, 1.15);
	/* Only a wait gone wrong (a part taken as seconds, a lost limit)
	 * lasts this long, however loaded the machine. */
	EXPECT_LT(took, 10.0);
	EXPECT_EQ(vantorel_fdpoll_check(poller, idle, 0), 0);
}

#ifdef __linux__
// The kernel refuses to watch /dev/null through epoll, which gives a failure after the poller's
// own checks have passed. The poller must then undo its own bookkeeping.
TEST(FdpollEpoll, DescriptorTheKernelCannotWatchIsRefused)
{
	int file = open("/dev/null", O_RDONLY);
	ASSERT_GE(file, 0);
	Poller poller(vantorel_poll_epoll, 10);
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fdpoll_add(poller, file, 0), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("epoll_ctl"), std::string::npos);
	EXPECT_TRUE(vantorel_fdpoll_is_empty(poller));
	/* Registered in neither mode, it stays out of the kernel's list. */
	EXPECT_EQ(vantorel_fdpoll_add(poller, file, 2), ret_ok);
	testing::internal::CaptureStderr();
	// Leaving mode 2 is the first time the kernel sees this descriptor, and it refuses. The failed
	// mode change drops the registration altogether, so a caller must not go on treating the
	// descriptor as registered.
	EXPECT_EQ(vantorel_fdpoll_set_mode(poller, file, 0), ret_error);
	testing::internal::GetCapturedStderr();
	EXPECT_TRUE(vantorel_fdpoll_is_empty(poller));
	close(file);
}
#endif

/* --------------------------------------------------- loopback readiness */

TEST_P(PollerMethod, AcceptAndConnectReadiness)
{
	Sockets sockets;
	int listen_fd = sockets.listener();
	Poller poller(GetParam(), 10);
	ASSERT_EQ(vantorel_fdpoll_add(poller, listen_fd, 0), ret_ok);

	EXPECT_EQ(vantorel_fdpoll_watch(poller, 0), 0);
	EXPECT_EQ(vantorel_fdpoll_check(poller, listen_fd, 0), 0);

	bool pending = false;
	// A connect in progress is watched for writing, because a socket becomes writable when its
	// connect ends.
	int client = sockets.connect_nonblocking(port_of(listen_fd), &pending);
	ASSERT_EQ(vantorel_fdpoll_add(poller, client, 1), ret_ok);

	EXPECT_TRUE(wait_ready(poller, client, 1));
	// Writable only means that the connect has ended. The pending socket error tells success,
	// which is 0, from failure.
	EXPECT_EQ(socket_error(client), 0);
	EXPECT_TRUE(wait_ready(poller, listen_fd, 0));
	EXPECT_EQ(vantorel_fdpoll_check(poller, listen_fd, 1), 0);   /* asked about the other mode */

	// Accepting empties the queue, so the listener stops being readable. The client is still
	// counted by the next watch, because it still has room to write.
	int server = sockets.keep(static_cast<int>(accept(listen_fd, NULL, NULL)));
	ASSERT_GE(server, 0);
	EXPECT_EQ(vantorel_fdpoll_watch(poller, 0), 1);               /* only the writable client */
	EXPECT_EQ(vantorel_fdpoll_check(poller, listen_fd, 0), 0);
}

TEST_P(PollerMethod, RefusedConnectIsReportedWritable)
{
	Sockets sockets;
	bool pending = false;
	int client = sockets.connect_nonblocking(sockets.refusing_port(), &pending);
	Poller poller(GetParam(), 10);
	ASSERT_EQ(vantorel_fdpoll_add(poller, client, 1), ret_ok);

	ASSERT_TRUE(wait_ready(poller, client, 1));
#ifdef _WIN32
	/* Winsock tells of the failure in the exception set alone. */
	auto *record = reinterpret_cast<vantorel_fdpoll_select_t *>(poller.fdp);
	// The working write set does not hold the client, yet it was reported writable above. The
	// check for writing therefore has to consult the exception set too.
	EXPECT_FALSE(FD_ISSET(client, &record->sets.working_wfdset));
	EXPECT_TRUE(FD_ISSET(client, &record->sets.working_efdset));
#endif
	EXPECT_EQ(socket_error(client), err_refused);
}

TEST_P(PollerMethod, FullSendBufferWaitsForRoom)
{
	Sockets sockets;
	Pair pair = sockets.connected(sockets.listener());
	Poller poller(GetParam(), 10);

	/* Fill the pipe: the peer reads nothing yet. */
	std::vector<char> block(64 * 1024, 'x');
	// A fatal assertion inside a helper leaves only the helper. This macro makes the test stop as
	// well, since a buffer that is not full would make the rest meaningless.
	ASSERT_NO_FATAL_FAILURE(fill_send_buffer(pair.client, block));
	ASSERT_EQ(vantorel_fdpoll_add(poller, pair.client, 1), ret_ok);
	ASSERT_EQ(vantorel_fdpoll_add(poller, pair.server, 0), ret_ok);

	ASSERT_TRUE(wait_ready(poller, pair.server, 0));
	EXPECT_EQ(vantorel_fdpoll_check(poller, pair.client, 1), 0);

	/* The peer drains what arrives until the writer has room again. */
	auto deadline = clock_type::now() + std::chrono::seconds(10);
	long long drained = 0;
	bool writable = false;
	while (!writable && clock_type::now() < deadline) {
		int n;
		// The inner loop reads until nothing is left, and ends on 0 or an error. It depends on the
		// peer's socket not blocking.
		while ((n = recv_bytes(pair.server, block.data(), static_cast<int>(block.size()))) > 0)
			drained += n;
		// A positive count may come from the readable peer alone, so the writer has to be checked
		// by itself.
		if (vantorel_fdpoll_watch(poller, 100) > 0)
			writable = vantorel_fdpoll_check(poller, pair.client, 1) != 0;
	}
	EXPECT_TRUE(writable);
	EXPECT_GT(drained, 0);
	EXPECT_GT(send_bytes(pair.client, block.data(), 1), 0);
}

TEST_P(PollerMethod, HalfCloseAndResetAreReadable)
{
	Sockets sockets;
	int listen_fd = sockets.listener();
	Pair half = sockets.connected(listen_fd);
	Pair reset = sockets.connected(listen_fd);
	Poller poller(GetParam(), 10);
	ASSERT_EQ(vantorel_fdpoll_add(poller, half.client, 0), ret_ok);
	ASSERT_EQ(vantorel_fdpoll_add(poller, reset.client, 0), ret_ok);
	EXPECT_EQ(vantorel_fdpoll_watch(poller, 0), 0);

	/* Half close: end of stream to read, and the way back stays open. */
	ASSERT_EQ(shutdown(half.server, 1), 0);
	ASSERT_TRUE(wait_ready(poller, half.client, 0));
	char byte;
	EXPECT_EQ(recv_bytes(half.client, &byte, 1), 0);
	// At end of stream the socket stays readable for good, so it would be reported by every later
	// watch for reading. Switching to writing also shows that the other direction still works.
	ASSERT_EQ(vantorel_fdpoll_set_mode(poller, half.client, 1), ret_ok);
	EXPECT_TRUE(wait_ready(poller, half.client, 1));
	EXPECT_EQ(send_bytes(half.client, "z", 1), 1);
	EXPECT_EQ(vantorel_fdpoll_check(poller, reset.client, 0), 0);

	/* Reset: the peer closes with a zero linger. */
	struct linger abortive;
	// Linger switched on with a time of zero makes close abort the connection with a reset instead
	// of ending it in order.
	abortive.l_onoff = 1;
	abortive.l_linger = 0;
	ASSERT_EQ(setsockopt(reset.server, SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&abortive), sizeof(abortive)), 0);
	sockets.close_now(reset.server);
	ASSERT_TRUE(wait_ready(poller, reset.client, 0));
	int got = recv_bytes(reset.client, &byte, 1);
#ifdef _WIN32
	/* Wine's abortive close may end the stream without a reset. */
	EXPECT_TRUE(got == 0 || (got == -1 && last_error() == err_reset)) << got;
#else
	EXPECT_EQ(got, -1);
	EXPECT_EQ(last_error(), err_reset);
#endif
}

// Sixteen sockets are watched for reading and three get a byte. The count, the check of each
// descriptor and the ready list must all agree on those three; then one is read and one removed to
// see that stale readiness disappears.
TEST_P(PollerMethod, OnlyActiveDescriptorsAreReported)
{
	Sockets sockets;
	int listen_fd = sockets.listener();
	std::vector<Pair> pairs;
	for (int i = 0; i < 8; i++)
		pairs.push_back(sockets.connected(listen_fd));

	Poller poller(GetParam(), 32);
	for (const Pair &p : pairs) {
		ASSERT_EQ(vantorel_fdpoll_add(poller, p.client, 0), ret_ok);
		ASSERT_EQ(vantorel_fdpoll_add(poller, p.server, 0), ret_ok);
	}
	/* Registered in neither mode: never reported, though data waits. */
	Pair parked = sockets.connected(listen_fd);
	ASSERT_EQ(vantorel_fdpoll_add(poller, parked.server, 2), ret_ok);
	ASSERT_EQ(send_bytes(parked.client, "p", 1), 1);

	// These are the receiving ends; the bytes are sent from the other end of each pair.
	std::vector<int> active = { pairs[1].server, pairs[4].client, pairs[6].server };
	ASSERT_EQ(send_bytes(pairs[1].client, "a", 1), 1);
	ASSERT_EQ(send_bytes(pairs[4].server, "b", 1), 1);
	ASSERT_EQ(send_bytes(pairs[6].client, "c", 1), 1);

	auto deadline = clock_type::now() + std::chrono::seconds(5);
	int ready = 0;
	// Watch returns as soon as one descriptor is ready, so an early call may count 1 or 2. It is
	// repeated until all three bytes have arrived or the deadline passes.
	while (ready < 3 && clock_type::now() < deadline)
		ready = vantorel_fdpoll_watch(poller, 100);
	EXPECT_EQ(ready, 3);
	for (const Pair &p : pairs) {
		for (int fd : { p.client, p.server }) {
			bool expected = std::find(active.begin(), active.end(), fd) != active.end();
			EXPECT_EQ(vantorel_fdpoll_check(poller, fd, 0) != 0, expected) << fd;
			EXPECT_EQ(vantorel_fdpoll_check(poller, fd, 1), 0) << fd;
		}
	}
	EXPECT_EQ(vantorel_fdpoll_check(poller, parked.server, 0), 0);
	EXPECT_EQ(vantorel_fdpoll_check(poller, parked.server, 2), 0);

	/* The ready list names exactly the active ones. */
	std::vector<int> listed;
	// The cursor keeps the position between calls and must start at 0 for each walk. A zero return
	// ends the walk.
	int cursor = 0, fd = -1;
	while (vantorel_fdpoll_next_ready(poller, &cursor, &fd))
		listed.push_back(fd);
	// Both lists are sorted so that the comparison does not depend on the order in which a method
	// lists its ready descriptors.
	std::sort(listed.begin(), listed.end());
	std::vector<int> expected_list = active;
	std::sort(expected_list.begin(), expected_list.end());
	EXPECT_EQ(listed, expected_list);

	/* Consumed and removed descriptors are no longer reported. */
	char byte;
	EXPECT_EQ(recv_bytes(pairs[1].server, &byte, 1), 1);
	EXPECT_EQ(vantorel_fdpoll_del(poller, pairs[4].client), ret_ok);
	// Of the three, one was read and one removed, which leaves 1. The remaining byte was never
	// read, so its socket is reported again: readiness lasts until the data is consumed.
	EXPECT_EQ(vantorel_fdpoll_watch(poller, 0), 1);
	EXPECT_TRUE(vantorel_fdpoll_check(poller, pairs[6].server, 0));
	EXPECT_FALSE(vantorel_fdpoll_check(poller, pairs[1].server, 0));
	EXPECT_FALSE(vantorel_fdpoll_check(poller, pairs[4].client, 0));
	cursor = 0;
	listed.clear();
	while (vantorel_fdpoll_next_ready(poller, &cursor, &fd))
		listed.push_back(fd);
	EXPECT_EQ(listed, std::vector<int>{pairs[6].server});
}

// Runs every PollerMethod test once for each method that built_methods returns; the SelectBased
// tests get their own, narrower list.
INSTANTIATE_TEST_SUITE_P(Methods, PollerMethod, testing::ValuesIn(built_methods()), method_name);
INSTANTIATE_TEST_SUITE_P(Methods, SelectBased, testing::ValuesIn(select_based_methods()), method_name);

#ifdef __linux__
/* Ten thousand open loopback connections, a few of them active: the
 * pollers without a set limit report exactly the active ones. */
TEST(FdpollMany, TenThousandConnectionsOnlyActiveReported)
{
	const int pair_count = 5000;
	// The 10000 sockets need 10064 descriptors in all; the extra 64 cover the listener, the
	// standard streams and whatever else the process holds open.
	const rlim_t needed = 2 * pair_count + 64;

	struct rlimit limit;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
	if (limit.rlim_max < needed)
		GTEST_SKIP() << "hard descriptor limit " << limit.rlim_max << " is below " << needed;
	// A process may raise its soft limit up to the hard one without privileges. The old values
	// stay in limit so that they can be put back at the end.
	if (limit.rlim_cur < needed) {
		struct rlimit raised = limit;
		raised.rlim_cur = needed;
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
	}

	{
		// The inner block ends the life of the sockets before the limit is lowered again.
		Sockets sockets;
		int listen_fd = sockets.listener(4096);
		std::vector<Pair> pairs;
		pairs.reserve(pair_count);
		for (int i = 0; i < pair_count; i++) {
			pairs.push_back(sockets.connected(listen_fd));
			ASSERT_GE(pairs.back().server, 0);
		}

		// The same connections serve both methods in turn. The select-based ones are left out
		// because their sets hold 1024 descriptors here.
		for (vantorel_poll_type_t type : { vantorel_poll_epoll, vantorel_poll_poll }) {
			SCOPED_TRACE(type);
			Poller poller(type, 2 * pair_count);
			for (const Pair &p : pairs) {
				ASSERT_EQ(vantorel_fdpoll_add(poller, p.client, 0), ret_ok);
				ASSERT_EQ(vantorel_fdpoll_add(poller, p.server, 0), ret_ok);
			}
			EXPECT_TRUE(vantorel_fdpoll_is_full(poller));
			EXPECT_EQ(vantorel_fdpoll_watch(poller, 0), 0);

			/* Clients 17 and 4999 and server 2500 get a byte. */
			ASSERT_EQ(send_bytes(pairs[17].server, "a", 1), 1);
			ASSERT_EQ(send_bytes(pairs[2500].client, "b", 1), 1);
			ASSERT_EQ(send_bytes(pairs[4999].server, "c", 1), 1);
			std::vector<int> active = { pairs[17].client, pairs[2500].server, pairs[4999].client };

			auto deadline = clock_type::now() + std::chrono::seconds(5);
			int ready = 0;
			while (ready < 3 && clock_type::now() < deadline)
				ready = vantorel_fdpoll_watch(poller, 100);
			EXPECT_EQ(ready, 3);

			// Every reported descriptor must be in the active list and the total must be 3, so
			// neither a false report nor a missed one can pass.
			int reported = 0;
			for (const Pair &p : pairs) {
				for (int fd : { p.client, p.server }) {
					if (vantorel_fdpoll_check(poller, fd, 0)) {
						reported++;
						EXPECT_NE(std::find(active.begin(), active.end(), fd), active.end()) << fd;
					}
				}
			}
			EXPECT_EQ(reported, 3);

			// Reading the bytes back makes all connections quiet again. Otherwise the first watch
			// of the next method would not return 0.
			char byte;
			for (int fd : active)
				EXPECT_EQ(recv_bytes(fd, &byte, 1), 1);
			EXPECT_EQ(vantorel_fdpoll_watch(poller, 0), 0);
		}
	}
	setrlimit(RLIMIT_NOFILE, &limit);
}
#endif
