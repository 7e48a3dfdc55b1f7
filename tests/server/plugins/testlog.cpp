/* Test plug-in "testlog": a logger over a log writer configured from the
 * logger's own node.  An access line is "access REQUEST\n", an error line
 * "error CODE REQUEST\n".  Exports the number of times its init function
 * ran. */
#include <cstdlib>

#include "server/connection.h"
#include "server/logger.h"
#include "server/logger_writer.h"
#include "server/plugin_loader.h"

namespace {

// Collects access, error and plain text lines in the buffer of a log writer embedded in the
// logger's own record, and passes opening, flushing and reopening on to that writer. The
// constructor prepares the writer, installs the functions and then configures the writer from the
// given node; opening it is left to the module's init function. The write functions append to the
// buffer the writer hands out and never flush it themselves, so a line can stay pending until the
// writer sends it on.
struct testlog_t {
	vantorel_logger_t        logger;
	vantorel_logger_writer_t writer;
};

testlog_t *self_of(vantorel_logger_t *logger)
{
	// Valid only while logger stays the first member of testlog_t, so that both share one address.
	return (testlog_t *)logger;
}

ret_t init(void *logger)
{
	return vantorel_logger_writer_open(&self_of((vantorel_logger_t *)logger)->writer);
}

ret_t release(void *logger)
{
	// Releases what the writer holds and leaves the memory of the record itself alone.
	return vantorel_logger_writer_mrproper(&self_of((vantorel_logger_t *)logger)->writer);
}

ret_t flush(vantorel_logger_t *logger)
{
	return vantorel_logger_writer_flush(&self_of(logger)->writer);
}

ret_t reopen(vantorel_logger_t *logger)
{
	return vantorel_logger_writer_reopen(&self_of(logger)->writer);
}

ret_t write_access(vantorel_logger_t *logger, vantorel_connection_t *conn)
{
	vantorel_buffer_t *out = NULL;
	vantorel_logger_writer_get_buf(&self_of(logger)->writer, &out);
	vantorel_buffer_add(out, "access ", 7);
	vantorel_buffer_add_buffer(out, &conn->request);
	return vantorel_buffer_add_char(out, '\n');
}

ret_t write_error(vantorel_logger_t *logger, vantorel_connection_t *conn)
{
	vantorel_buffer_t *out = NULL;
	vantorel_logger_writer_get_buf(&self_of(logger)->writer, &out);
	// With error code 404 and request "/x" the line becomes "error 404 /x" and a newline.
	vantorel_buffer_add_va(out, "error %d ", (int)conn->error_code);
	vantorel_buffer_add_buffer(out, &conn->request);
	return vantorel_buffer_add_char(out, '\n');
}

ret_t write_string(vantorel_logger_t *logger, const char *text)
{
	vantorel_buffer_t *out = NULL;
	vantorel_logger_writer_get_buf(&self_of(logger)->writer, &out);
	// Adds no newline, unlike the access and error lines; the text must bring its own.
	return vantorel_buffer_add(out, text, strlen(text));
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_testlog_new(vantorel_logger_t **logger, vantorel_config_node_t *config);

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_testlog_info = {
	vantorel_logger, VANTOREL_PLUGIN_FUNC(vantorel_logger_testlog_new), NULL, "testlog"};

VANTOREL_PLUGIN_EXPORT int vantorel_testlog_init_count = 0;

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_testlog_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
	vantorel_testlog_init_count++;
}

ret_t vantorel_logger_testlog_new(vantorel_logger_t **logger, vantorel_config_node_t *config)
{
	testlog_t *n = (testlog_t *)malloc(sizeof(testlog_t));
	VANTOREL_RETURN_IF_NOMEM(n);

	ret_t ret = vantorel_logger_init_base(&n->logger, &vantorel_testlog_info);
	if (ret != ret_ok) {
		// The writer is not initialised yet and release is not installed, so a plain free is
		// enough here.
		free(n);
		return ret;
	}
	// Must come before release can run, since release tears the writer down.
	vantorel_logger_writer_init(&n->writer);
	n->logger.module.init  = init;
	n->logger.module.free  = release;
	n->logger.flush        = flush;
	n->logger.reopen       = reopen;
	n->logger.write_access = write_access;
	n->logger.write_error  = write_error;
	n->logger.write_string = write_string;

	// Without a node the writer keeps the settings its init function gave it.
	ret = config != NULL ? vantorel_logger_writer_configure(&n->writer, config) : ret_ok;
	if (ret != ret_ok) {
		// The functions are installed by now, so the logger goes through the regular release; the
		// caller's pointer stays unset.
		vantorel_logger_free(&n->logger);
		return ret;
	}
	*logger = &n->logger;
	return ret_ok;
}

} // extern "C"
