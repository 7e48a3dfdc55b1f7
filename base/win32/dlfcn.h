/* Dynamic loading for the Windows build, with the POSIX contracts.
 *
 * The plug-in loader opens plug-in libraries by file name, looks their
 * entry points up and asks for the text of the last failure.  dlopen,
 * dlsym, dlclose and dlerror are mapped onto these functions.
 *
 * Windows only; valid C11 and C++. */
#ifndef VANTOREL_WIN32_DLFCN_H
#define VANTOREL_WIN32_DLFCN_H

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* Accepted for source compatibility; Windows binds every symbol at load
 * time and keeps each library's symbols to itself. */
#define RTLD_LAZY   0x0001
#define RTLD_NOW    0x0002
#define RTLD_GLOBAL 0x0100
#define RTLD_LOCAL  0x0000

/* Loads the library `name` (flags ignored); a null name gives the program
 * itself.  Null on failure. */
VANTOREL_EXPORT void       *win_dlopen  (const char *name, int flags);

/* The address of the exported `name`; a null handle means the program
 * itself.  Null on failure. */
VANTOREL_EXPORT void       *win_dlsym   (void *handle, const char *name);

/* Unloads the library: 0, the system error code of a failure, or -1 for
 * a null handle.  Closing the program's own handle unloads nothing. */
VANTOREL_EXPORT int         win_dlclose (void *handle);

/* Null when the last loader operation succeeded, else "op(): reason".
 * The text stays valid until the next loader operation. */
VANTOREL_EXPORT const char *win_dlerror (void);

VANTOREL_END_C_DECLS

#undef dlopen
#undef dlsym
#undef dlclose
#undef dlerror
#define dlopen  win_dlopen
#define dlsym   win_dlsym
#define dlclose win_dlclose
#define dlerror win_dlerror

#endif /* VANTOREL_WIN32_DLFCN_H */
