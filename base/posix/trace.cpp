/* The POSIX side of tracing (base/trace_private.h). */
#include "base/trace_private.h"

#include <cstdint>

#include <pthread.h>

void *vantorel_trace_calling_thread(void)
{
	return reinterpret_cast<void *>(static_cast<uintptr_t>(pthread_self()));
}
