/* What the date codec tests share: the printer's text of a broken-down
 * time, the long names, and moments spread over the accepted range. */
#ifndef VANTOREL_TESTS_DATE_CASES_H
#define VANTOREL_TESTS_DATE_CASES_H

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/dtm.h"

namespace vantorel_test {

inline std::string printed(const struct tm &tm)
{
	char area[VANTOREL_DTM_SIZE_GMTTM_BUF];
	size_t n = vantorel_dtm_gmttm2str(area, sizeof area, &tm);
	return std::string(area, n);
}

template <typename... Args>
inline std::string fmt(const char *format, Args... args)
{
	char text[128];
	std::snprintf(text, sizeof text, format, args...);
	return text;
}

inline const char *const long_wdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
inline const char *const long_months[] = {"January", "February", "March", "April", "May", "June", "July",
                                   "August", "September", "October", "November", "December"};

/* Moments spread over every month, week day and the whole accepted range:
 * the first and last second, leap days, single- and two-digit days. */
inline std::vector<time_t> sample_moments()
{
	std::vector<time_t> moments = {0, 784111777, 951782400 /* 2000-02-29 */, 2114380799 /* 2036-12-31 23:59:59 */};
	/* steps of 291 days and a bit from 1970 to 2036: months, days and week days rotate */
	for (int i = 0; i < 84; i++)
		moments.push_back(static_cast<time_t>(86400LL * 291 * i + 3600LL * (i % 24) + 61LL * i));
	return moments;
}

} // namespace vantorel_test

#endif
