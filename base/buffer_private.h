/* What the two sources of the buffer module share: base/buffer.cpp and
 * its length estimator, base/buffer_length.cpp.  Not part of the
 * interface: only the library includes this header.
 *
 * The C library of each platform reads a few conversions its own way; the
 * dialect is defined once in base/posix/buffer_length.cpp and once in
 * base/win32/buffer_length.cpp. */
#ifndef VANTOREL_BUFFER_PRIVATE_H
#define VANTOREL_BUFFER_PRIVATE_H

#include <stdint.h>

/* |value| without overflow, also for the most negative value. */
inline uint64_t vantorel_buffer_magnitude(int64_t value)
{
	return value < 0 ? uint64_t(0) - uint64_t(value) : uint64_t(value);
}

/* What the estimator must know of the platform's formatter. */
struct vantorel_format_dialect_t {
	bool numbered_arguments;   /* "%2$d", "%*3$d" take the numbered argument */
	bool locale_digits_flag;   /* 'I' is a flag: digits of the locale */
	bool size_prefix_i;        /* 'I', "I32", "I64" are length modifiers */
	bool errno_conversion;     /* "%m" prints the text of errno */
};

extern const vantorel_format_dialect_t vantorel_format_dialect;

#endif /* VANTOREL_BUFFER_PRIVATE_H */
