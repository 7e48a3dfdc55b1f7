/* The Windows side of tracing (base/trace_private.h): threads are not
 * named in trace lines. */
#include "base/trace_private.h"

void *vantorel_trace_calling_thread(void)
{
	return nullptr;
}
