/* Request paths the file handler refuses before it touches the disk.
 *
 * The connection hands the handler a decoded path from which "." and ".."
 * segments were already removed; this check is the handler's own second
 * line: a path that still holds a NUL byte or a ".." segment is refused
 * whatever produced it, and so is a segment longer than any file name
 * (255 bytes).  With `windows_names` it also refuses what the
 * Windows file system would read differently from the way it is written:
 * backslashes (another separator there), names that end in a dot or a
 * space (Windows drops them, so "index.php." opens "index.php"), ':'
 * (alternate data streams, drive letters), the characters Windows forbids
 * in names, and the reserved device names (CON, PRN, AUX, NUL, COM1-9,
 * LPT1-9, CONIN$, CONOUT$), with or without an extension, in any case.
 * The Windows build turns that part on by default; it is plain code, so
 * every build can run it.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_PLUGINS_FILE_PATH_H
#define VANTOREL_PLUGINS_FILE_PATH_H

#include <stddef.h>

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* ret_ok for a path that may be served, ret_deny otherwise. */
ret_t vantorel_file_path_check (const char *path, size_t len, vantorel_boolean_t windows_names);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLUGINS_FILE_PATH_H */
