/* A password file held in memory and read again when it changes: the part
 * that the "htpasswd" and "htdigest" validators share.  It lives in the
 * htpasswd plug-in, which htdigest links against (htdigest.links).
 *
 * The file is read when the rule is configured (start-up).  While the
 * server runs, each check looks at the file's status at most once per
 * second of the cached clock; a different modification time, change time,
 * size or file identity (a file replaced by renaming, as the tools that
 * edit these files do) makes it read again.  A file that cannot be read
 * any more leaves an empty table, so that nobody is let in on stale
 * entries, and is reported once until it changes again.
 *
 * Lines are "key:secret" with a kind-specific key; blank lines and lines
 * beginning with "#" are skipped, and CR LF line ends are accepted.  The
 * kind's line reader decides what a line means and which lines it
 * refuses.  Keys compare exactly (letter case counts). */
#ifndef VANTOREL_PLUGINS_PASSWORD_FILE_H
#define VANTOREL_PLUGINS_PASSWORD_FILE_H

#include <stddef.h>

#include "base/buffer.h"
#include "base/common.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

typedef struct vantorel_password_file vantorel_password_file_t;

/* Reads one line (without its end) into `key` and `secret` (both empty on
 * entry): ret_ok keeps it, ret_deny refuses it with the reason appended
 * to `refusal`, ret_not_found skips it quietly. */
typedef ret_t (*vantorel_password_file_line_func_t) (const char *line, cuint_t len, vantorel_buffer_t *key,
                                                     vantorel_buffer_t *secret, vantorel_buffer_t *refusal);

/* Called for each entry; the walk stops at the first result other than
 * ret_ok. */
typedef ret_t (*vantorel_password_file_foreach_func_t) (vantorel_buffer_t *key, vantorel_buffer_t *secret,
                                                        void *data);

/* `kind` names the plug-in in messages. */
VANTOREL_PLUGIN_EXPORT ret_t vantorel_password_file_new     (vantorel_password_file_t **file, const char *kind,
                                                             vantorel_password_file_line_func_t reader);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_password_file_free    (vantorel_password_file_t *file);

/* The first read, at start-up: a file that cannot be read, or any refused
 * line, is an error (reported on standard error). */
VANTOREL_PLUGIN_EXPORT ret_t vantorel_password_file_load    (vantorel_password_file_t *file, vantorel_buffer_t *path);

/* Before each check: reads the file again when it changed.  Refused lines
 * are reported and left out. */
VANTOREL_PLUGIN_EXPORT ret_t vantorel_password_file_refresh (vantorel_password_file_t *file);

/* The secret stored under `key` (pointing into the table until its next
 * refresh), or ret_not_found. */
VANTOREL_PLUGIN_EXPORT ret_t vantorel_password_file_find    (vantorel_password_file_t *file, vantorel_buffer_t *key,
                                                             vantorel_buffer_t **secret);

VANTOREL_PLUGIN_EXPORT ret_t vantorel_password_file_foreach (vantorel_password_file_t *file,
                                                             vantorel_password_file_foreach_func_t func, void *data);

/* Counts the changes of the table: what a user computed from it is stale
 * when this moved on. */
VANTOREL_PLUGIN_EXPORT cuint_t vantorel_password_file_generation (vantorel_password_file_t *file);

/* Whether two secrets are equal, in time that depends on their lengths
 * only. */
VANTOREL_PLUGIN_EXPORT int   vantorel_password_file_same_secret (const char *a, size_t a_len, const char *b, size_t b_len);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLUGINS_PASSWORD_FILE_H */
