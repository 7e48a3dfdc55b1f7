/* Read-only and copy-on-write file mappings for the Windows build.
 *
 * The I/O cache maps whole files to send them from memory.  A mapping is
 * released with the view address and the size it was made with, as with
 * munmap; the base library keeps a registry of the live mappings to find
 * the system objects behind a view.
 *
 * Windows only; valid C11 and C++. */
#ifndef VANTOREL_WIN32_MMAP_H
#define VANTOREL_WIN32_MMAP_H

#include <stddef.h>
#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

#define PROT_NONE  0x0
#define PROT_READ  0x1
#define PROT_WRITE 0x2

/* win_mmap answers null on failure. */
#define MAP_FAILED ((void *)0)

/* Maps the first `size` bytes of the open file `fd`: read-only for
 * PROT_READ alone, copy-on-write when PROT_WRITE is asked for (the file
 * itself is never changed).  Null with errno EINVAL for a negative
 * descriptor, a size of 0 or a protection without read or write bit;
 * null when `size` is beyond the end of the file or the system refuses. */
VANTOREL_EXPORT void *win_mmap   (int fd, size_t size, int prot);

/* Releases the mapping made at `ptr` with `size`: 0, or -1 with errno
 * EINVAL when no live mapping has that view and size (nothing is
 * released then). */
VANTOREL_EXPORT int   win_munmap (void *ptr, size_t size);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_WIN32_MMAP_H */
