/* Commands fed through their standard input.
 *
 * A log writer of type "exec" hands its lines to a command: the command
 * is started without a shell, its words split at blanks as a shell splits
 * plain words, and its standard input is a pipe whose other end we keep.
 * A command that needs a shell to be understood (quotes, escapes,
 * variables, redirections, pipes, wildcards) is refused rather than run
 * with a different meaning.  Writing to a command that has gone away
 * answers an error (EPIPE) instead of ending the process with a signal.
 *
 * The same layer starts the back-end servers that a source may launch
 * (vantorel_spawn_process).
 *
 * Windows has neither: every operation answers ret_no_sys there.
 * The POSIX implementation lives in base/posix/spawn.cpp, the Windows one in
 * base/win32/spawn.cpp.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_SPAWN_H
#define VANTOREL_SPAWN_H

#include <stddef.h>

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

/* Splits `command` into words.  ret_ok with the words in `words`, each
 * followed by a NUL byte, and their number in `count`; ret_deny (with
 * nothing appended) when the text holds shell syntax; ret_not_found when
 * it holds no word. */
VANTOREL_EXPORT ret_t vantorel_spawn_split (const char *command, vantorel_buffer_t *words, int *count);

/* Starts `command` with its standard input on a new pipe; the write end
 * goes to `fd` (close-on-exec) and the process id to `pid`.  ret_deny for
 * shell syntax, ret_not_found for an empty command, ret_error when the
 * program cannot be started (the message is printed), ret_no_sys where
 * the platform offers no such thing. */
VANTOREL_EXPORT ret_t vantorel_spawn_writer (const char *command, int *fd, int *pid);

/* Writes `len` bytes of `data` to the command's pipe, as write() does,
 * except that a command that has gone away gives -1 with errno EPIPE and
 * no signal. */
VANTOREL_EXPORT long  vantorel_spawn_write  (int fd, const void *data, size_t len);

/* Waits for the command `pid` to end after its pipe was closed.  A
 * command that keeps running for more than `grace_ms` milliseconds is
 * asked to stop (SIGTERM), and killed if it still runs after as long
 * again.  ret_ok once it is reaped. */
VANTOREL_EXPORT ret_t vantorel_spawn_reap   (int pid, int grace_ms);

/* Asks the process `pid` to stop (SIGTERM) without waiting for it. */
VANTOREL_EXPORT ret_t vantorel_spawn_terminate (int pid);

/* Starts `command` (split as vantorel_spawn_split does, no shell) as a
 * server of its own: standard input from the null device, our standard
 * output and error, none of our other descriptors, our environment with
 * the "NAME=value" texts of `env` (ended by NULL; may be NULL) added or
 * put in place of ours, and, when `uid` is not 0, the user `uid` with its
 * group.  The process id goes to `pid`.  ret_deny for shell syntax,
 * ret_not_found for an empty command, ret_error when it cannot be
 * started (the message is printed), ret_no_sys where the platform offers
 * no such thing. */
VANTOREL_EXPORT ret_t vantorel_spawn_process (const char *command, char *const *env, int uid, int *pid);

/* Whether the process `pid` started here has ended: ret_ok (it is
 * reaped), ret_eagain while it runs, ret_error for no such child. */
VANTOREL_EXPORT ret_t vantorel_spawn_has_ended (int pid);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_SPAWN_H */
