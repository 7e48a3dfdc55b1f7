/* The "ncsa" logger plug-in: see plugins/ncsa/logger_ncsa.h.
 *
 * Lines are appended to the writers' buffers; the periodic flush of the
 * main step writes them out.  A failed request, and free text that fills
 * a buffer, ask for a flush at once, through the logger base so that
 * backup mode is honoured.  The date text is rebuilt once per clock
 * second. */
#include "plugins/ncsa/logger_ncsa.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bogotime.h"
#include "base/header.h"
#include "base/http.h"
#include "server/connection.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"
#include "server/validator.h"

namespace {

// English names held here keep the log's months independent of the process locale, which a
// strftime "%b" would follow. The index is tm_mon, 0 to 11.
constexpr const char *month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The date text normally takes 26 characters (20 for day to seconds, a space, 5 for the zone), so
// it fits without growing the buffer.
constexpr size_t now_dtm_size = 64;

vantorel_logger_ncsa_t *self_of(vantorel_logger_t *logger)
{
	return VANTOREL_LOGGER_NCSA(logger);
}

/* Days from 1970-01-01 to the date (proleptic Gregorian calendar). */
long days_from_civil(long year, long month, long day)
{
	// Years are counted from March, so that a leap day falls at the very end of its year; January
	// and February belong to the year before.
	year -= month <= 2;
	// An era is 400 years, after which the calendar repeats. Taking 399 off a negative year turns
	// C's rounding towards zero into rounding down, which keeps yoe within 0 to 399.
	long era = (year >= 0 ? year : year - 399) / 400;
	long yoe = year - era * 400;
	// Months run from March = 0, and (153 * m + 2) / 5 is the number of days before month m: 0 for
	// March, 31 for April, 61 for May.
	long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
	long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	// An era has 146097 days; 719468 moves day zero from 1 March of year 0 to the epoch. For
	// 1970-01-01: year 1969, era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 =
	// 0.
	return era * 146097 + doe - 719468;
}

// Minutes are counted from whole days so that two times on either side of midnight, or of a year's
// end, still subtract correctly: 00:30 local against 23:30 UTC of the day before gives 60, not
// -1380.
long minutes_of(const struct tm &t)
{
	return (days_from_civil(t.tm_year + 1900L, t.tm_mon + 1L, t.tm_mday) * 24 + t.tm_hour) * 60 + t.tm_min;
}

/* The cached clock is the clock of the one thread that serves requests;
 * its local and UTC broken-down times give the zone offset, summer time
 * included. */
void update_date(vantorel_logger_ncsa_t *self)
{
	// Within one second the text and the offset stay as they are, so a burst of requests formats
	// the date once.
	if (vantorel_bogonow_now == self->now_time)
		return;

	const struct tm &local = vantorel_bogonow_tmloc;
	self->now_time         = vantorel_bogonow_now;
	// In minutes, positive east of Greenwich. Both broken-down times must describe the same
	// instant, or the difference is no zone offset.
	self->tz               = (clong_t)(minutes_of(local) - minutes_of(vantorel_bogonow_tmgmt));

	// The sign is printed on its own, so hours and minutes are split from a positive number: -210
	// gives 210, then 3 and 30, written "-0330".
	long magnitude = self->tz < 0 ? -(long)self->tz : (long)self->tz;
	// A month outside the table falls back to index 0 rather than reading past the array.
	int  month     = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
	vantorel_buffer_clean(&self->now_dtm);
	vantorel_buffer_add_va(&self->now_dtm, "%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld", local.tm_mday,
	                       month_names[month], local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
	                       self->tz < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

/* The client's address as the accept loop stored it; "-" without one. */
void add_client(vantorel_buffer_t *out, vantorel_connection_t *conn)
{
	const vantorel_sockaddr_t &address = conn->socket.client_addr;
	if (conn->socket.client_addr_len <= 0 || (address.sa.sa_family != AF_INET && address.sa.sa_family != AF_INET6)) {
		vantorel_buffer_add_char(out, '-');
		return;
	}
	if (address.sa.sa_family == AF_INET) {
		// The address is in network byte order, so reading it byte by byte gives the dotted parts
		// in order on any host.
		const unsigned char *b = (const unsigned char *)&address.sa_in.sin_addr;
		vantorel_buffer_add_va(out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
		return;
	}
	char text[64];
	if (vantorel_socket_ntop(&conn->socket, text, sizeof(text)) == ret_ok)
		vantorel_buffer_add(out, text, cuint_t(strlen(text)));
	else
		vantorel_buffer_add_char(out, '-');
}

void add_user(vantorel_buffer_t *out, vantorel_connection_t *conn)
{
	if (conn->validator == NULL)
		vantorel_buffer_add_char(out, '-');
	else
		vantorel_logger_add_field(out, conn->validator->user.buf, conn->validator->user.len);
}

/* "METHOD URI VERSION", each part escaped, "-" for a part the request
 * lacks (a request refused before its head was understood). */
void add_request_line(vantorel_buffer_t *out, vantorel_connection_t *conn)
{
	const char *text = NULL;
	cuint_t     len  = 0;
	// The length alone decides what is read from the text, so zero makes a failed lookup an empty
	// field.
	if (vantorel_http_method_to_string(conn->header.method, &text, &len) != ret_ok)
		len = 0;
	vantorel_logger_add_field(out, text, len);
	vantorel_buffer_add_char(out, ' ');

	// The original request text is preferred when it is filled; otherwise the current one is
	// logged.
	vantorel_buffer_t *uri = conn->request_original.len > 0 ? &conn->request_original : &conn->request;
	vantorel_logger_add_field(out, uri->buf, uri->len);
	if (conn->query_string.len > 0) {
		vantorel_buffer_add_char(out, '?');
		vantorel_logger_add_field(out, conn->query_string.buf, conn->query_string.len);
	}
	vantorel_buffer_add_char(out, ' ');

	len = 0;
	// On failure the text may still point at the method's name; the zero length keeps it from
	// being logged as the version.
	if (vantorel_http_version_to_string(conn->header.version, &text, &len) != ret_ok)
		len = 0;
	vantorel_logger_add_field(out, text, len);
}

/* A header of the request, escaped; "-" when it is absent. */
void add_known_header(vantorel_buffer_t *out, vantorel_buffer_t *scratch, vantorel_connection_t *conn,
                      vantorel_common_header_t header)
{
	// The scratch buffer is reused from line to line. Without this, a request lacking the header
	// would be logged with an earlier request's value.
	vantorel_buffer_clean(scratch);
	if (conn->header.input_buffer != NULL)
		vantorel_header_copy_known(&conn->header, header, scratch);
	vantorel_logger_add_quoted_field(out, scratch->buf, scratch->len);
}

// Copies the date text as it stands, so update_date must have run first. A plain line reads:
// client - user [date] "GET /a?x=1 HTTP/1.1" 200 512, and the combined form adds the two quoted
// headers.
void add_access_line(vantorel_logger_ncsa_t *self, vantorel_buffer_t *out, vantorel_connection_t *conn)
{
	add_client(out, conn);
	vantorel_buffer_add(out, " - ", 3);
	add_user(out, conn);
	vantorel_buffer_add(out, " [", 2);
	vantorel_buffer_add_buffer(out, &self->now_dtm);
	vantorel_buffer_add(out, "] \"", 3);
	add_request_line(out, conn);
	vantorel_buffer_add(out, "\" ", 2);
	vantorel_buffer_add_long10(out, (clong_t)conn->error_code);
	vantorel_buffer_add_char(out, ' ');
	// A count of zero is written as "-", as the common log format does for an empty answer.
	if (conn->tx > 0)
		vantorel_buffer_add_ulong10(out, (culong_t)conn->tx);
	else
		vantorel_buffer_add_char(out, '-');

	if (self->combined) {
		vantorel_buffer_add(out, " \"", 2);
		add_known_header(out, &self->referer, conn, header_referer);
		vantorel_buffer_add(out, "\" \"", 3);
		add_known_header(out, &self->useragent, conn, header_user_agent);
		vantorel_buffer_add_char(out, '"');
	}
	vantorel_buffer_add_char(out, '\n');
}

// Does not refresh the date itself: it relies on the access line, written just before for the same
// request, having done so.
void add_error_line(vantorel_logger_ncsa_t *self, vantorel_buffer_t *out, vantorel_connection_t *conn)
{
	vantorel_buffer_add_char(out, '[');
	vantorel_buffer_add_buffer(out, &self->now_dtm);
	vantorel_buffer_add(out, "] [error] [client ", 18);
	add_client(out, conn);
	vantorel_buffer_add(out, "] ", 2);
	vantorel_buffer_add_long10(out, (clong_t)conn->error_code);
	vantorel_buffer_add(out, " \"", 2);
	add_request_line(out, conn);
	vantorel_buffer_add(out, "\"\n", 2);
}

/* The writer free text goes to. */
vantorel_logger_writer_t *text_writer(vantorel_logger_ncsa_t *self)
{
	// Without an "error" key the error writer is never opened, so the text joins the access log.
	return self->error_log ? &self->writer_error : &self->writer_access;
}

/* Of two results, the one that says most: a failure, then "more to
 * write", then success. */
ret_t worse(ret_t a, ret_t b)
{
	// Failures are the values below ret_ok; when both results are failures, the first one is kept.
	if (a < ret_ok || b < ret_ok)
		return a < ret_ok ? a : b;
	return a == ret_eagain ? a : b;
}

// A missing key is not an error: the writer stays as its init left it, and `found` tells the
// caller. A key that is present but cannot be configured returns the writer's failure.
ret_t configure_writer(vantorel_logger_writer_t *writer, vantorel_config_node_t *config, const char *key,
                       vantorel_boolean_t *found)
{
	vantorel_config_node_t *node = NULL;
	if (config == NULL || vantorel_config_node_get(config, key, &node) != ret_ok) {
		if (found != NULL)
			*found = false;
		return ret_ok;
	}
	if (found != NULL)
		*found = true;
	return vantorel_logger_writer_configure(writer, node);
}

// The entries are matched by position. Several share one signature (flush and reopen, for
// instance), so a swapped pair would still compile.
constexpr vantorel_plugin_kit::logger_operations operations = {
	vantorel_logger_ncsa_init,   vantorel_logger_ncsa_free,         vantorel_logger_ncsa_flush,
	vantorel_logger_ncsa_reopen, vantorel_logger_ncsa_write_access, vantorel_logger_ncsa_write_error,
	vantorel_logger_ncsa_write_string,
};

} // namespace

VANTOREL_PLUGIN_KIT_INFO(ncsa, vantorel_logger, vantorel_logger_ncsa_new)

extern "C" {

ret_t vantorel_logger_ncsa_new(vantorel_logger_t **logger, vantorel_config_node_t *config)
{
	return vantorel_plugin_kit::logger_new<vantorel_logger_ncsa_t, operations>(logger, config, &vantorel_ncsa_info,
	                                                                            vantorel_logger_ncsa_init_base);
}

ret_t vantorel_logger_ncsa_init_base(vantorel_logger_ncsa_t *logger, vantorel_config_node_t *config)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	/* Everything the release operation touches is made valid first, so
	 * that a failure below can be released as a whole. */
	logger->tz        = 0;
	// No ordinary clock reading equals this, so the first line logged builds the date text.
	logger->now_time  = (time_t)-1;
	logger->error_log = false;
	vantorel_buffer_init(&logger->now_dtm);
	vantorel_buffer_init(&logger->referer);
	vantorel_buffer_init(&logger->useragent);
	// Both writers are initialised before either result is looked at, because the release
	// operation touches both even when the first one failed.
	ret_t ret_access = vantorel_logger_writer_init(&logger->writer_access);
	ret_t ret_error_ = vantorel_logger_writer_init(&logger->writer_error);
	if (ret_access != ret_ok)
		return ret_access;
	if (ret_error_ != ret_ok)
		return ret_error_;

	ret_t ret = vantorel_buffer_ensure_size(&logger->now_dtm, now_dtm_size);
	if (ret != ret_ok)
		return ret;

	ret = configure_writer(&logger->writer_access, config, "access", NULL);
	if (ret != ret_ok)
		return ret;
	// The presence of "error" sets error_log, which decides from here on whether the second writer
	// is opened, flushed, reopened and written to.
	return configure_writer(&logger->writer_error, config, "error", &logger->error_log);
}

ret_t vantorel_logger_ncsa_init(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	vantorel_logger_ncsa_t *self = self_of(logger);
	ret_t                   ret  = vantorel_logger_writer_open(&self->writer_access);
	if (ret != ret_ok || !self->error_log)
		return ret;
	return vantorel_logger_writer_open(&self->writer_error);
}

ret_t vantorel_logger_ncsa_free(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	vantorel_logger_ncsa_t *self = self_of(logger);
	vantorel_buffer_mrproper(&self->now_dtm);
	vantorel_buffer_mrproper(&self->referer);
	vantorel_buffer_mrproper(&self->useragent);
	// Both writers are released whatever error_log says, since both were initialised.
	vantorel_logger_writer_mrproper(&self->writer_access);
	vantorel_logger_writer_mrproper(&self->writer_error);
	return ret_ok;
}

ret_t vantorel_logger_ncsa_flush(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	vantorel_logger_ncsa_t *self = self_of(logger);
	ret_t                   ret  = vantorel_logger_writer_flush(&self->writer_access);
	// The error writer gets its turn even when the access writer failed or has more to write; the
	// results are merged afterwards.
	if (self->error_log)
		ret = worse(ret, vantorel_logger_writer_flush(&self->writer_error));
	return ret;
}

ret_t vantorel_logger_ncsa_reopen(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	vantorel_logger_ncsa_t *self = self_of(logger);
	ret_t                   ret  = vantorel_logger_writer_reopen(&self->writer_access);
	if (self->error_log)
		ret = worse(ret, vantorel_logger_writer_reopen(&self->writer_error));
	return ret;
}

ret_t vantorel_logger_ncsa_write_access(vantorel_logger_t *logger, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	vantorel_logger_ncsa_t *self = self_of(logger);
	vantorel_buffer_t      *out  = NULL;
	// The buffer belongs to the writer: the line is only appended here and reaches the log at a
	// later flush.
	ret_t                   ret  = vantorel_logger_writer_get_buf(&self->writer_access, &out);
	if (ret != ret_ok)
		return ret;

	update_date(self);
	add_access_line(self, out, conn);
	return ret_ok;
}

ret_t vantorel_logger_ncsa_write_error(vantorel_logger_t *logger, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	/* A failed request is a request too: its access line comes first. */
	ret_t ret = vantorel_logger_ncsa_write_access(logger, conn);
	if (ret != ret_ok)
		return ret;

	vantorel_logger_ncsa_t *self = self_of(logger);
	if (self->error_log) {
		vantorel_buffer_t *out = NULL;
		ret = vantorel_logger_writer_get_buf(&self->writer_error, &out);
		if (ret != ret_ok)
			return ret;
		add_error_line(self, out, conn);
	}
	// Needed without an error log too, since the access line is waiting in its buffer. The flush's
	// result is returned, so a result other than ret_ok does not mean that the lines were not
	// appended.
	return vantorel_logger_flush(logger);
}

ret_t vantorel_logger_ncsa_write_string(vantorel_logger_t *logger, const char *string)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(string != NULL, ret_error);

	vantorel_logger_writer_t *writer = text_writer(self_of(logger));
	vantorel_buffer_t        *out    = NULL;
	ret_t                     ret    = vantorel_logger_writer_get_buf(writer, &out);
	if (ret != ret_ok)
		return ret;

	// The text goes in as given, with no date, escaping or line end added; the caller supplies its
	// own newline.
	ret = vantorel_buffer_add(out, string, strlen(string));
	if (ret != ret_ok)
		return ret;
	// Checked after the whole string is in, so the buffer can pass the limit for a moment. With a
	// limit of 8192, a length of 8191 waits for the periodic flush and 8192 flushes now.
	if (out->len >= writer->max_bufsize)
		return vantorel_logger_flush(logger);
	return ret_ok;
}

} // extern "C"
