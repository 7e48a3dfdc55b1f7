/* What a block of code writes to the standard streams, for the suites
 * that check the messages of the code under test. */
#ifndef VANTOREL_TESTS_CAPTURE_H
#define VANTOREL_TESTS_CAPTURE_H

#include <gtest/gtest.h>

#include <string>

namespace vantorel_test {

/* Standard error of a block of code. */
template <typename F> std::string stderr_of(F &&f)
{
	testing::internal::CaptureStderr();
	f();
	return testing::internal::GetCapturedStderr();
}

/* Standard output of a block of code. */
template <typename F> std::string stdout_of(F &&f)
{
	testing::internal::CaptureStdout();
	f();
	return testing::internal::GetCapturedStdout();
}

inline bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

} // namespace vantorel_test

#endif
