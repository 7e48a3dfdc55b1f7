/* The platform operations that need care on Windows, with one contract
 * on every build.
 *
 *  - vantorel_win32_stat: file status of a path that may end in '/'
 *    (Windows refuses trailing slashes except on a drive root).
 *  - vantorel_win32_mkstemp: a fresh temporary file, opened for reading
 *    and writing by its owner only.
 *  - vantorel_win32_shutdown_signaled, vantorel_win32_reopen_signaled:
 *    whether the service program (or an administrator) asked the server
 *    to stop, or to reopen its logs, through the named events
 *    "vantorel_exit_1" and "vantorel_reopen_1" of its instance.  Other
 *    platforms use signals, and the answers are false.
 *  - vantorel_file_open_read, vantorel_file_map, vantorel_file_unmap:
 *    read-only views of whole files, for the I/O cache;
 *    vantorel_file_read_at: reads by position;
 *    vantorel_file_open_append: log files; vantorel_platform_names_exact:
 *    whether a request names a file by its own name.  On Windows every
 *    name is UTF-8, passed to the wide-character calls.
 *  - vantorel_sendfile: file bytes to a socket inside the kernel, where
 *    the platform has such a call; vantorel_real_path: a path with its
 *    symbolic links resolved.  File handlers use both.
 *
 * The Windows implementation lives in base/win32/platform.cpp, the POSIX
 * one in base/platform.cpp. */
#ifndef VANTOREL_PLATFORM_H
#define VANTOREL_PLATFORM_H

#include <sys/types.h>
#include <sys/stat.h>
#include <time.h>

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

/* The names of the stop and log-reopen events.  A server's events carry
 * its instance after an underscore ("vantorel_exit_1_8080"), so that
 * setting one server's event never stops another on the same machine:
 * the instance is the environment variable VANTOREL_INSTANCE when it is
 * set (the service program's launcher sets it to the service's name),
 * otherwise the port the server listens on.  A process that names no
 * instance uses the bare names. */
#define VANTOREL_WIN32_EXIT_EVENT          "vantorel_exit_1"
#define VANTOREL_WIN32_REOPEN_EVENT        "vantorel_reopen_1"
#define VANTOREL_WIN32_INSTANCE_VARIABLE   "VANTOREL_INSTANCE"

/* stat() of `path`, where trailing '/' characters beyond the first three
 * characters are ignored; the caller's text is not changed.  0, or -1
 * with errno set. */
VANTOREL_EXPORT int vantorel_win32_stat (const char *path, struct stat *buf);

/* The characters that separate the directories of a file's path on this
 * platform: "/" on POSIX, "/\\" on Windows. */
VANTOREL_EXPORT const char *vantorel_platform_path_separators (void);

/* Creates a new temporary file exclusively (never an existing one),
 * empty, open for reading and writing (binary on Windows), accessible to
 * its owner only, and appends its name to `buffer`.  On POSIX a buffer
 * that ends in "XXXXXX" is taken as the template and rewritten in place
 * instead; otherwise the file goes to the temporary directory.  Answers
 * the descriptor, or -1 (the buffer then holds what it held before, or on
 * Windows the name that could not be created). */
VANTOREL_EXPORT int vantorel_win32_mkstemp (vantorel_buffer_t *buffer);

/* True once the stop event was set since the last look; the event is
 * looked at no more than once per value of `bogo_now` (the cached clock,
 * one value per second).  True also when the event cannot be created:
 * the server cannot be stopped otherwise. */
VANTOREL_EXPORT vantorel_boolean_t vantorel_win32_shutdown_signaled (time_t bogo_now);

/* True once the log-reopen event was set since the last look (once per
 * value of `bogo_now`, as above); false when the event cannot be made. */
VANTOREL_EXPORT vantorel_boolean_t vantorel_win32_reopen_signaled (time_t bogo_now);

/* Makes `port` this process's instance, unless VANTOREL_INSTANCE names
 * one or the events were made already (the first server of a process
 * names them; a reload keeps them). */
VANTOREL_EXPORT void vantorel_win32_events_port (int port);

/* Appends to `name` the event name made of `base` (one of the names
 * above) and `instance`; a null `instance` is this process's own, an
 * empty one none.  A backslash of the instance, which would name an
 * object namespace, becomes '_'. */
VANTOREL_EXPORT ret_t vantorel_win32_event_name (const char *base, const char *instance, vantorel_buffer_t *name);

/* Whether the file system gives names Windows rules: letter case
 * ignored, trailing dots and spaces dropped, `:` streams, device names
 * such as CON and NUL.  Servers refuse such names in request paths where
 * this is true. */
VANTOREL_EXPORT vantorel_boolean_t vantorel_platform_windows_file_names (void);

/* Whether a file held open keeps its name from being replaced by a
 * rename or deleted and made again (Windows, whatever the sharing
 * modes): then nothing keeps a file open longer than one request needs
 * it. */
VANTOREL_EXPORT vantorel_boolean_t vantorel_platform_open_files_hold_names (void);

/* Opens `path` for reading only, without text translation and not
 * inherited by child processes: the descriptor, or -1 with errno set. */
VANTOREL_EXPORT int   vantorel_file_open_read (const char *path);

/* Reads up to `count` bytes of the open file `fd` from `offset`, without
 * moving its file position (descriptors shared by several readers):
 * the count read (0 at the end of the file), or -1 with errno set. */
VANTOREL_EXPORT long  vantorel_file_read_at   (int fd, void *buf, size_t count, cllong_t offset);

/* Opens `path` for appending, created when missing (mode 0640 on POSIX),
 * not inherited by child processes; on Windows shared for reading,
 * writing and deletion, so that the file can be renamed (rotated) while
 * it is written.  The descriptor, or -1 with errno set. */
VANTOREL_EXPORT int   vantorel_file_open_append (const char *path);

/* Whether every name of `path` after its first `checked_from` bytes is
 * the name its directory keeps, byte for byte: not a short (8.3) alias,
 * not another letter case.  ret_ok, ret_deny (another spelling of a
 * file's name), ret_not_found (a name that does not exist).  Always
 * ret_ok where the file system keeps one spelling (POSIX). */
VANTOREL_EXPORT ret_t vantorel_platform_names_exact (const char *path, size_t checked_from);

/* Maps the first `size` bytes of the open file `fd` read-only: the view,
 * or null with errno set (EINVAL for a size of 0). */
VANTOREL_EXPORT void *vantorel_file_map       (int fd, size_t size);

/* Releases a view made by vantorel_file_map, with the size it was made
 * with: 0, or -1 with errno set. */
VANTOREL_EXPORT int   vantorel_file_unmap     (void *view, size_t size);

/* Sends at most `count` bytes of the open file `in_fd`, from `*offset`,
 * to the socket `out_fd` without copying them through the process;
 * `*offset` advances and `*sent` receives the count.  ret_ok (some bytes
 * went), ret_eagain (the socket takes nothing now), ret_eof (the file
 * ends at `*offset`), ret_error (errno set), or ret_no_sys where the
 * platform has no such call (the caller reads and writes instead). */
VANTOREL_EXPORT ret_t vantorel_sendfile  (int out_fd, int in_fd, cllong_t *offset, size_t count, size_t *sent);

/* Whether vantorel_sendfile can send anything on this platform. */
VANTOREL_EXPORT vantorel_boolean_t vantorel_platform_has_sendfile (void);

/* Appends to `resolved` the absolute form of the existing `path`, every
 * symbolic link in it resolved.  ret_ok, ret_not_found (no such file, or
 * a component is not a directory), ret_deny, ret_error. */
VANTOREL_EXPORT ret_t vantorel_real_path (const char *path, vantorel_buffer_t *resolved);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLATFORM_H */
