/* The growable byte buffer: the one string type of the system.
 *
 * Request heads, paths, header values, configuration keys, log lines and
 * bodies all live in buffers.  A buffer owns `buf` (heap storage of `size`
 * bytes) and holds `len` content bytes; with storage, buf[len] is always 0.
 * An all-zero record is a valid empty buffer. */
#ifndef VANTOREL_BUFFER_H
#define VANTOREL_BUFFER_H

#include <stdarg.h>
#include "base/common.h"

/* Declares the record that carries text and raw bytes, with the calls that build, edit, compare
   and dump it. The fields are public: the inline appends and the encoders read and write them
   directly, so the rules on the fields bind that code too. Direct writers keep one order: reserve
   storage, take the pointer from `buf`, write the bytes, then set `len` and the zero behind them.
   A reservation that does not return ret_ok ends the encoders' work before they write any output. */
VANTOREL_BEGIN_C_DECLS

typedef struct {
	/* Growing may move the storage, so a pointer taken before a reservation must be fetched again;
	   vantorel_buffer_add_escape_html does this because its source can be the destination itself.
	   Content may hold zero bytes, as raw digests and decoded base64 can, so strlen may stop short
	   of `len`. */
	char    *buf;
	/* Counts the terminator's byte, so content must stay below it. With size 16 and len 10, the
	   inline append copies 5 bytes (15 < 16, zero at index 15) but hands 6 to vantorel_buffer_add. */
	cuint_t  size;
	/* Excludes the terminator. Sums with it are made in 64 bits before the range check: in 32
	   bits, 4294967290 + 10 would wrap to 4 and seem to fit. */
	cuint_t  len;
} vantorel_buffer_t;

/* The values are positional and follow the field order. With `buf` NULL there is no terminator to
   read: the decoders return ret_ok at once, while HTML escaping refuses such a source with
   ret_error. */
#define VANTOREL_BUF_INIT {NULL, 0, 0}

/* Life cycle */
VANTOREL_EXPORT ret_t vantorel_buffer_new           (vantorel_buffer_t **buf);
/* The pointer is passed by value, so the caller's own variable still holds the old address
   afterwards. */
VANTOREL_EXPORT ret_t vantorel_buffer_free          (vantorel_buffer_t *buf);
VANTOREL_EXPORT ret_t vantorel_buffer_init          (vantorel_buffer_t *buf);
VANTOREL_EXPORT ret_t vantorel_buffer_mrproper      (vantorel_buffer_t *buf);
/* vantorel_buffer_escape_html calls this before filling a separate destination, but not when
   source and destination are one, since that would discard the text to escape. */
VANTOREL_EXPORT void  vantorel_buffer_clean         (vantorel_buffer_t *buf);
VANTOREL_EXPORT void  vantorel_buffer_fake          (vantorel_buffer_t *buf, const char *str, cuint_t len);
VANTOREL_EXPORT ret_t vantorel_buffer_dup           (vantorel_buffer_t *buf, vantorel_buffer_t **dup);
VANTOREL_EXPORT void  vantorel_buffer_swap_buffers  (vantorel_buffer_t *buf, vantorel_buffer_t *second);

/* Appending */
VANTOREL_EXPORT ret_t vantorel_buffer_add           (vantorel_buffer_t *buf, const char *txt, size_t size);
VANTOREL_EXPORT ret_t vantorel_buffer_add_buffer    (vantorel_buffer_t *buf, vantorel_buffer_t *buf2);
VANTOREL_EXPORT ret_t vantorel_buffer_add_char      (vantorel_buffer_t *buf, char c);
VANTOREL_EXPORT ret_t vantorel_buffer_add_char_n    (vantorel_buffer_t *buf, char c, int n);
VANTOREL_EXPORT ret_t vantorel_buffer_prepend       (vantorel_buffer_t *buf, const char *txt, size_t size);
VANTOREL_EXPORT ret_t vantorel_buffer_add_va        (vantorel_buffer_t *buf, const char *format, ...) VANTOREL_PRINTF(2, 3);
/* A va_list that a callee has read from cannot be used again, so measuring with
   vantorel_estimate_va_length and then formatting takes a va_copy for one of the two passes. */
VANTOREL_EXPORT ret_t vantorel_buffer_add_va_list   (vantorel_buffer_t *buf, const char *format, va_list args) VANTOREL_PRINTF(2, 0);
VANTOREL_EXPORT ret_t vantorel_buffer_add_va_fixed  (vantorel_buffer_t *buf, const char *format, ...) VANTOREL_PRINTF(2, 3);
VANTOREL_EXPORT ret_t vantorel_buffer_multiply      (vantorel_buffer_t *buf, int num);

VANTOREL_EXPORT ret_t vantorel_buffer_add_long10    (vantorel_buffer_t *buf, clong_t lNum);
VANTOREL_EXPORT ret_t vantorel_buffer_add_llong10   (vantorel_buffer_t *buf, cllong_t lNum);
VANTOREL_EXPORT ret_t vantorel_buffer_add_ulong10   (vantorel_buffer_t *buf, culong_t ulNum);
VANTOREL_EXPORT ret_t vantorel_buffer_add_ullong10  (vantorel_buffer_t *buf, cullong_t ulNum);
VANTOREL_EXPORT ret_t vantorel_buffer_add_ulong16   (vantorel_buffer_t *buf, culong_t ulNum);
VANTOREL_EXPORT ret_t vantorel_buffer_add_ullong16  (vantorel_buffer_t *buf, cullong_t ulNum);
VANTOREL_EXPORT ret_t vantorel_buffer_add_fsize     (vantorel_buffer_t *buf, cuint_t size);
VANTOREL_EXPORT ret_t vantorel_buffer_add_comma_marks (vantorel_buffer_t *buf);

/* Capacity */
VANTOREL_EXPORT ret_t vantorel_buffer_ensure_size   (vantorel_buffer_t *buf, size_t size);
/* `alen` counts added content only, whereas callers of vantorel_buffer_ensure_size include the
   terminator: hex for 5 bytes asks for 11. Escaping "a<b" into an empty buffer asks here for 6,
   then writes the zero at index 6, so a seventh byte must exist. */
VANTOREL_EXPORT ret_t vantorel_buffer_ensure_addlen (vantorel_buffer_t *buf, size_t alen);

/* Editing in place */
VANTOREL_EXPORT ret_t vantorel_buffer_drop_ending   (vantorel_buffer_t *buf, cuint_t num_chars);
/* Drops the `pos` bytes in front and keeps the rest. Escaping "a<b" into itself first gives
   "a<ba&lt;b"; moving from 3 leaves "a&lt;b". */
VANTOREL_EXPORT ret_t vantorel_buffer_move_to_begin (vantorel_buffer_t *buf, cuint_t pos);
VANTOREL_EXPORT ret_t vantorel_buffer_remove_chunk  (vantorel_buffer_t *buf, cuint_t from, cuint_t len);
VANTOREL_EXPORT ret_t vantorel_buffer_remove_string (vantorel_buffer_t *buf, const char *string, int string_len);
VANTOREL_EXPORT ret_t vantorel_buffer_remove_dups   (vantorel_buffer_t *buf, char c);
VANTOREL_EXPORT ret_t vantorel_buffer_swap_chars    (vantorel_buffer_t *buf, char a, char b);
VANTOREL_EXPORT ret_t vantorel_buffer_to_lowcase    (vantorel_buffer_t *buf);
VANTOREL_EXPORT ret_t vantorel_buffer_unescape_uri  (vantorel_buffer_t *buf);
VANTOREL_EXPORT ret_t vantorel_buffer_trim          (vantorel_buffer_t *buf);
VANTOREL_EXPORT ret_t vantorel_buffer_replace_string (vantorel_buffer_t *buf,
                                                      const char *substring,   int substring_length,
                                                      const char *replacement, int replacement_length);
VANTOREL_EXPORT ret_t vantorel_buffer_substitute_string (vantorel_buffer_t *bufsrc, vantorel_buffer_t *bufdst,
                                                         const char *substring,   int substring_length,
                                                         const char *replacement, int replacement_length);

/* Queries */
VANTOREL_EXPORT int   vantorel_buffer_is_ending     (vantorel_buffer_t *buf, char c);
VANTOREL_EXPORT char  vantorel_buffer_end_char      (vantorel_buffer_t *buf);
VANTOREL_EXPORT int   vantorel_buffer_cmp_buf       (vantorel_buffer_t *A, vantorel_buffer_t *B);
VANTOREL_EXPORT int   vantorel_buffer_cmp           (vantorel_buffer_t *buf, const char *txt, cuint_t txt_len);
VANTOREL_EXPORT int   vantorel_buffer_case_cmp_buf  (vantorel_buffer_t *A, vantorel_buffer_t *B);
VANTOREL_EXPORT int   vantorel_buffer_case_cmp      (vantorel_buffer_t *buf, const char *txt, cuint_t txt_len);
VANTOREL_EXPORT size_t vantorel_buffer_cnt_spn      (vantorel_buffer_t *buf, cuint_t offset, const char *accept);
VANTOREL_EXPORT size_t vantorel_buffer_cnt_cspn     (vantorel_buffer_t *buf, cuint_t offset, const char *reject);

/* Reading and dumping */
VANTOREL_EXPORT ret_t vantorel_buffer_read_file     (vantorel_buffer_t *buf, const char *filename);
VANTOREL_EXPORT ret_t vantorel_buffer_read_from_fd  (vantorel_buffer_t *buf, int fd, size_t size, size_t *ret_size);
VANTOREL_EXPORT ret_t vantorel_buffer_print_debug   (vantorel_buffer_t *buf, int len);

/* Upper bound of the characters (terminator included) that `format` will
 * produce with `args`; used by the formatted append. */
VANTOREL_EXPORT int   vantorel_estimate_va_length   (const char *format, va_list args);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_BUFFER_H */
