/* Handler plug-in "status": what monitoring reads from a running server.
 *
 * Answers GET and HEAD with the process's counters (answers by status
 * class, bytes in and out, connections accepted: 64-bit, never reset by
 * a reload), the connections open now (active, kept alive waiting for
 * their next request, lingering), the uptime and the I/O cache's hits and
 * misses, either as JSON or in the Prometheus text exposition format.  A
 * path ending in "/metrics" asks for the text format, one ending in
 * ".json" for JSON; otherwise an Accept header naming "text/plain" (as
 * Prometheus sends it) or "openmetrics" chooses the text format, and
 * anything else gets JSON.
 *
 * Like "admin", only the loopback addresses are answered unless the rule
 * lists the clients it lets in (server/handler_guard.h). */
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/header.h"
#include "base/iocache.h"
#include "server/connection.h"
#include "server/handler.h"
#include "server/handler_guard.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"
#include "server/server.h"
#include "server/stats.h"
#include "server/thread.h"

// Declared ahead because status_new passes its address, while the plug-in macro at the end in turn
// needs status_new.
extern "C" VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_handler_t vantorel_status_info;

namespace {

// State of one status request. init builds the whole answer into body, add_headers describes it,
// step hands it over once and release frees it. Since the text is complete before the headers are
// written, its exact length is known.
struct status_t {
	vantorel_handler_t handler;
	vantorel_buffer_t  body;
	// Chosen once in init; the body's writer and the Content-Type both follow it, so they cannot
	// disagree.
	bool               text_format;
	bool               sent;

	static ret_t init(status_t &self);
	static void  release(status_t &self);
	static ret_t step(status_t &self, vantorel_buffer_t *buffer);
	static ret_t add_headers(status_t &self, vantorel_buffer_t *buffer);
};

// All figures for one answer, gathered before formatting, so that both formats print from the same
// set. The counts start at zero because the counting functions only add to them.
struct snapshot_t {
	vantorel_stats_t    stats;
	unsigned long long  active     = 0;
	unsigned long long  keptalive  = 0;
	unsigned long long  lingering  = 0;
	unsigned long long  uptime     = 0;
	unsigned long long  cache_hits = 0;
	unsigned long long  cache_miss = 0;
};

// The index is also the index into the requests counters of the statistics; slot 0 takes the
// answers outside the five classes, and both writers print it last.
constexpr const char *class_names[6] = {"other", "1xx", "2xx", "3xx", "4xx", "5xx"};

/* A connection between requests has read nothing of the next one yet,
 * but has had a request before (it received bytes). */
void count_connection(const vantorel_connection_t *conn, snapshot_t *snap)
{
	// Exactly one of the three counters goes up per connection, so their sum is the number
	// visited. A newly accepted connection with rx 0 is active; one that has received 400 bytes
	// and is back to an empty header is kept alive.
	if (conn->phase == phase_lingering || conn->phase == phase_shutdown)
		snap->lingering++;
	else if (conn->phase == phase_reading_header && conn->incoming_header.len == 0 && conn->rx > 0)
		snap->keptalive++;
	else
		snap->active++;
}

// Walks both lists of a thread. A connection is linked through its single list_node, so it can sit
// in only one of them at a time and is not counted twice.
void count_thread(vantorel_thread_t *thd, snapshot_t *snap)
{
	vantorel_list_t *lists[] = {&thd->active_list, &thd->polling_list};
	for (vantorel_list_t *list : lists) {
		vantorel_list_t *i;
		vantorel_list_for_each (i, list) {
			count_connection(VANTOREL_LIST_ENTRY(i, vantorel_connection_t, list_node), snap);
		}
	}
}

void take_snapshot(vantorel_server_t *srv, snapshot_t *snap)
{
	snap->stats = *vantorel_stats_get();
	time_t now = time(NULL);
	// If the wall clock was set back before the start time, the unsigned conversion of a negative
	// difference would give a huge number; 0 is reported instead.
	snap->uptime = now > snap->stats.started ? (unsigned long long)(now - snap->stats.started) : 0;
	if (srv->main_thread != NULL)
		count_thread(srv->main_thread, snap);
	vantorel_list_t *i;
	vantorel_list_for_each (i, &srv->thread_list) {
		count_thread(VANTOREL_LIST_ENTRY(i, vantorel_thread_t, base), snap);
	}
	// Without an enabled cache the hits and misses stay 0, and the answer still carries the
	// fields.
	if (srv->iocache != NULL && srv->iocache_enabled) {
		snap->cache_hits = srv->iocache->cache.count_hit;
		snap->cache_miss = srv->iocache->cache.count_miss;
	}
}

// Returns 0 when nothing was looked up, which avoids 0/0 and a "nan" that JSON does not allow. 3
// hits and 1 miss give 0.75, printed as 0.7500.
double hit_ratio(const snapshot_t &snap)
{
	unsigned long long asked = snap.cache_hits + snap.cache_miss;
	return asked == 0 ? 0.0 : double(snap.cache_hits) / double(asked);
}

// Builds the object piece by piece; each piece is added only while the earlier ones succeeded, and
// the first failure is what the caller gets.
ret_t write_json(const snapshot_t &snap, vantorel_buffer_t *out)
{
	const vantorel_stats_t &s = snap.stats;
	ret_t ret = vantorel_buffer_add_va(out, "{\"uptime_seconds\":%llu,\"requests\":{", snap.uptime);
	// Each class entry ends in a comma, which is valid only because the "other" entry always
	// follows and closes the inner object.
	for (int i = 1; i <= 5 && ret == ret_ok; i++)
		ret = vantorel_buffer_add_va(out, "\"%s\":%llu,", class_names[i], (unsigned long long)s.requests[i]);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_va(out, "\"other\":%llu},", (unsigned long long)s.requests[0]);
	// The casts make the arguments match %llu whatever integer type the counters have. The last
	// two braces close the iocache object and the whole answer.
	if (ret == ret_ok)
		ret = vantorel_buffer_add_va(out,
		                             "\"bytes_in\":%llu,\"bytes_out\":%llu,"
		                             "\"connections\":{\"accepted\":%llu,\"active\":%llu,\"keepalive\":%llu,"
		                             "\"lingering\":%llu},"
		                             "\"iocache\":{\"hits\":%llu,\"misses\":%llu,\"hit_ratio\":%.4f}}\n",
		                             (unsigned long long)s.bytes_in, (unsigned long long)s.bytes_out,
		                             (unsigned long long)s.connections_accepted, snap.active, snap.keptalive,
		                             snap.lingering, snap.cache_hits, snap.cache_miss, hit_ratio(snap));
	return ret;
}

// Writes the two comment lines of a metric. The text format wants them once per metric name and
// ahead of its samples, so callers with several labelled samples call this once.
ret_t metric_head(vantorel_buffer_t *out, const char *name, const char *type, const char *help)
{
	return vantorel_buffer_add_va(out, "# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
}

// The same figures as write_json, in the Prometheus format. The six request classes are samples of
// one metric told apart by their label, so they share one head.
ret_t write_text(const snapshot_t &snap, vantorel_buffer_t *out)
{
	const vantorel_stats_t &s = snap.stats;
	ret_t ret = metric_head(out, "vantorel_requests_total", "counter", "Answers sent, by status class.");
	for (int i = 1; i <= 5 && ret == ret_ok; i++)
		ret = vantorel_buffer_add_va(out, "vantorel_requests_total{class=\"%s\"} %llu\n", class_names[i],
		                             (unsigned long long)s.requests[i]);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_va(out, "vantorel_requests_total{class=\"other\"} %llu\n",
		                             (unsigned long long)s.requests[0]);

	// Metrics with a single unlabelled whole-number value. The cache figures are gauges because
	// they count from the last reading of the configuration and may drop, which a counter must not
	// do outside a restart.
	struct one_t { const char *name, *type, *help; unsigned long long value; };
	const one_t single[] = {
		{"vantorel_received_bytes_total", "counter", "Bytes received from clients.", (unsigned long long)s.bytes_in},
		{"vantorel_sent_bytes_total", "counter", "Bytes sent to clients.", (unsigned long long)s.bytes_out},
		{"vantorel_connections_accepted_total", "counter", "Connections accepted.",
		 (unsigned long long)s.connections_accepted},
		{"vantorel_uptime_seconds", "gauge", "Seconds since the server process started.", snap.uptime},
		{"vantorel_iocache_hits", "gauge", "Look-ups the I/O cache answered, since the configuration was read.",
		 snap.cache_hits},
		{"vantorel_iocache_misses", "gauge", "Look-ups the I/O cache could not answer, since the configuration was read.",
		 snap.cache_miss},
	};
	// The loop has no early exit; after a failure the checks on ret skip the remaining entries and
	// keep the first error.
	for (const one_t &m : single) {
		if (ret == ret_ok)
			ret = metric_head(out, m.name, m.type, m.help);
		if (ret == ret_ok)
			ret = vantorel_buffer_add_va(out, "%s %llu\n", m.name, m.value);
	}
	// Kept out of the table above, whose integer value field would cut the fraction off.
	if (ret == ret_ok)
		ret = metric_head(out, "vantorel_iocache_hit_ratio", "gauge", "Share of I/O cache look-ups answered.");
	if (ret == ret_ok)
		ret = vantorel_buffer_add_va(out, "vantorel_iocache_hit_ratio %.4f\n", hit_ratio(snap));
	if (ret == ret_ok)
		ret = metric_head(out, "vantorel_connections", "gauge", "Connections open now, by state.");
	if (ret == ret_ok)
		ret = vantorel_buffer_add_va(out,
		                             "vantorel_connections{state=\"active\"} %llu\n"
		                             "vantorel_connections{state=\"keepalive\"} %llu\n"
		                             "vantorel_connections{state=\"lingering\"} %llu\n",
		                             snap.active, snap.keptalive, snap.lingering);
	return ret;
}

// The path ending is tested before the Accept header, so a path ending in ".json" gives JSON even
// to a client that accepts text/plain.
bool wants_text_format(vantorel_connection_t *conn)
{
	std::string_view path(conn->request.buf != NULL ? conn->request.buf : "", conn->request.len);
	auto ends_with = [&](std::string_view tail) {
		// The length is compared first: for a path of 2 characters and a tail of 8 the subtraction
		// would wrap, and substr throws when its start lies past the end.
		return path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
	};
	if (ends_with("/metrics"))
		return true;
	if (ends_with(".json"))
		return false;
	char *accept = NULL;
	cuint_t accept_len = 0;
	if (vantorel_header_get_known(&conn->header, header_accept, &accept, &accept_len) != ret_ok || accept == NULL)
		return false;
	std::string_view value(accept, accept_len);
	// A plain substring search that does not weigh preferences: "application/json,
	// text/plain;q=0.1" still selects the text format.
	return value.find("text/plain") != std::string_view::npos || value.find("openmetrics") != std::string_view::npos;
}

// The access check comes before the snapshot, so a refused client causes no counting or
// formatting. The status is set to OK only once the body is complete; an error on the way returns
// its own code.
ret_t status_t::init(status_t &self)
{
	status_t *status = &self;
	vantorel_connection_t *conn = status->handler.connection;
	if (conn->server == NULL)
		return ret_error;
	ret_t ret = vantorel_handler_guard_check(conn, status->handler.module.props);
	if (ret != ret_ok)
		return ret;

	snapshot_t snap;
	take_snapshot(conn->server, &snap);
	status->text_format = wants_text_format(conn);
	ret = status->text_format ? write_text(snap, &status->body) : write_json(snap, &status->body);
	if (ret != ret_ok)
		return ret;
	conn->error_code = http_ok;
	return ret_ok;
}

void status_t::release(status_t &self)
{
	vantorel_buffer_mrproper(&self.body);
}

// Relies on init having filled the body. The length is that of the full body for HEAD as well, so
// both methods describe the same answer; no-store keeps caches from serving old figures.
ret_t status_t::add_headers(status_t &self, vantorel_buffer_t *buffer)
{
	status_t *status = &self;
	const char *type = status->text_format ? "text/plain; version=0.0.4; charset=utf-8" : "application/json";
	return vantorel_buffer_add_va(buffer, "Content-Type: %s\r\nCache-Control: no-store\r\nContent-Length: %u\r\n",
	                              type, unsigned(status->body.len));
}

// The first call for GET appends the whole body and returns ret_eof_have_data, meaning data and
// end together; a further call returns ret_eof. HEAD ends at once without a body.
ret_t status_t::step(status_t &self, vantorel_buffer_t *buffer)
{
	status_t *status = &self;
	if (status->sent || status->handler.connection->header.method == http_head)
		return ret_eof;
	status->sent = true;
	ret_t ret = vantorel_buffer_add_buffer(buffer, &status->body);
	return ret == ret_ok ? ret_eof_have_data : ret;
}

ret_t status_new(vantorel_handler_t **hdl, vantorel_connection_t *conn, vantorel_module_props_t *props)
{
	status_t *n = NULL;
	ret_t     ret = vantorel_plugin_kit::handler_new(&n, conn, props, &vantorel_status_info);
	if (ret != ret_ok)
		return ret;
	// Announces that the handler supplies the length itself, which add_headers does with
	// Content-Length.
	n->handler.support = hsupport_length;
	// The buffer must be valid before init writes to it or release frees it.
	vantorel_buffer_init(&n->body);
	*hdl = &n->handler;
	return ret_ok;
}

} // namespace

// Only GET and HEAD are accepted, which is why step singles out HEAD alone. The guard's configure
// function serves as this plug-in's own, and init passes the resulting properties to the guard's
// check.
VANTOREL_HANDLER_PLUGIN_INFO(status, status_new, vantorel_handler_guard_configure, http_get | http_head)
