/* The platform operations that need care on Windows, with one contract
 * on every build.
 *
 *  - vantorel_win32_stat: file status of a path that may end in '/'
 *    (Windows refuses trailing slashes except on a drive root).
 *  - vantorel_win32_mkstemp: a fresh temporary file, opened for reading
 *    and writing by its owner only.
 *  - vantorel_win32_shutdown_signaled: whether the service program asked
 *    the server to stop through the named event "vantorel_exit_1".  Other
 *    platforms stop the server with signals, and the answer is false.
 *  - vantorel_file_open_read, vantorel_file_map, vantorel_file_unmap:
 *    read-only views of whole files, for the I/O cache.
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

/* The name of the stop event the service program sets. */
#define VANTOREL_WIN32_EXIT_EVENT "vantorel_exit_1"

/* stat() of `path`, where trailing '/' characters beyond the first three
 * characters are ignored; the caller's text is not changed.  0, or -1
 * with errno set. */
VANTOREL_EXPORT int vantorel_win32_stat (const char *path, struct stat *buf);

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

/* Whether the file system gives names Windows rules: letter case
 * ignored, trailing dots and spaces dropped, `:` streams, device names
 * such as CON and NUL.  Servers refuse such names in request paths where
 * this is true. */
VANTOREL_EXPORT vantorel_boolean_t vantorel_platform_windows_file_names (void);

/* Opens `path` for reading only, without text translation and not
 * inherited by child processes: the descriptor, or -1 with errno set. */
VANTOREL_EXPORT int   vantorel_file_open_read (const char *path);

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

/* Appends to `resolved` the absolute form of the existing `path`, every
 * symbolic link in it resolved.  ret_ok, ret_not_found (no such file, or
 * a component is not a directory), ret_deny, ret_error. */
VANTOREL_EXPORT ret_t vantorel_real_path (const char *path, vantorel_buffer_t *resolved);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLATFORM_H */
