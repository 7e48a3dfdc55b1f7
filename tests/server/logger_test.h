/* Helpers of the logger tests: a writer configured from text, a logger
 * of the "testlog" plug-in, and pending text of a given size. */
#ifndef VANTOREL_TESTS_LOGGER_TEST_H
#define VANTOREL_TESTS_LOGGER_TEST_H

#include <string>

#include <gtest/gtest.h>

#include "server/logger.h"
#include "server/logger_writer.h"
#include "tests/server/server_test.h"

namespace vantorel_test {

/* A writer configured from "key = value" lines under "w". */
struct Writer {
	vantorel_logger_writer_t w;
	Writer() { vantorel_logger_writer_init(&w); }
	~Writer() { vantorel_logger_writer_mrproper(&w); }
	Writer(const Writer &)            = delete;
	Writer &operator=(const Writer &) = delete;

	ret_t configure(const std::string &lines)
	{
		Tree tree;
		EXPECT_EQ(ret_ok, tree.parse("w = 1\n" + lines));
		vantorel_config_node_t *node = NULL;
		EXPECT_EQ(ret_ok, vantorel_config_node_get(&tree.root, "w", &node));
		return vantorel_logger_writer_configure(&w, node);
	}

	void append(const std::string &text)
	{
		vantorel_buffer_t *buf = NULL;
		vantorel_logger_writer_get_buf(&w, &buf);
		vantorel_buffer_add(buf, text.data(), text.size());
	}
};

inline std::string pending_bytes(size_t n)
{
	std::string text;
	for (size_t i = 0; text.size() < n; i++)
		text += "line " + std::to_string(i) + "\n";
	text.resize(n - 1);
	return text + "\n";
}

/* A logger of the "testlog" plug-in over a writer configured by `lines`. */
struct TestLog {
	Loader             loader;
	vantorel_logger_t *logger = NULL;
	explicit TestLog(const std::string &lines)
	{
		vantorel_plugin_info_t *info = NULL;
		EXPECT_EQ(ret_ok, vantorel_plugin_loader_get_kind(&loader, "logger", "testlog", vantorel_logger,
		                                                  vantorel_plugin_uses_instance, &info));
		Tree tree;
		EXPECT_EQ(ret_ok, tree.parse("logger = testlog\n" + lines));
		vantorel_config_node_t *node = NULL;
		EXPECT_EQ(ret_ok, vantorel_config_node_get(&tree.root, "logger", &node));
		EXPECT_EQ(ret_ok, ((vantorel_logger_func_new_t)info->instance)(&logger, node));
	}
	~TestLog()
	{
		if (logger != NULL)
			vantorel_logger_free(logger);
	}
};


/* Opening a system-log writer succeeds where the platform's system log
 * can be reached, and says why not where it cannot. */
inline void check_system_log(bool reachable)
{
	Writer writer;
	ASSERT_EQ(ret_ok, writer.configure("w!type = syslog\n"));
	std::string err = stderr_of([&] {
		EXPECT_EQ(reachable ? ret_ok : ret_error, vantorel_logger_writer_open(&writer.w));
	});
	EXPECT_EQ(reachable, (bool)writer.w.syslog_open);
	if (reachable) {
		EXPECT_EQ("", err);
		writer.append("vantorel test line\n");
		EXPECT_EQ(ret_ok, vantorel_logger_writer_flush(&writer.w));
		EXPECT_EQ(0u, writer.w.buffer.len);
	} else {
		EXPECT_TRUE(contains(err, "Couldn't open the system log")) << err;
		EXPECT_TRUE(contains(err, "Logger writer (syslog): the system log cannot be reached")) << err;
	}
}

} // namespace vantorel_test

#endif
