/* The cached clock, read through its exported variables as the other
 * libraries read it, and compared with the C library's own conversions. */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "base/bogotime.h"
#include "base/dtm.h"
#include "tests/support/support.h"

using vantorel_test::local_time;
using vantorel_test::str;
using vantorel_test::utc_time;

namespace {

long platform_timezone()
{
#ifdef _WIN32
	return _timezone;
#else
	return timezone;
#endif
}

void set_zone(const char *tz)
{
#ifdef _WIN32
	_putenv_s("TZ", tz);
	_tzset();
#else
	setenv("TZ", tz, 1);
	tzset();
#endif
}

void unset_zone()
{
#ifdef _WIN32
	_putenv_s("TZ", "");
	_tzset();
#else
	unsetenv("TZ");
	tzset();
#endif
}

bool same_tm(const struct tm &a, const struct tm &b)
{
	return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour &&
	       a.tm_mday == b.tm_mday && a.tm_mon == b.tm_mon && a.tm_year == b.tm_year &&
	       a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday && a.tm_isdst == b.tm_isdst;
}

/* A value no conversion writes: it shows whether an update touched the clock. */
constexpr int untouched = 99;

class Clock : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(vantorel_bogotime_init(), ret_ok);
		vantorel_bogonow_now = 0;   /* whatever an earlier test left */
	}
	void TearDown() override
	{
		unset_zone();
		vantorel_bogonow_now = 0;
	}
};

} // namespace

TEST_F(Clock, UpdateCopiesTheSystemTimeInEveryForm)
{
	time_t before = time(NULL);
	ASSERT_EQ(vantorel_bogotime_update(), ret_ok);
	time_t after = time(NULL);

	time_t now = vantorel_bogonow_now;
	EXPECT_GE(now, before);
	EXPECT_LE(now, after);

	struct tm gmt = utc_time(now);
	EXPECT_TRUE(same_tm(vantorel_bogonow_tmgmt, gmt));
	EXPECT_TRUE(same_tm(vantorel_bogonow_tmloc, local_time(now)));

	char expected[64];
	ASSERT_GT(std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &gmt), 0u);
	EXPECT_EQ(str(vantorel_bogonow_strgmt), expected);
	EXPECT_EQ(vantorel_bogonow_strgmt.len, 29u);
	EXPECT_EQ(vantorel_dtm_str2time(vantorel_bogonow_strgmt.buf), now);

	/* The lock operations are the seam of a threaded build. */
	EXPECT_EQ(vantorel_bogotime_lock_read(), ret_ok);
	EXPECT_EQ(vantorel_bogotime_release(), ret_ok);
}

TEST_F(Clock, ZoneSignAndHours)
{
	struct Zone { const char *tz; long seconds_west; cint_t sign; cint_t hours; };
	const Zone zones[] = {
		{"UTC0",     0,      '+', 0},
		{"XYZ5",     18000,  '+', 5},
		{"XYZ-3:30", -12600, '-', 3},
		{"XYZ+9:59", 35940,  '+', 9},
	};
	for (const Zone &z : zones) {
		set_zone(z.tz);
		ASSERT_EQ(platform_timezone(), z.seconds_west) << z.tz;
		vantorel_bogonow_now = 0;
		ASSERT_EQ(vantorel_bogotime_update(), ret_ok);
		EXPECT_EQ(vantorel_bogonow_tzloc_sign, z.sign) << z.tz;
		EXPECT_EQ(vantorel_bogonow_tzloc_offset, z.hours) << z.tz;
		EXPECT_TRUE(same_tm(vantorel_bogonow_tmloc, local_time(vantorel_bogonow_now))) << z.tz;
	}
}

TEST_F(Clock, SameSecondChangesNothing)
{
	/* Two updates inside one second of the system clock; a second boundary
	 * between them only means another try. */
	for (int attempt = 0; attempt < 20; attempt++) {
		vantorel_bogonow_now = 0;
		time_t start = time(NULL);
		ASSERT_EQ(vantorel_bogotime_update(), ret_ok);
		vantorel_bogonow_tmloc.tm_isdst = untouched;
		ASSERT_EQ(vantorel_bogotime_try_update(), ret_ok);
		if (time(NULL) != start)
			continue;
		EXPECT_EQ(vantorel_bogonow_now, start);
		EXPECT_EQ(vantorel_bogonow_tmloc.tm_isdst, untouched);
		return;
	}
	FAIL() << "never two updates within one second";
}

TEST_F(Clock, NeverMovesBackwards)
{
	ASSERT_EQ(vantorel_bogotime_update(), ret_ok);
	std::string text = str(vantorel_bogonow_strgmt);

	/* The system clock set back by an hour, as seen from the cache. */
	time_t ahead = time(NULL) + 3600;
	vantorel_bogonow_now = ahead;
	vantorel_bogonow_tmloc.tm_isdst = untouched;
	ASSERT_EQ(vantorel_bogotime_update(), ret_ok);
	EXPECT_EQ(vantorel_bogonow_now, ahead);
	EXPECT_EQ(vantorel_bogonow_tmloc.tm_isdst, untouched);
	EXPECT_EQ(str(vantorel_bogonow_strgmt), text);

	/* Once the system time has passed it, the clock follows again. */
	vantorel_bogonow_now = time(NULL) - 1;
	ASSERT_EQ(vantorel_bogotime_update(), ret_ok);
	EXPECT_GE(vantorel_bogonow_now, time(NULL) - 1);
	EXPECT_NE(vantorel_bogonow_tmloc.tm_isdst, untouched);
}

TEST_F(Clock, AdvancesWithTheSecond)
{
	ASSERT_EQ(vantorel_bogotime_update(), ret_ok);
	time_t first = vantorel_bogonow_now;
	std::string first_text = str(vantorel_bogonow_strgmt);

	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	while (time(NULL) <= first && std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	ASSERT_GT(time(NULL), first) << "the system clock did not advance";

	ASSERT_EQ(vantorel_bogotime_update(), ret_ok);
	EXPECT_GT(vantorel_bogonow_now, first);
	EXPECT_NE(str(vantorel_bogonow_strgmt), first_text);
	EXPECT_EQ(vantorel_dtm_str2time(vantorel_bogonow_strgmt.buf), vantorel_bogonow_now);
}

TEST_F(Clock, InitOnceAndFree)
{
	ASSERT_EQ(vantorel_bogotime_update(), ret_ok);
	time_t now = vantorel_bogonow_now;

	/* Set up already: a second init leaves the clock alone. */
	EXPECT_EQ(vantorel_bogotime_init(), ret_ok);
	EXPECT_EQ(vantorel_bogonow_now, now);

	EXPECT_EQ(vantorel_bogotime_free(), ret_ok);
	EXPECT_EQ(vantorel_bogonow_strgmt.buf, nullptr);
	EXPECT_EQ(vantorel_bogonow_strgmt.len, 0u);

	/* After a release the next init starts from scratch. */
	vantorel_bogonow_tzloc_sign = '-';
	EXPECT_EQ(vantorel_bogotime_init(), ret_ok);
	EXPECT_EQ(vantorel_bogonow_now, 0);
	EXPECT_EQ(vantorel_bogonow_tzloc_sign, '+');
	EXPECT_EQ(vantorel_bogonow_tzloc_offset, 0);
	EXPECT_EQ(str(vantorel_bogonow_strgmt), "");
}
