/* Tracing on Linux: the whole path from the environment variable
 * through vantorel_init() in a child process. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/init.h"
#include "base/trace.h"
#include "tests/support/process.h"

namespace {

/* The child: when started by the test below it does what a program does
 * (start the library, trace) and ends before any test runs. */
const bool child_ran = [] {
	if (getenv("VANTOREL_TEST_TRACE_CHILD") == NULL)
		return false;
	if (vantorel_init() != ret_ok)
		std::exit(2);
	VANTOREL_TRACE("handler_file", "child %d\n", 1);
	VANTOREL_TRACE("handler", "not selected by handler_file\n");
	vantorel_mrproper();
	std::exit(0);
}();

/* Start this test program as the child, with VANTOREL_TRACE set to
 * `value` (or unset for null), and answer what it printed. */
std::string child_output(const char *value)
{
	std::vector<std::string> command = {"env", "-u", "VANTOREL_TRACE", "VANTOREL_TEST_TRACE_CHILD=1"};
	if (value != NULL)
		command.push_back(std::string("VANTOREL_TRACE=") + value);
	command.push_back("/proc/" + std::to_string(getpid()) + "/exe");

	vantorel_test::process_result run = vantorel_test::run_process(command);
	EXPECT_EQ(run.exit_code, 0) << "VANTOREL_TRACE=" << (value != NULL ? value : "(unset)");
	return run.out;
}

const char child_line[] = R"(\s*test_trace_posix\.cpp:\d{4} \(\s*operator\(\)\): child 1\n)";
const char hidden_line[] = R"(\s*test_trace_posix\.cpp:\d{4} \(\s*operator\(\)\): not selected by handler_file\n)";
const char time_prefix[] = R"(\[\d\d/\d\d/\d{4}:\d\d:\d\d:\d\d\] )";

} // namespace

TEST(TraceChild, EnvironmentSelectsAtStartUp)
{
	EXPECT_FALSE(child_ran);
	EXPECT_EQ(child_output(NULL), "");
	EXPECT_EQ(child_output("none"), "");
	EXPECT_EQ(child_output("None"), "");

	std::string all = child_output("all,time");
	EXPECT_TRUE(std::regex_match(all, std::regex(std::string(time_prefix) + child_line +
	                                             time_prefix + hidden_line))) << all;

	std::string one = child_output("handler_file,thread");
	EXPECT_TRUE(std::regex_match(one, std::regex(std::string(R"(\{[^}]+\} )") + child_line))) << one;
}
