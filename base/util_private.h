/* The platform part of the utilities.
 *
 * base/util.cpp holds what behaves the same everywhere; the few steps that
 * differ between the platforms are the functions below, written once in
 * base/posix/util.cpp and once in base/win32/util.cpp.  The exported
 * wrappers that are nothing but a platform call (descriptor flags, the
 * descriptor limit, time conversion, users, groups and hosts, the shell)
 * are defined there whole.  Not part of the interface: only the library
 * includes this header. */
#ifndef VANTOREL_UTIL_PRIVATE_H
#define VANTOREL_UTIL_PRIVATE_H

#include <string.h>

#include "base/util.h"

/* The messages of a failed descriptor flag change, after "file:line: ". */
#define VANTOREL_UTIL_NONBLOCK_ERROR "ERROR: Setting O_NONBLOCK to fd %d: ${errno}\n\n"
#define VANTOREL_UTIL_NDELAY_ERROR   "ERROR: Setting O_NDELAY to fd %d: ${errno}\n\n"

/* Whether the platform's file names tell letter case apart: false on
 * POSIX, true on Windows. */
extern const bool vantorel_util_file_names_ignore_case;

/* Makes `path` absolute (the working directory in front of a relative
 * one) in the platform's own spelling, with '/' as the separator.
 * `*root` receives the length of what comes before the root "/": 0, or 2
 * for a Windows drive ("C:").  ret_error when the working directory is
 * unknown, ret_nomem when the path cannot grow. */
ret_t vantorel_util_absolute_path (vantorel_buffer_t *path, cuint_t *root);

/* Where the first directory of `path` ends: the position of the first
 * separator that closes a directory to create (a drive is none). */
cuint_t vantorel_util_first_directory_end (const vantorel_buffer_t *path);

/* Creates the directory `path`: 0, or -1 with errno set. */
int vantorel_util_mkdir (const char *path);

/* Creates and opens a unique file from the template in `buffer`; the
 * buffer then holds the created name.  The descriptor, or -1 with errno
 * set and the template left in the buffer. */
int vantorel_util_mkstemp (vantorel_buffer_t *buffer);

/* The copy of a user or group record that vantorel_getpwnam and
 * vantorel_getgrnam answer: the numbers into the caller's record, the
 * texts into `buf`.  Templates, since each platform source has its own
 * definition of the records.  ret_error when nothing was found or the
 * texts do not fit. */

/* Places `text` and its terminator at `*cursor` and answers where it went. */
inline char *vantorel_util_place_text(char **cursor, const char *text)
{
	size_t len   = text != NULL ? strlen(text) : 0;
	char  *where = *cursor;
	if (len > 0)
		memcpy(where, text, len);
	where[len] = '\0';
	*cursor += len + 1;
	return where;
}

inline size_t vantorel_util_text_len(const char *text)
{
	return text != NULL ? strlen(text) : 0;
}

template <typename Passwd>
ret_t vantorel_util_copy_user(const Passwd *found, Passwd *pwbuf, char *buf, size_t buflen)
{
	/* A failed look-up leaves `found` null, whatever the scratch area. */
	if (found == NULL)
		return ret_error;

	size_t needed = vantorel_util_text_len(found->pw_dir) + vantorel_util_text_len(found->pw_passwd) +
	                vantorel_util_text_len(found->pw_name) + vantorel_util_text_len(found->pw_gecos) +
	                vantorel_util_text_len(found->pw_shell) + 5;
	if (buflen <= needed)
		return ret_error;

	memset(buf, 0, buflen);
	memset(pwbuf, 0, sizeof(*pwbuf));
	pwbuf->pw_uid = found->pw_uid;
	pwbuf->pw_gid = found->pw_gid;

	char *cursor     = buf;
	pwbuf->pw_dir    = vantorel_util_place_text(&cursor, found->pw_dir);
	pwbuf->pw_passwd = vantorel_util_place_text(&cursor, found->pw_passwd);
	pwbuf->pw_name   = vantorel_util_place_text(&cursor, found->pw_name);
	pwbuf->pw_gecos  = vantorel_util_place_text(&cursor, found->pw_gecos);
	pwbuf->pw_shell  = vantorel_util_place_text(&cursor, found->pw_shell);
	return ret_ok;
}

template <typename Group>
ret_t vantorel_util_copy_group(const Group *found, Group *grbuf, char *buf, size_t buflen)
{
	if (found == NULL)
		return ret_error;

	size_t needed = vantorel_util_text_len(found->gr_name) + vantorel_util_text_len(found->gr_passwd) + 2;
	if (buflen <= needed)
		return ret_error;

	/* The member list is not copied; an empty list keeps loops over it safe. */
	static char *no_members[] = {NULL};

	memset(buf, 0, buflen);
	memset(grbuf, 0, sizeof(*grbuf));
	grbuf->gr_gid = found->gr_gid;

	char *cursor     = buf;
	grbuf->gr_name   = vantorel_util_place_text(&cursor, found->gr_name);
	grbuf->gr_passwd = vantorel_util_place_text(&cursor, found->gr_passwd);
	grbuf->gr_mem    = no_members;
	return ret_ok;
}

/* Sends one line of `len` bytes to the system log. */
void vantorel_util_syslog_line (int priority, const char *line, int len);

#endif /* VANTOREL_UTIL_PRIVATE_H */
