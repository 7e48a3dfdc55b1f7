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

VANTOREL_END_C_DECLS

#endif /* VANTOREL_MD5_CRYPT_H */
