/* The MD5-based password crypt ("$1$" hashes in password files).
 *
 * Exported for validator plug-ins that check password files: a stored
 * hash is checked by computing md5_crypt(password, stored, "$1$", out) and
 * comparing `out` with the stored text, since the salt is read from the
 * front of the stored hash. */
#ifndef VANTOREL_MD5_CRYPT_H
#define VANTOREL_MD5_CRYPT_H

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* Size of the output area md5_crypt writes into. */
#define VANTOREL_MD5_CRYPT_LEN 120

/* Writes the magic prefix, the salt (at most 8 characters, up to the
 * first "$"; a leading copy of the magic prefix is skipped), "$" and the
 * 22-character hash into `passwd`, zero-terminated, and returns `passwd`.
 * Answers NULL, after a precondition report, when an argument is missing
 * or the magic prefix is too long for the result to fit in 120 bytes. */
VANTOREL_EXPORT char *md5_crypt (const char *pw, const char *salt, const char *magic,
                                 char passwd[120]);

/* The system's own password crypt, for the hash kinds it knows beyond
 * "$1$" (bcrypt "$2y$" on Linux): the hash of `phrase` with the salt and
 * cost read from `setting`, or NULL when the system cannot hash with it
 * (Windows has no system crypt).  The text lives in an area of the
 * calling thread and stays valid until the thread's next call. */
VANTOREL_EXPORT const char *vantorel_system_crypt (const char *phrase, const char *setting);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_MD5_CRYPT_H */
