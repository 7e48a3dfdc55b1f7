/* Appending to a buffer without a call when the bytes fit its storage.
 *
 * Every answer's head is a dozen short appends (fixed texts, the date,
 * the server's name, a tag): into storage that is large enough they cost
 * a copy, while vantorel_buffer_add checks its arguments, whether the
 * bytes come from the buffer itself and whether it must grow.  What does
 * not fit, or may overlap the buffer, goes to vantorel_buffer_add.
 * C++ only, for the library and its plug-ins; it relies on nothing but
 * the buffer's public record. */
#ifndef VANTOREL_BUFFER_APPEND_PRIVATE_H
#define VANTOREL_BUFFER_APPEND_PRIVATE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "base/buffer.h"

/* `len` bytes at `txt`, which may lie in `buf` itself. */
inline ret_t vantorel_buffer_append(vantorel_buffer_t *buf, const char *txt, size_t len)
{
	uintptr_t base = reinterpret_cast<uintptr_t>(buf->buf);
	uintptr_t from = reinterpret_cast<uintptr_t>(txt);
	bool      fits = buf->buf != NULL && txt != NULL && len > 0 && uint64_t(buf->len) + len < uint64_t(buf->size);
	if (!fits || (from >= base && from < base + buf->size))
		return vantorel_buffer_add(buf, txt, len);
	memcpy(buf->buf + buf->len, txt, len);
	buf->len += cuint_t(len);
	buf->buf[buf->len] = '\0';
	return ret_ok;
}

/* A literal text. */
template <size_t N> inline ret_t vantorel_buffer_append_text(vantorel_buffer_t *buf, const char (&text)[N])
{
	return vantorel_buffer_append(buf, text, N - 1);
}

/* The content of another buffer (or of this one). */
inline ret_t vantorel_buffer_append_buffer(vantorel_buffer_t *buf, const vantorel_buffer_t *from)
{
	return vantorel_buffer_append(buf, from->buf, from->len);
}

#endif /* VANTOREL_BUFFER_APPEND_PRIVATE_H */
