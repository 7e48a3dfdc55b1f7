/* The table of Digest-authentication nonces.
 *
 * Every 401 answer that offers Digest draws a fresh nonce from here; a
 * client that answers repeats it, and the engine or the validator looks
 * it up.  A nonce lives while it is used: each successful look-up renews
 * it, and the server's periodic clean-up drops the ones left unused for
 * more than a minute.  The server owns one table, shared by all its
 * connections (one thread, no lock).
 *
 * Entries are held twice: in a tree keyed by the nonce text, for the
 * look-ups, and in a list with the newest entry first, for the clean-up.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_NONCE_H
#define VANTOREL_NONCE_H

#include <time.h>

#include "base/common.h"
#include "base/buffer.h"
#include "base/list.h"
#include "base/avl.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

/* Seconds a nonce survives without being used. */
#define VANTOREL_NONCE_LIFETIME 60

typedef struct {
	vantorel_list_t   listed;    /* first member: a list link is the entry */
	vantorel_buffer_t nonce;     /* the 32 hexadecimal digits */
	time_t            accessed;  /* creation or last successful look-up */
	cullong_t         count;     /* the highest nonce count a client used with it */
} vantorel_nonce_entry_t;

typedef struct {
	vantorel_avl_t  table;       /* nonce text -> vantorel_nonce_entry_t * */
	vantorel_list_t list;        /* the same entries, newest first */
	void           *shared;      /* the table shared by processes, when there is one (then tree and list stay empty) */
} vantorel_nonce_table_t;

/* Makes the nonce tables that this process creates from now on, and
 * those of the processes it starts afterwards with fork, keep their
 * entries in one table in memory shared by all of them: a nonce issued
 * by one process is known to the others, and a count used in one is
 * used in all.  The shared table holds up to `capacity` nonces; when it
 * is full the one unused for longest makes room.  Called once, before
 * the server processes are started.  ret_no_sys where processes cannot
 * share memory (Windows, which runs one process). */
VANTOREL_EXPORT ret_t vantorel_nonce_table_share    (cuint_t capacity);

VANTOREL_EXPORT ret_t vantorel_nonce_table_new      (vantorel_nonce_table_t **nonces);
VANTOREL_EXPORT ret_t vantorel_nonce_table_free     (vantorel_nonce_table_t *nonces);

/* Replaces the content of `nonce` by a new, unguessable nonce and records
 * it.  The connection only tells apart nonces made in the same second.
 * ret_nomem when the entry cannot be recorded (the text is still left in
 * `nonce`); ret_error when the system's random source fails (`nonce` is
 * then empty). */
VANTOREL_EXPORT ret_t vantorel_nonce_table_generate (vantorel_nonce_table_t *nonces, vantorel_connection_t *conn,
                                                     vantorel_buffer_t *nonce);

/* ret_ok and the entry renewed at the cached time, or ret_not_found. */
VANTOREL_EXPORT ret_t vantorel_nonce_table_check    (vantorel_nonce_table_t *nonces, vantorel_buffer_t *nonce);

/* A Digest answer's nonce count ("nc", 8 hexadecimal digits) must grow
 * from one use of a nonce to the next, or the answer is a replay: ret_ok
 * and the count recorded, ret_deny for a count not above the last one or
 * one that is no number, ret_not_found for a nonce not held. */
VANTOREL_EXPORT ret_t vantorel_nonce_table_use_count (vantorel_nonce_table_t *nonces, vantorel_buffer_t *nonce,
                                                      vantorel_buffer_t *nc);

/* ret_ok once the entry is gone, or ret_not_found. */
VANTOREL_EXPORT ret_t vantorel_nonce_table_remove   (vantorel_nonce_table_t *nonces, vantorel_buffer_t *nonce);

/* Drops every entry unused for more than VANTOREL_NONCE_LIFETIME seconds
 * of the cached clock. */
VANTOREL_EXPORT ret_t vantorel_nonce_table_cleanup  (vantorel_nonce_table_t *nonces);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_NONCE_H */
