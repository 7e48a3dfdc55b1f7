/* What a server process needs from its platform around the server object:
 * the requests that reach it from outside (stop, reload, reopen the logs)
 * and a file written in place of another in one step (the process-id
 * file).
 *
 * On POSIX the requests are signals: TERM and INT stop, HUP reloads, USR1
 * reopens the logs, and PIPE is ignored (a peer that went away is an
 * error result of the write, not the end of the process).  On Windows
 * Ctrl-C, Ctrl-Break and closing the console stop; the service program's
 * named stop event is looked at by the server's own step.
 *
 * The POSIX implementation lives in base/posix/process.cpp, the Windows
 * one in base/win32/process.cpp. */
#ifndef VANTOREL_PROCESS_H
#define VANTOREL_PROCESS_H

#include <stddef.h>

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* Request bits answered by vantorel_process_take_requests. */
#define VANTOREL_PROCESS_STOP    1
#define VANTOREL_PROCESS_RELOAD  2
#define VANTOREL_PROCESS_REOPEN  4

/* Installs the handlers that turn the outside requests into bits.  The
 * handlers only record; the caller's loop acts on them.  A blocking wait
 * of the caller (the poller) is interrupted by a POSIX signal.  ret_ok,
 * or ret_error when a handler cannot be installed. */
VANTOREL_EXPORT ret_t vantorel_process_handle_requests (void);

/* The requests that arrived since the last call (an OR of the bits
 * above), cleared by the call. */
VANTOREL_EXPORT int   vantorel_process_take_requests   (void);

/* Records `requests` as if they had arrived from outside: a program that
 * decides to stop itself goes through the same path. */
VANTOREL_EXPORT void  vantorel_process_post_requests   (int requests);

/* The id of this process. */
VANTOREL_EXPORT long  vantorel_process_id              (void);

/* The lines of the usage text that say how a running server is asked to
 * stop, reload and reopen its logs on this platform. */
VANTOREL_EXPORT const char *vantorel_process_requests_help (void);

/* Where the installed tree names its paths relative to the program's
 * folder (Windows), makes that folder the working directory: 0, or -1
 * with errno set.  Elsewhere nothing, and 0. */
VANTOREL_EXPORT int   vantorel_process_enter_program_folder (void);

/* Whether relative paths of a configuration are a documented form on this
 * platform (Windows: paths in the installed tree's folder, see above).
 * Elsewhere a relative path depends on where the server was started from,
 * which a service or a daemon does not choose. */
VANTOREL_EXPORT int   vantorel_process_relative_paths_allowed (void);

/* Asks the system to end this process (TERM) when its parent ends, where
 * the system offers that (Linux); elsewhere nothing.  For a child that
 * must not outlive the process that started it. */
VANTOREL_EXPORT void  vantorel_process_end_with_parent (void);

/* Makes `path` the working directory: 0, or -1 with errno set. */
VANTOREL_EXPORT int   vantorel_process_chdir           (const char *path);

/* Whether the system knows the user id `uid` (on Windows, the ids its
 * user look-up hands out). */
VANTOREL_EXPORT vantorel_boolean_t vantorel_process_user_known (int uid);

/* Writes `len` bytes of `data` as the whole content of `path`, replacing
 * any file there in one step: the text goes to a fresh file created
 * exclusively beside it (never through a link planted there), which is
 * then renamed over `path`.  A link at `path` itself is replaced, not
 * followed.  0, or -1 with errno set (nothing is left behind). */
VANTOREL_EXPORT int   vantorel_file_write_replace      (const char *path, const char *data, size_t len);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PROCESS_H */
