/* The POSIX functions that Windows lacks, supplied by the base library.
 *
 * Modules written against POSIX include this one header on Windows and
 * call the usual names.  Where the system headers already declare a name
 * (inet_pton, inet_ntop, localtime_r, sleep, getlogin, and dlopen with
 * its friends for symmetry), a macro maps it onto the base library's
 * function.  It brings in <winsock2.h>: include it before <windows.h>, or
 * define WIN32_LEAN_AND_MEAN.
 *
 * Windows only; valid C11 and C++. */
#ifndef VANTOREL_WIN32_POSIX_H
#define VANTOREL_WIN32_POSIX_H

#include <stddef.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "base/common.h"
#include "base/win32/startup.h"
#include "base/win32/strerror.h"
#include "base/win32/inet.h"
#include "base/win32/dlfcn.h"
#include "base/win32/mmap.h"
#include "base/win32/syslog.h"

VANTOREL_BEGIN_C_DECLS

#ifndef VANTOREL_WIN32_HAVE_UID_T
# define VANTOREL_WIN32_HAVE_UID_T 1
typedef int uid_t;
typedef int gid_t;
#endif

struct passwd {
	char  *pw_name;
	char  *pw_passwd;
	uid_t  pw_uid;
	gid_t  pw_gid;
	char  *pw_gecos;
	char  *pw_dir;
	char  *pw_shell;
};

struct group {
	char  *gr_name;
	char  *gr_passwd;
	gid_t  gr_gid;
	char **gr_mem;
};

/* Users and groups.  getpwuid describes the account the process runs as
 * (home ".", uid 0); getpwnam answers a shared all-empty record whatever
 * the name; getgrnam finds no group.  The records are shared: each call
 * overwrites them. */
VANTOREL_EXPORT struct passwd *getpwuid     (uid_t uid);
VANTOREL_EXPORT struct passwd *getpwnam     (const char *name);
VANTOREL_EXPORT struct group  *getgrnam     (const char *name);

/* The login name, determined once: the Windows user name, else LOGIN,
 * USER or MAILNAME from the environment (up to the first blank), else
 * "anonymous". */
VANTOREL_EXPORT char          *win_getlogin (void);

/* Not available: reports the impossible call and answers "No crypt". */
VANTOREL_EXPORT char          *crypt        (const char *key, const char *salt);

/* Terminates the process with exit code -1, whatever the signal.
 * Non-zero when the process was terminated. */
VANTOREL_EXPORT int            kill         (pid_t pid, int sig);

/* Sleeps `seconds` seconds; 0. */
VANTOREL_EXPORT unsigned int   win_sleep    (unsigned int seconds);

/* The descriptor limit cannot be raised here: ret_error. */
VANTOREL_EXPORT ret_t          set_system_fd_num_limit (cuint_t limit);

/* The number of processors into *ncpus: 0, or -1 when the system reports
 * none. */
VANTOREL_EXPORT int            dcc_ncpus    (int *ncpus);

/* Case-insensitive search of `s2` in `s1`, trying at most `len` start
 * positions; an empty `s2` gives `s1`. */
VANTOREL_EXPORT char          *strnstr      (const char *s1, const char *s2, size_t len);

/* The local time of *timep into *result; null when either is null or the
 * conversion fails. */
VANTOREL_EXPORT struct tm     *win_localtime_r (const time_t *timep, struct tm *result);

/* The standard library's rand(). */
VANTOREL_EXPORT long           random       (void);

VANTOREL_END_C_DECLS

#undef getlogin
#undef sleep
#undef localtime_r
#define getlogin    win_getlogin
#define sleep       win_sleep
#define localtime_r win_localtime_r

#endif /* VANTOREL_WIN32_POSIX_H */
