/* Dynamic libraries: the one interface the plug-in loader uses on every
 * platform.
 *
 * Opening a library by path, looking a symbol up, closing it and asking
 * for the text of the last failure behave as their POSIX namesakes do;
 * on Windows they go through the loader functions of base/win32/dlfcn.h.
 * Two facts differ per platform and are answered here too: the file
 * suffix of a loadable library, and the directory of the library that
 * holds a given address, from which the installed layout is found.
 *
 * The POSIX implementation lives in base/dynlib.cpp, the Windows one in
 * base/win32/dynlib.cpp.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_DYNLIB_H
#define VANTOREL_DYNLIB_H

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

/* Opens the library at `path` with lazy binding, its symbols kept to
 * itself.  Null on failure; vantorel_dynlib_error then tells why. */
VANTOREL_EXPORT void       *vantorel_dynlib_open   (const char *path);

/* The address of the exported `name`, or null. */
VANTOREL_EXPORT void       *vantorel_dynlib_symbol (void *handle, const char *name);

/* 0 on success. */
VANTOREL_EXPORT int         vantorel_dynlib_close  (void *handle);

/* Null when the last operation succeeded, else a text saying why it
 * failed.  Asking clears the error state, so calling it before an
 * operation tells that operation's failures apart from older ones. */
VANTOREL_EXPORT const char *vantorel_dynlib_error  (void);

/* ".so", or ".DLL" on Windows: what follows a plug-in's name in its file
 * name. */
VANTOREL_EXPORT const char *vantorel_dynlib_suffix (void);

/* Appends the directory of the library (or program) that contains
 * `address`, as an absolute path with '/' separators and no trailing
 * separator.  ret_not_found when the system cannot tell. */
VANTOREL_EXPORT ret_t       vantorel_dynlib_directory_of (const void *address, vantorel_buffer_t *dir);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_DYNLIB_H */
