/* The platform's part of tracing, in base/posix/trace.cpp and
 * base/win32/trace.cpp.  Not part of the interface: only the library
 * includes this header. */
#ifndef VANTOREL_TRACE_PRIVATE_H
#define VANTOREL_TRACE_PRIVATE_H

/* What names the calling thread in a trace line; null where the platform
 * gives no such name. */
void *vantorel_trace_calling_thread (void);

#endif /* VANTOREL_TRACE_PRIVATE_H */
