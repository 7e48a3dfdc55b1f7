/* Traffic statistics of the process (see stats.h): plain counters that
 * the engine bumps and the status handler reads. */
#include "server/stats.h"

#include <stddef.h>

namespace {

vantorel_stats_t stats = {};

} // namespace

vantorel_stats_t *vantorel_stats_get(void)
{
	if (stats.started == 0)
		stats.started = time(NULL);
	return &stats;
}

void vantorel_stats_count_answer(int status)
{
	int status_class = status / 100;
	stats.requests[status_class >= 1 && status_class <= 5 ? status_class : 0]++;
}

void vantorel_stats_count_rx(size_t bytes)
{
	stats.bytes_in += bytes;
}

void vantorel_stats_count_tx(size_t bytes)
{
	stats.bytes_out += bytes;
}

void vantorel_stats_count_connection(void)
{
	stats.connections_accepted++;
}
