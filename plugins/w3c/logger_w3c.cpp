/* The "w3c" logger plug-in: see plugins/w3c/logger_w3c.h.
 *
 * Lines are appended to the writer's buffer; the periodic flush of the
 * main step writes them out.  Error lines, and free text that fills the
 * buffer, ask for a flush at once, through the logger base so that
 * backup mode is honoured. */
#include "plugins/w3c/logger_w3c.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/bogotime.h"
#include "base/http.h"
#include "base/platform.h"
#include "server/connection.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"

namespace {

constexpr const char *month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

constexpr size_t now_buf_size = 64;

vantorel_logger_w3c_t *self_of(vantorel_logger_t *logger)
{
	return VANTOREL_LOGGER_W3C(logger);
}

/* The clock of the connection's thread.  The server runs its requests in
 * one thread, driven by the main step, which refreshes the cached clock:
 * that clock is the thread's. */
time_t clock_now()
{
	return vantorel_bogonow_now;
}

const struct tm &clock_local()
{
	return vantorel_bogonow_tmloc;
}

/* The time prefix is rebuilt once per clock second. */
void update_time_prefix(vantorel_logger_w3c_t *self)
{
	time_t now = clock_now();
	if (now == self->now_time)
		return;

	const struct tm &local = clock_local();
	self->now_time         = now;
	vantorel_buffer_clean(&self->now_buf);
	vantorel_buffer_add_va(&self->now_buf, "%02d:%02d:%02d ", local.tm_hour, local.tm_min, local.tm_sec);
}

constexpr std::string_view header_start = "#Version: 1.0\n";

void add_header_once(vantorel_logger_w3c_t *self, vantorel_buffer_t *out)
{
	if (self->header_added)
		return;

	const struct tm &local = clock_local();
	int              month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
	vantorel_buffer_add_va(out,
	                       "#Version: 1.0\n"
	                       "#Date: %02d-%s-%4d %02d:%02d:%02d\n"
	                       "#Fields: time cs-method cs-uri\n",
	                       local.tm_mday, month_names[month], local.tm_year + 1900, local.tm_hour, local.tm_min,
	                       local.tm_sec);
	self->header_added = true;
}

/* Whether the writer's file already holds lines, and so its header.  A
 * server that restarts or reloads makes a new logger on the same file;
 * only a file that starts empty gets the header lines. */
bool file_has_content(vantorel_logger_w3c_t *self)
{
	struct stat info;
	return self->writer.type == vantorel_logger_writer_file && self->writer.filename.len > 0 &&
	       vantorel_win32_stat(self->writer.filename.buf, &info) == 0 && info.st_size > 0;
}

/* A file reopened after rotation starts empty: the header goes before
 * the lines still waiting for it, or before the next one. */
ret_t header_for_new_file(vantorel_logger_w3c_t *self)
{
	if (self->writer.type != vantorel_logger_writer_file)
		return ret_ok;
	if (file_has_content(self)) {
		self->header_added = true;
		return ret_ok;
	}
	vantorel_buffer_t *pending = &self->writer.buffer;
	std::string_view waiting(pending->buf != NULL ? pending->buf : "", pending->len);
	if (waiting.substr(0, header_start.size()) == header_start)
		return ret_ok;
	self->header_added = false;
	if (pending->len == 0)
		return ret_ok;

	vantorel_buffer_t head = VANTOREL_BUF_INIT;
	add_header_once(self, &head);
	ret_t ret = vantorel_buffer_add_buffer(&head, pending);
	if (ret == ret_ok) {
		vantorel_buffer_clean(pending);
		ret = vantorel_buffer_add_buffer(pending, &head);
	}
	vantorel_buffer_mrproper(&head);
	return ret;
}

/* "METHOD URI" of the request, each escaped; a request refused before its
 * head was understood has "-" for what it lacks. */
void add_request(vantorel_buffer_t *out, vantorel_connection_t *conn)
{
	const char *method     = NULL;
	cuint_t     method_len = 0;
	if (vantorel_http_method_to_string(conn->header.method, &method, &method_len) != ret_ok)
		method_len = 0;
	vantorel_logger_add_field(out, method, method_len);
	vantorel_buffer_add_char(out, ' ');

	vantorel_buffer_t *uri = conn->request_original.len > 0 ? &conn->request_original : &conn->request;
	vantorel_logger_add_field(out, uri->buf, uri->len);
	vantorel_buffer_add_char(out, '\n');
}

/* Steps shared by both kinds of line: the buffer, the time prefix, and
 * the header lines before the first line. */
ret_t begin_line(vantorel_logger_w3c_t *self, vantorel_buffer_t **out)
{
	ret_t ret = vantorel_logger_writer_get_buf(&self->writer, out);
	if (ret != ret_ok)
		return ret;
	update_time_prefix(self);
	add_header_once(self, *out);
	return ret_ok;
}

constexpr vantorel_plugin_kit::logger_operations operations = {
	vantorel_logger_w3c_init,   vantorel_logger_w3c_free,         vantorel_logger_w3c_flush,
	vantorel_logger_w3c_reopen, vantorel_logger_w3c_write_access, vantorel_logger_w3c_write_error,
	vantorel_logger_w3c_write_string,
};

} // namespace

VANTOREL_PLUGIN_KIT_INFO(w3c, vantorel_logger, vantorel_logger_w3c_new)

extern "C" {

ret_t vantorel_logger_w3c_new(vantorel_logger_t **logger, vantorel_config_node_t *config)
{
	return vantorel_plugin_kit::logger_new<vantorel_logger_w3c_t, operations>(logger, config, &vantorel_w3c_info,
	                                                                           vantorel_logger_w3c_init_base);
}

ret_t vantorel_logger_w3c_init_base(vantorel_logger_w3c_t *logger, vantorel_config_node_t *config)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	/* Everything the release operation touches is made valid first, so
	 * that a failure below can be released as a whole. */
	logger->header_added = false;
	logger->now_time     = (time_t)-1;
	vantorel_buffer_init(&logger->now_buf);
	ret_t ret = vantorel_logger_writer_init(&logger->writer);
	if (ret != ret_ok)
		return ret;

	ret = vantorel_buffer_ensure_size(&logger->now_buf, now_buf_size);
	if (ret != ret_ok)
		return ret;

	vantorel_config_node_t *all = NULL;
	if (config != NULL && vantorel_config_node_get(config, "all", &all) == ret_ok)
		return vantorel_logger_writer_configure(&logger->writer, all);
	return ret_ok;
}

ret_t vantorel_logger_w3c_init(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	vantorel_logger_w3c_t *self = self_of(logger);
	ret_t ret = vantorel_logger_writer_open(&self->writer);
	if (ret == ret_ok && file_has_content(self))
		self->header_added = true;
	return ret;
}

ret_t vantorel_logger_w3c_free(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	vantorel_logger_w3c_t *self = self_of(logger);
	vantorel_buffer_mrproper(&self->now_buf);
	vantorel_logger_writer_mrproper(&self->writer);
	return ret_ok;
}

ret_t vantorel_logger_w3c_flush(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	return vantorel_logger_writer_flush(&self_of(logger)->writer);
}

ret_t vantorel_logger_w3c_reopen(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	vantorel_logger_w3c_t *self = self_of(logger);
	ret_t ret = vantorel_logger_writer_reopen(&self->writer);
	if (ret != ret_ok)
		return ret;
	return header_for_new_file(self);
}

ret_t vantorel_logger_w3c_write_access(vantorel_logger_t *logger, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	vantorel_logger_w3c_t *self = self_of(logger);
	vantorel_buffer_t     *out  = NULL;
	ret_t                  ret  = begin_line(self, &out);
	if (ret != ret_ok)
		return ret;

	vantorel_buffer_add_buffer(out, &self->now_buf);
	add_request(out, conn);
	return ret_ok;
}

ret_t vantorel_logger_w3c_write_error(vantorel_logger_t *logger, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	vantorel_logger_w3c_t *self = self_of(logger);
	vantorel_buffer_t     *out  = NULL;
	ret_t                  ret  = begin_line(self, &out);
	if (ret != ret_ok)
		return ret;

	vantorel_buffer_add_buffer(out, &self->now_buf);
	vantorel_buffer_add(out, "[error] ", 8);
	add_request(out, conn);
	return vantorel_logger_flush(logger);
}

ret_t vantorel_logger_w3c_write_string(vantorel_logger_t *logger, const char *string)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(string != NULL, ret_error);

	vantorel_logger_w3c_t *self = self_of(logger);
	vantorel_buffer_t     *out  = NULL;
	ret_t                  ret  = vantorel_logger_writer_get_buf(&self->writer, &out);
	if (ret != ret_ok)
		return ret;

	ret = vantorel_buffer_add(out, string, strlen(string));
	if (ret != ret_ok)
		return ret;
	if (out->len >= self->writer.max_bufsize)
		return vantorel_logger_flush(logger);
	return ret_ok;
}

} // extern "C"
