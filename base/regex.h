/* Regular expressions: compile a pattern once, match it many times.
 *
 * The base library's own interface over its regular-expression engine, so
 * that rules, handlers and plug-ins never call the engine directly.
 * Patterns are Perl-compatible, compiled with the engine's defaults (case-
 * sensitive, unanchored, bytes rather than UTF-8, the default character
 * tables).  Where the platform allows, a compiled pattern is also turned
 * into machine code, which finds the same matches faster; when that is not
 * possible the interpreter does the work.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_REGEX_H
#define VANTOREL_REGEX_H

#include <stddef.h>
#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

/* A compiled pattern; released with vantorel_regex_free. */
typedef struct vantorel_regex vantorel_regex_t;

/* Compile options. */
#define VANTOREL_REGEX_DEFAULT 0x0
#define VANTOREL_REGEX_NO_JIT  0x1   /* interpreter only (for comparisons) */

/* Matching answers (besides a positive count). */
#define VANTOREL_REGEX_NOMATCH   (-1)
#define VANTOREL_REGEX_ERROR     (-2)

/* Compiles the NUL-terminated `pattern`.  ret_ok with *regex set, or
 * ret_error with the engine's message appended to `error` (when given)
 * and the offset in the pattern where it stopped stored in
 * *error_offset (when given); ret_nomem when memory ran out. */
VANTOREL_EXPORT ret_t vantorel_regex_compile (const char *pattern, int options, vantorel_regex_t **regex,
                                              vantorel_buffer_t *error, int *error_offset);

VANTOREL_EXPORT void  vantorel_regex_free    (vantorel_regex_t *regex);

/* Whether the pattern runs as machine code. */
VANTOREL_EXPORT vantorel_boolean_t vantorel_regex_is_jit (const vantorel_regex_t *regex);

/* The number of capturing groups of the pattern. */
VANTOREL_EXPORT int   vantorel_regex_capture_count (const vantorel_regex_t *regex);

/* Matches `subject` (`length` bytes, searching from `start`).  The match
 * vector `ovector` of `ovecsize` ints works as it always has for these
 * engines: its first two thirds receive start and end offsets of the
 * whole match and of each group (-1, -1 for a group that took no part),
 * the last third is scratch space.  Answers the number of pairs set
 * (1 + the highest group that matched), 0 when the vector was too small
 * for all of them (it holds the first ones), VANTOREL_REGEX_NOMATCH, or
 * VANTOREL_REGEX_ERROR for bad arguments or an engine failure (such as a
 * match limit). */
VANTOREL_EXPORT int   vantorel_regex_match   (const vantorel_regex_t *regex, const char *subject, int length,
                                              int start, int *ovector, int ovecsize);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_REGEX_H */
