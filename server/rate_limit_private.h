/* Messages a client can provoke with every request (an unknown
 * authentication scheme, say) would let it fill the error log.  Such a
 * message is printed at most once per interval of the cached clock; the
 * next one printed says how many were held back in between.
 *
 * Internal to the server library. */
#ifndef VANTOREL_SERVER_RATE_LIMIT_PRIVATE_H
#define VANTOREL_SERVER_RATE_LIMIT_PRIVATE_H

#include <ctime>

#include "base/bogotime.h"
#include "base/common.h"

namespace vantorel_rate_limit {

constexpr int interval = 60; /* seconds */

struct limit_t {
	time_t  next = 0;      /* when the next message may be printed */
	cuint_t held_back = 0; /* messages not printed since the last one */
};

/* Whether the message is to be printed now; `*held_back` receives how
 * many were not printed since the previous one. */
inline bool allow(limit_t &limit, cuint_t *held_back)
{
	time_t now = vantorel_bogonow_now;
	if (now < limit.next) {
		limit.held_back++;
		return false;
	}
	*held_back      = limit.held_back;
	limit.held_back = 0;
	limit.next      = now + interval;
	return true;
}

} // namespace vantorel_rate_limit

#endif
