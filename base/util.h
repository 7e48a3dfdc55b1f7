/* The base library's toolbox.
 *
 * String helpers the platform's C library may lack, request-path
 * normalisation, bookkeeping for partly written vectored writes, query
 * string splitting, wildcard and natural-order comparison, the error printer
 * that every module uses for failed system calls, and thin wrappers that give
 * the rest of the system one interface over descriptors, user and group
 * records, host names, time conversion, directories, temporary files and the
 * system log.  This module is the platform seam for those facilities: no
 * other module needs a platform conditional to use them.  Their platform
 * parts are base/posix/util.cpp and base/win32/util.cpp.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_UTIL_H
#define VANTOREL_UTIL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <dirent.h>

#include "base/common.h"
#include "base/buffer.h"
#include "base/avl.h"
#include "base/strerror.h"

#ifdef _WIN32
/* Windows has no <sys/uio.h>; this is the (base, length) piece that the
 * vectored writes of the socket layer gather. */
struct iovec {
	void   *iov_base;
	size_t  iov_len;
};
#else
# include <sys/uio.h>
#endif

VANTOREL_BEGIN_C_DECLS

/* Filled by the user and group look-ups.  On POSIX they are the system's
 * records (<pwd.h>, <grp.h>); the Windows platform layer supplies its own. */
struct passwd;
struct group;

/* String functions that the platform's C library lacks.  The C libraries of
 * the POSIX platforms have strsep and strcasestr; strlcat arrived late in
 * glibc (2.38). */
#if defined(_WIN32)
# define VANTOREL_PROVIDE_STRSEP     1
# define VANTOREL_PROVIDE_STRCASESTR 1
#endif
#if defined(_WIN32) || (defined(__GLIBC__) && (__GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 38)))
# define VANTOREL_PROVIDE_STRLCAT    1
#endif

#ifdef VANTOREL_PROVIDE_STRSEP
VANTOREL_EXPORT char  *strsep     (char **stringp, const char *delim);
#endif
#ifdef VANTOREL_PROVIDE_STRCASESTR
/* The first character of `needle` must match exactly, the rest ignoring
 * ASCII case. */
VANTOREL_EXPORT char  *strcasestr (const char *haystack, const char *needle);
#endif
#ifdef VANTOREL_PROVIDE_STRLCAT
VANTOREL_EXPORT size_t strlcat    (char *dst, const char *src, size_t siz);
#endif
VANTOREL_EXPORT size_t vantorel_strlcat (char *dst, const char *src, size_t siz);

VANTOREL_EXPORT char  *vantorel_min_str (char *a, char *b);
VANTOREL_EXPORT char  *vantorel_max_str (char *a, char *b);

/* vantorel_strerror_r, the platform's text for an error number, is
 * declared in base/strerror.h. */

/* Writes the formatted message to standard error with every "${errno}"
 * replaced by the text of `error`. */
VANTOREL_EXPORT void   vantorel_print_errno (int error, const char *format, ...) VANTOREL_PRINTF(2, 3);

/* Request paths and directories */
VANTOREL_EXPORT ret_t  vantorel_path_short     (vantorel_buffer_t *path);
VANTOREL_EXPORT ret_t  vantorel_path_arg_eval  (vantorel_buffer_t *path);
VANTOREL_EXPORT ret_t  vantorel_fix_dirpath    (vantorel_buffer_t *path);
VANTOREL_EXPORT ret_t  vantorel_split_pathinfo (vantorel_buffer_t *path, cuint_t init_pos, vantorel_boolean_t allow_dirs,
                                                char **pathinfo, cuint_t *pathinfo_len);
VANTOREL_EXPORT ret_t  vantorel_split_arguments (vantorel_buffer_t *request, cuint_t init_pos,
                                                 char **arguments, cuint_t *arguments_len);
VANTOREL_EXPORT ret_t  vantorel_parse_query_string (vantorel_buffer_t *qstring, vantorel_avl_t *arguments);
VANTOREL_EXPORT ret_t  vantorel_mkdir_p        (vantorel_buffer_t *path);

/* Vectored writes: what is left after `sent` bytes went out. */
VANTOREL_EXPORT ret_t  vantorel_iovec_skip_sent (struct iovec *orig, uint16_t orig_len,
                                                 struct iovec *dest, uint16_t *dest_len, size_t sent);
VANTOREL_EXPORT ret_t  vantorel_iovec_was_sent  (struct iovec *orig, uint16_t orig_len, size_t sent);

/* Comparison */
VANTOREL_EXPORT ret_t  vantorel_wildcard_match (const char *pattern, const char *text);
VANTOREL_EXPORT int    vantorel_human_strcmp   (const char *a, const char *b);

/* "2h", "7d", "30": seconds */
VANTOREL_EXPORT clong_t vantorel_eval_formated_time (vantorel_buffer_t *buf);

/* Output */
VANTOREL_EXPORT ret_t  vantorel_print_wrapped  (vantorel_buffer_t *buf);
VANTOREL_EXPORT ret_t  vantorel_syslog         (int priority, vantorel_buffer_t *buf);

/* Descriptors */
VANTOREL_EXPORT ret_t  vantorel_sys_fdlimit_get    (cuint_t *limit);
VANTOREL_EXPORT ret_t  vantorel_sys_fdlimit_set    (cuint_t limit);
VANTOREL_EXPORT ret_t  vantorel_fd_set_nonblocking (int fd, vantorel_boolean_t enable);
VANTOREL_EXPORT ret_t  vantorel_fd_set_nodelay     (int fd, vantorel_boolean_t enable);
VANTOREL_EXPORT ret_t  vantorel_fd_set_closexec    (int fd);
VANTOREL_EXPORT ret_t  vantorel_fd_close           (int fd);
/* Binary mode for a descriptor of the C run time: on Windows it would
 * otherwise write each "\n" as "\r\n"; elsewhere there is nothing to do. */
VANTOREL_EXPORT ret_t  vantorel_fd_set_binary      (int fd);

/* Creates and opens a unique file from the template in `buffer` (ending in
 * "XXXXXX"), readable and writable by the owner only; the buffer then holds
 * the created name.  On Windows the platform layer picks the name, in the
 * temporary directory. */
VANTOREL_EXPORT ret_t  vantorel_mkstemp (vantorel_buffer_t *buffer, int *fd);

/* Users, groups, hosts: the records are copied, their texts into `buf`. */
VANTOREL_EXPORT ret_t  vantorel_getpwnam (const char *name, struct passwd *pwbuf, char *buf, size_t buflen);
VANTOREL_EXPORT ret_t  vantorel_getgrnam (const char *name, struct group *grbuf, char *buf, size_t buflen);
/* The ids of the user `name` and of the user's own group, and of the group
 * `name`: ret_ok, or ret_not_found (Windows has none to switch to). */
VANTOREL_EXPORT ret_t  vantorel_user_ids (const char *name, int *uid, int *gid);
VANTOREL_EXPORT ret_t  vantorel_group_id (const char *name, int *gid);
/* Appends the home directory of the user `name` to `dir`: ret_ok, or
 * ret_not_found for an unknown user or one without a home (Windows has
 * no users' homes to serve). */
VANTOREL_EXPORT ret_t  vantorel_user_home (const char *name, vantorel_buffer_t *dir);
/* Gives up the start-up identity: first the group `gid` (supplementary
 * groups cleared), then the root directory `root_dir`, then the user `uid`;
 * -1 and NULL leave that step out.  Every failure is printed and answers
 * ret_error, and a process that could become root again after the user
 * change fails too.  On Windows any step asked for answers ret_no_sys. */
VANTOREL_EXPORT ret_t  vantorel_change_identity (int uid, int gid, const char *root_dir);
/* `addr` receives the first IPv4 address, network order (a struct in_addr). */
VANTOREL_EXPORT ret_t  vantorel_gethostbyname (const char *hostname, void *addr);

/* Time */
VANTOREL_EXPORT struct tm *vantorel_localtime (const time_t *timep, struct tm *result);
VANTOREL_EXPORT struct tm *vantorel_gmtime    (const time_t *timep, struct tm *result);
VANTOREL_EXPORT long      *vantorel_get_timezone_ref (void);

/* Directories: 0, or the error number. */
VANTOREL_EXPORT int    vantorel_readdir (DIR *dirstream, struct dirent *entry, struct dirent **result);

/* Miscellaneous */
VANTOREL_EXPORT ret_t  vantorel_get_shell (const char **shell, const char **binary);
VANTOREL_EXPORT ret_t  vantorel_tls_init  (void);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_UTIL_H */
