/* Start-up of the Windows socket library.
 *
 * The base library starts the socket library as soon as it is loaded into
 * a process (and the library initialisation calls init_win32 again, which
 * then does nothing), and shuts it down when the process exits.  The size
 * of the descriptor table is derived from what the start-up reported.
 *
 * Windows only; valid C11 and C++. */
#ifndef VANTOREL_WIN32_STARTUP_H
#define VANTOREL_WIN32_STARTUP_H

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* Start the socket library (version 1.1) once per process.  A failure
 * ends the process: nothing of the server works without sockets. */
VANTOREL_EXPORT void init_win32 (void);

/* The first socket number plus the socket library's maximum of sockets. */
VANTOREL_EXPORT int  getdtablesize (void);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_WIN32_STARTUP_H */
