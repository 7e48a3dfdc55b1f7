/* A "w3c" logger on a file of a temporary directory, and the header
 * lines it writes at the fixed clock of the tests. */
#ifndef VANTOREL_TESTS_W3C_FIXTURE_H
#define VANTOREL_TESTS_W3C_FIXTURE_H

#include <string>

#include "plugins/w3c/logger_w3c.h"
#include "tests/plugins/logger_fixture.h"

namespace vantorel_test {

inline constexpr char header_lines[] = "#Version: 1.0\n"
                                      "#Date: 21-Dec-2026 12:49:15\n"
                                      "#Fields: time cs-method cs-uri\n";

/* A "w3c" logger writing to log/access.log of a temporary directory. */
struct W3cFile {
	TempDir     dir;
	std::string path = dir.path() + "/access.log";
	Logger      log{"w3c", "logger = w3c\n"
	                       "logger!all!type = file\n"
	                       "logger!all!filename = " + path + "\n"};

	W3cFile()
	{
		set_clock(1766321355, 2026, 12, 21, 12, 49, 15);
		EXPECT_EQ(ret_ok, log.made);
		if (log.logger != NULL) {
			EXPECT_EQ(ret_ok, vantorel_logger_init(log));
		}
	}
	std::string content() const { return read_file(path); }
};

} // namespace vantorel_test

#endif
