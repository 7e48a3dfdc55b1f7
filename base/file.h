/* Files by descriptor, the same on every platform: opened without text
 * translation and not inherited by child processes, read and written
 * with interrupted calls taken up again, and positioned with 64-bit
 * offsets (a 32-bit Windows build included).  Modules and plug-ins that
 * read or write files go through these instead of the C library's calls,
 * whose flags and offset widths differ between the platforms.
 *
 * The implementations are base/posix/file.cpp and base/win32/file.cpp.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_FILE_H
#define VANTOREL_FILE_H

#include <stddef.h>

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* Opens `path` with the open flags `flags` (O_RDONLY, O_WRONLY, O_RDWR,
 * O_APPEND, O_CREAT, O_TRUNC, O_EXCL of <fcntl.h>) and, for a file it
 * creates, the permission bits `mode`: the descriptor, or -1 with errno
 * set. */
VANTOREL_EXPORT int      vantorel_file_open  (const char *path, int flags, int mode);

/* At most `len` bytes from `fd` into `data`: the count (0 at the end of
 * the file), or -1 with errno set. */
VANTOREL_EXPORT cllong_t vantorel_file_read  (int fd, void *data, size_t len);

/* At most `len` bytes of `data` to `fd`: the count written, or -1 with
 * errno set. */
VANTOREL_EXPORT cllong_t vantorel_file_write (int fd, const void *data, size_t len);

/* Moves the position of `fd` (whence: SEEK_SET, SEEK_CUR, SEEK_END):
 * the new position, or -1 with errno set. */
VANTOREL_EXPORT cllong_t vantorel_file_seek  (int fd, cllong_t offset, int whence);

/* 0, or -1 with errno set. */
VANTOREL_EXPORT int      vantorel_file_close (int fd);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_FILE_H */
