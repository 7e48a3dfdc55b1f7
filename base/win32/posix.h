/* The POSIX functions that Windows lacks, supplied by the base library.
 *
 * Modules written against POSIX include this one header on Windows and
 * call the usual names; where the system headers already declare a name
 * with another calling convention, a macro maps it onto the base
 * library's function (inet_pton, inet_ntop, localtime_r, sleep, getlogin,
 * dlopen and friends).  Include it after any system header.
 *
 * Windows only; valid C11 and C++. */
#ifndef VANTOREL_WIN32_POSIX_H
#define VANTOREL_WIN32_POSIX_H

#include "base/win32/startup.h"
#include "base/win32/strerror.h"
#include "base/win32/inet.h"

#endif /* VANTOREL_WIN32_POSIX_H */
