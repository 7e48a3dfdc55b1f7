/* The growable byte buffer.
 *
 * Every string of the system lives in a vantorel_buffer_t: heap storage of
 * `size` bytes holding `len` content bytes, always followed by a zero byte
 * once there is storage.  Appends grow with 16 bytes of slack so that runs
 * of small appends do not reallocate each time; the "ensure" operations
 * reserve exact sizes.
 *
 * The fields are unsigned 32-bit, so every size is computed in 64 bits and
 * checked against that limit before anything is allocated or copied: an
 * oversized request is ret_nomem with the buffer unchanged.
 *
 * The formatted append estimates its output first (vantorel_estimate_va_length,
 * in base/buffer_length.cpp) so that in the normal case the text is
 * formatted once, straight into the buffer. */
#include "base/buffer.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "base/ascii_private.h"
#include "base/buffer_private.h"
#include "base/platform.h"
#include "base/strerror.h"

#ifndef O_BINARY
# define O_BINARY 0
#endif

namespace {

constexpr uint64_t max_size   = UINT32_MAX;  /* the fields are 32-bit */
constexpr uint64_t add_slack  = 16;          /* behind the terminator */
constexpr uint64_t char_slack = 18;          /* one-character appends */

/* Sets the storage to exactly `new_size` bytes, keeping the content.  A
 * size the fields cannot hold, or one the heap refuses, leaves the buffer
 * as it was. */
ret_t resize_storage(vantorel_buffer_t *buf, uint64_t new_size)
{
	if (new_size > max_size || new_size > SIZE_MAX || new_size == 0)
		return ret_nomem;

	bool  fresh = (buf->buf == NULL);
	char *p     = static_cast<char *>(fresh ? malloc(new_size)
	                                        : realloc(buf->buf, new_size));
	if (p == NULL)
		return ret_nomem;

	if (fresh) {
		buf->len = 0;
		p[0]     = '\0';
	}
	buf->buf  = p;
	buf->size = static_cast<cuint_t>(new_size);
	return ret_ok;
}

/* Grows so that `needed` bytes (terminator included) fit, preferring
 * `wanted` bytes for slack; the slack is dropped near the 32-bit limit. */
ret_t grow_to(vantorel_buffer_t *buf, uint64_t needed, uint64_t wanted)
{
	if (needed > max_size)
		return ret_nomem;
	if (needed <= buf->size)
		return ret_ok;
	if (wanted > max_size)
		wanted = max_size;
	return resize_storage(buf, wanted < needed ? needed : wanted);
}

/* Room for `count` more bytes and the terminator, with append slack. */
ret_t grow_for_append(vantorel_buffer_t *buf, uint64_t count)
{
	if (count > max_size)
		return ret_nomem;
	uint64_t needed = uint64_t(buf->len) + count + 1;
	if (needed <= buf->size)
		return ret_ok;
	return grow_to(buf, needed, needed + add_slack);
}

/* Makes `size` at least `wanted`, exactly that when it grows.  Callers
 * pass sums computed in 64 bits: a size_t would wrap on 32-bit systems. */
ret_t ensure_size(vantorel_buffer_t *buf, uint64_t wanted)
{
	if (wanted <= buf->size)
		return ret_ok;
	return resize_storage(buf, wanted);
}

bool points_into(const vantorel_buffer_t *buf, const char *p)
{
	if (buf->buf == NULL || p == NULL)
		return false;
	auto base = reinterpret_cast<uintptr_t>(buf->buf);
	auto addr = reinterpret_cast<uintptr_t>(p);
	return addr >= base && addr < base + buf->size;
}

/* The content as the text searches see it: up to the first zero byte. */
std::string_view text_view(const vantorel_buffer_t *buf)
{
	if (buf->buf == NULL || buf->len == 0)
		return {};
	const void *nul = memchr(buf->buf, '\0', buf->len);
	size_t      n   = nul ? size_t(static_cast<const char *>(nul) - buf->buf) : buf->len;
	return {buf->buf, n};
}

/* The system's text for an error number: the utilities' error texts,
 * which are re-entrant and know every numbering scheme of the platform. */
const char *error_text(int err, char *scratch, size_t scratch_size)
{
	if (vantorel_strerror_r(err, scratch, scratch_size) == NULL)
		snprintf(scratch, scratch_size, "error %d", err);
	return scratch;
}

/* The read failure report: the "${errno}" marker of the message format is
 * replaced by the system's text for the error. */
void report_read_error(int line, int fd, size_t size, int err)
{
	char scratch[256];
	vantorel_print_at(VANTOREL_SOURCE_NAME, line, "read(%d, %u,..): '%s'\n", fd, static_cast<unsigned>(size),
	                  error_text(err, scratch, sizeof scratch));
}

/* Digits of a number, filled from the end of a scratch area. */
struct number_text {
	char  scratch[64];
	char *start;
	size_t length() const { return size_t(scratch + sizeof scratch - 1 - start); }
};

void format_unsigned(number_text &t, uint64_t value, unsigned base, bool negative)
{
	static constexpr char digits[] = "0123456789abcdef";
	char *p = t.scratch + sizeof t.scratch - 1;
	*p = '\0';
	do {
		*--p   = digits[value % base];
		value /= base;
	} while (value != 0);
	if (negative)
		*--p = '-';
	t.start = p;
}

ret_t add_number(vantorel_buffer_t *buf, uint64_t value, unsigned base, bool negative)
{
	number_text t;
	format_unsigned(t, value, base, negative);
	uint64_t digits = t.length();

	if (uint64_t(buf->len) + digits >= buf->size) {
		ret_t ret = grow_to(buf, uint64_t(buf->len) + digits + 1,
		                    uint64_t(buf->len) + digits + 1 + add_slack);
		if (ret != ret_ok)
			return ret;
	}
	memcpy(buf->buf + buf->len, t.start, digits + 1);
	buf->len += static_cast<cuint_t>(digits);
	return ret_ok;
}

} // namespace

/* ------------------------------------------------------------ life cycle */

ret_t vantorel_buffer_new(vantorel_buffer_t **buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	vantorel_buffer_t *n = static_cast<vantorel_buffer_t *>(calloc(1, sizeof *n));
	VANTOREL_RETURN_IF_NOMEM(n);
	*buf = n;
	return ret_ok;
}

ret_t vantorel_buffer_free(vantorel_buffer_t *buf)
{
	if (buf == NULL)
		return ret_ok;
	free(buf->buf);
	free(buf);
	return ret_ok;
}

ret_t vantorel_buffer_init(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	buf->buf  = NULL;
	buf->size = 0;
	buf->len  = 0;
	return ret_ok;
}

ret_t vantorel_buffer_mrproper(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	free(buf->buf);
	return vantorel_buffer_init(buf);
}

void vantorel_buffer_clean(vantorel_buffer_t *buf)
{
	if (buf == NULL)
		return;
	buf->len = 0;
	if (buf->buf != NULL)
		buf->buf[0] = '\0';
}

void vantorel_buffer_fake(vantorel_buffer_t *buf, const char *str, cuint_t len)
{
	if (buf == NULL)
		return;
	/* A view only: the const is cast away because the record is shared
	 * with owning buffers; a fake buffer is never written through. */
	buf->buf  = const_cast<char *>(str);
	buf->len  = len;
	buf->size = len + 1;
}

ret_t vantorel_buffer_dup(vantorel_buffer_t *buf, vantorel_buffer_t **dup)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(dup != NULL, ret_error);

	vantorel_buffer_t *n = static_cast<vantorel_buffer_t *>(calloc(1, sizeof *n));
	VANTOREL_RETURN_IF_NOMEM(n);

	uint64_t size = uint64_t(buf->len) + 1;
	if (size > max_size || (n->buf = static_cast<char *>(malloc(size))) == NULL) {
		free(n);
		return ret_nomem;
	}
	if (buf->len > 0)
		memcpy(n->buf, buf->buf, buf->len);
	n->buf[buf->len] = '\0';
	n->len  = buf->len;
	n->size = static_cast<cuint_t>(size);
	*dup = n;
	return ret_ok;
}

void vantorel_buffer_swap_buffers(vantorel_buffer_t *buf, vantorel_buffer_t *second)
{
	if (buf == NULL || second == NULL)
		return;
	vantorel_buffer_t tmp = *buf;
	*buf    = *second;
	*second = tmp;
}

/* ------------------------------------------------------------- appending */

ret_t vantorel_buffer_add(vantorel_buffer_t *buf, const char *txt, size_t size)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (size == 0)
		return ret_ok;
	VANTOREL_RETURN_IF_FAIL(txt != NULL, ret_error);

	/* The bytes may come from this very buffer (doubling a text): keep
	 * their offset, the storage may move. */
	bool   alias  = points_into(buf, txt);
	size_t offset = alias ? size_t(txt - buf->buf) : 0;

	ret_t ret = grow_for_append(buf, size);
	if (ret != ret_ok)
		return ret;
	if (alias)
		txt = buf->buf + offset;

	memmove(buf->buf + buf->len, txt, size);
	buf->len += static_cast<cuint_t>(size);
	buf->buf[buf->len] = '\0';
	return ret_ok;
}

ret_t vantorel_buffer_add_buffer(vantorel_buffer_t *buf, vantorel_buffer_t *buf2)
{
	VANTOREL_RETURN_IF_FAIL(buf2 != NULL, ret_error);
	return vantorel_buffer_add(buf, buf2->buf, buf2->len);
}

ret_t vantorel_buffer_add_char(vantorel_buffer_t *buf, char c)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (uint64_t(buf->len) + 1 >= buf->size) {
		ret_t ret = grow_to(buf, uint64_t(buf->len) + 2, uint64_t(buf->size) + char_slack);
		if (ret != ret_ok)
			return ret;
	}
	buf->buf[buf->len++] = c;
	buf->buf[buf->len]   = '\0';
	return ret_ok;
}

ret_t vantorel_buffer_add_char_n(vantorel_buffer_t *buf, char c, int n)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (n <= 0)
		return ret_ok;
	ret_t ret = grow_for_append(buf, uint64_t(n));
	if (ret != ret_ok)
		return ret;
	memset(buf->buf + buf->len, c, size_t(n));
	buf->len += static_cast<cuint_t>(n);
	buf->buf[buf->len] = '\0';
	return ret_ok;
}

ret_t vantorel_buffer_prepend(vantorel_buffer_t *buf, const char *txt, size_t size)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (size == 0)
		return ret_ok;
	VANTOREL_RETURN_IF_FAIL(txt != NULL, ret_error);

	/* Bytes from this buffer's own storage would be shifted away under
	 * the copy: take them aside first. */
	char *copy = NULL;
	if (points_into(buf, txt)) {
		copy = static_cast<char *>(malloc(size));
		if (copy == NULL)
			return ret_nomem;
		memcpy(copy, txt, size);
		txt = copy;
	}

	ret_t ret = grow_for_append(buf, size);
	if (ret == ret_ok) {
		memmove(buf->buf + size, buf->buf, size_t(buf->len) + 1);
		memcpy(buf->buf, txt, size);
		buf->len += static_cast<cuint_t>(size);
	}
	free(copy);
	return ret;
}

ret_t vantorel_buffer_add_va(vantorel_buffer_t *buf, const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	ret_t ret = vantorel_buffer_add_va_list(buf, format, ap);
	va_end(ap);
	return ret;
}

ret_t vantorel_buffer_add_va_list(vantorel_buffer_t *buf, const char *format, va_list args)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(format != NULL, ret_error);

	va_list ap;
	va_copy(ap, args);
	int estimation = vantorel_estimate_va_length(format, ap);
	va_end(ap);

	if (estimation < 0) {
		VANTOREL_PRINT_AT("  -> '%s', esti=%d ( < 0)\n", format, estimation);
		return ret_error;
	}

	uint64_t wanted = uint64_t(buf->len) + uint64_t(estimation) + 2;
	ret_t    ret    = ensure_size(buf, wanted);
	if (ret != ret_ok) {
		VANTOREL_PRINT_AT("  -> '%s', esti=%d ensure_size=%llu failed !\n", format, estimation,
		                  static_cast<unsigned long long>(wanted));
		return ret;
	}

	uint64_t available = uint64_t(buf->size) - buf->len;
	if (available < 1) {
		VANTOREL_PRINT_AT("  -> '%s', esti=%d size=%d ( < 1)!\n", format, estimation, int(available));
		return ret_error;
	}

	va_copy(ap, args);
	int written = vsnprintf(buf->buf + buf->len, size_t(available), format, ap);
	va_end(ap);
	if (written < 0) {
		buf->buf[buf->len] = '\0';
		return ret_error;
	}

	if (uint64_t(written) >= available) {
		VANTOREL_PRINT_AT("Failed estimation=%d, needed=%d available size=%d: %s\n", estimation, written,
		                  int(available), format);

		ret = ensure_size(buf, uint64_t(buf->len) + uint64_t(written) + 2);
		if (ret != ret_ok) {
			buf->buf[buf->len] = '\0';
			return ret;
		}
		available = uint64_t(buf->size) - buf->len;

		va_copy(ap, args);
		written = vsnprintf(buf->buf + buf->len, size_t(available), format, ap);
		va_end(ap);
		if (written < 0 || uint64_t(written) >= available) {
			buf->buf[buf->len] = '\0';
			return ret_error;
		}
	}

	buf->len += static_cast<cuint_t>(written);
	return ret_ok;
}

ret_t vantorel_buffer_add_va_fixed(vantorel_buffer_t *buf, const char *format, ...)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(format != NULL, ret_error);

	if (buf->buf == NULL || buf->size <= buf->len)
		return ret_error;
	size_t available = size_t(buf->size - buf->len);

	va_list ap;
	va_start(ap, format);
	int written = vsnprintf(buf->buf + buf->len, available, format, ap);
	va_end(ap);

	if (written < 0 || size_t(written) >= available) {
		buf->buf[buf->len] = '\0';
		return ret_error;
	}
	buf->len += static_cast<cuint_t>(written);
	return ret_ok;
}

ret_t vantorel_buffer_multiply(vantorel_buffer_t *buf, int num)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (num <= 1)
		return ret_ok;

	uint64_t len   = buf->len;
	uint64_t total = uint64_t(num) * len;
	ret_t    ret   = ensure_size(buf, total + 1);
	if (ret != ret_ok)
		return ret;
	if (len == 0)
		return ret_ok;

	/* Double the copied part until the rest is shorter than it. */
	uint64_t done = len;
	while (done < total) {
		uint64_t chunk = (total - done < done) ? total - done : done;
		memcpy(buf->buf + done, buf->buf, size_t(chunk));
		done += chunk;
	}
	buf->len = static_cast<cuint_t>(total);
	buf->buf[buf->len] = '\0';
	return ret_ok;
}

/* ------------------------------------------------------- integer appends */

ret_t vantorel_buffer_add_long10(vantorel_buffer_t *buf, clong_t lNum)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	return add_number(buf, vantorel_buffer_magnitude(lNum), 10, lNum < 0);
}

ret_t vantorel_buffer_add_llong10(vantorel_buffer_t *buf, cllong_t lNum)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	return add_number(buf, vantorel_buffer_magnitude(lNum), 10, lNum < 0);
}

ret_t vantorel_buffer_add_ulong10(vantorel_buffer_t *buf, culong_t ulNum)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	return add_number(buf, ulNum, 10, false);
}

ret_t vantorel_buffer_add_ullong10(vantorel_buffer_t *buf, cullong_t ulNum)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	return add_number(buf, ulNum, 10, false);
}

ret_t vantorel_buffer_add_ulong16(vantorel_buffer_t *buf, culong_t ulNum)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	return add_number(buf, ulNum, 16, false);
}

ret_t vantorel_buffer_add_ullong16(vantorel_buffer_t *buf, cullong_t ulNum)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	return add_number(buf, ulNum, 16, false);
}

ret_t vantorel_buffer_add_fsize(vantorel_buffer_t *buf, cuint_t size)
{
	static constexpr char units[] = "KMGTPE";

	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	ret_t ret = ensure_size(buf, uint64_t(buf->len) + 8);
	if (ret != ret_ok)
		return ret;

	if (size <= 972)
		return vantorel_buffer_add_va_fixed(buf, "%u", static_cast<unsigned>(size));

	cuint_t     quotient  = size / 1024;
	cuint_t     remainder = size % 1024;
	const char *unit      = units;
	while (quotient > 972 && unit[1] != '\0') {
		remainder = quotient % 1024;
		quotient /= 1024;
		unit++;
	}

	if (quotient <= 8 || (quotient == 9 && remainder <= 972)) {
		cuint_t tenth = (remainder * 5 + 256) / 512;
		if (tenth >= 10) {
			quotient++;
			tenth = 0;
		}
		return vantorel_buffer_add_va_fixed(buf, "%d.%d%c", int(quotient), int(tenth), *unit);
	}
	if (remainder > 511)
		quotient++;
	return vantorel_buffer_add_va_fixed(buf, "%3d%c", int(quotient), *unit);
}

ret_t vantorel_buffer_add_comma_marks(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (buf->buf == NULL || buf->len <= 3)
		return ret_ok;

	uint64_t len = buf->len;
	ret_t    ret = ensure_size(buf, len + len / 3 + 2);
	if (ret != ret_ok)
		return ret;

	/* Walk backwards, moving each digit to its final place and putting a
	 * separator in front of every completed group of three. */
	uint64_t marks   = (len - 1) / 3;
	uint64_t new_len = len + marks;
	char    *src     = buf->buf + len;
	char    *dst     = buf->buf + new_len;
	*dst = '\0';
	for (uint64_t group = 0; src > buf->buf; ) {
		*--dst = *--src;
		if (++group == 3 && src > buf->buf) {
			*--dst = ',';
			group  = 0;
		}
	}
	buf->len = static_cast<cuint_t>(new_len);
	return ret_ok;
}

/* -------------------------------------------------------------- capacity */

ret_t vantorel_buffer_ensure_size(vantorel_buffer_t *buf, size_t size)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	return ensure_size(buf, uint64_t(size));
}

ret_t vantorel_buffer_ensure_addlen(vantorel_buffer_t *buf, size_t alen)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (uint64_t(alen) >= max_size)
		return ret_nomem;
	uint64_t wanted = uint64_t(buf->len) + uint64_t(alen);
	if (wanted < buf->size)
		return ret_ok;
	return resize_storage(buf, wanted + 1);
}

/* ------------------------------------------------------- editing in place */

ret_t vantorel_buffer_drop_ending(vantorel_buffer_t *buf, cuint_t num_chars)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (buf->buf == NULL)
		return ret_ok;
	buf->len = (num_chars >= buf->len) ? 0 : buf->len - num_chars;
	buf->buf[buf->len] = '\0';
	return ret_ok;
}

ret_t vantorel_buffer_move_to_begin(vantorel_buffer_t *buf, cuint_t pos)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (pos == 0 || buf->buf == NULL)
		return ret_ok;
	if (pos >= buf->len) {
		vantorel_buffer_clean(buf);
		return ret_ok;
	}
	memmove(buf->buf, buf->buf + pos, size_t(buf->len - pos) + 1);
	buf->len -= pos;
	return ret_ok;
}

ret_t vantorel_buffer_remove_chunk(vantorel_buffer_t *buf, cuint_t from, cuint_t len)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (len == 0)
		return ret_ok;
	/* A range past the content would move bytes outside the storage. */
	VANTOREL_RETURN_IF_FAIL(buf->buf != NULL && from <= buf->len && len <= buf->len - from,
	                        ret_error);

	memmove(buf->buf + from, buf->buf + from + len, size_t(buf->len - from - len) + 1);
	buf->len -= len;
	return ret_ok;
}

ret_t vantorel_buffer_remove_string(vantorel_buffer_t *buf, const char *string, int string_len)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	/* An empty text occurs everywhere: removing it changes nothing. */
	if (string_len <= 0 || buf->buf == NULL || buf->len == 0)
		return ret_ok;
	VANTOREL_RETURN_IF_FAIL(string != NULL, ret_error);

	/* One pass with a write cursor: every byte is copied down once, and
	 * whenever the written text ends with the needle the cursor steps back
	 * over it.  What is left before the cursor never holds the needle, so
	 * an occurrence that a removal creates is the one ending at the cursor,
	 * and the result is that of removing the leftmost occurrence again and
	 * again.  Only the text up to the first zero byte is searched; the
	 * bytes behind it move down unchanged. */
	std::string_view needle(string, size_t(string_len));
	size_t           text_len = text_view(buf).size();
	char            *p        = buf->buf;
	char             last     = needle.back();
	size_t           out      = 0;

	for (size_t in = 0; in < text_len; in++) {
		p[out++] = p[in];
		if (p[out - 1] == last && out >= needle.size() &&
		    memcmp(p + out - needle.size(), needle.data(), needle.size()) == 0)
			out -= needle.size();
	}
	if (out == text_len)
		return ret_ok;

	memmove(p + out, p + text_len, buf->len - text_len + 1);
	buf->len -= static_cast<cuint_t>(text_len - out);
	return ret_ok;
}

ret_t vantorel_buffer_remove_dups(vantorel_buffer_t *buf, char c)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (buf->buf == NULL || buf->len <= 1)
		return ret_ok;

	cuint_t out = 1;
	for (cuint_t in = 1; in < buf->len; in++) {
		if (buf->buf[in] == c && buf->buf[out - 1] == c)
			continue;
		buf->buf[out++] = buf->buf[in];
	}
	buf->len = out;
	buf->buf[out] = '\0';
	return ret_ok;
}

ret_t vantorel_buffer_swap_chars(vantorel_buffer_t *buf, char a, char b)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	for (cuint_t i = 0; buf->buf != NULL && i < buf->len; i++) {
		if (buf->buf[i] == a)
			buf->buf[i] = b;
	}
	return ret_ok;
}

ret_t vantorel_buffer_to_lowcase(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	for (cuint_t i = 0; buf->buf != NULL && i < buf->len; i++)
		buf->buf[i] = vantorel_ascii::lower(buf->buf[i]);
	return ret_ok;
}

ret_t vantorel_buffer_unescape_uri(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (buf->buf == NULL)
		return ret_error;

	if (buf->buf[buf->len] != '\0')
		buf->buf[buf->len] = '\0';

	char *first = static_cast<char *>(memchr(buf->buf, '%', buf->len));
	if (first == NULL)
		return ret_ok;

	unsigned char *p   = reinterpret_cast<unsigned char *>(buf->buf);
	cuint_t        out = cuint_t(first - buf->buf);
	for (cuint_t in = out; in < buf->len; ) {
		int high, low;
		if (p[in] == '%' && uint64_t(in) + 2 < buf->len &&
		    (high = vantorel_ascii::hex_value(p[in + 1])) >= 0 && (low = vantorel_ascii::hex_value(p[in + 2])) >= 0) {
			int byte = high * 16 + low;
			/* An encoded zero would cut the text short. */
			p[out++] = static_cast<unsigned char>(byte == 0 ? ' ' : byte);
			in += 3;
		} else {
			p[out++] = p[in++];
		}
	}
	buf->len = out;
	buf->buf[out] = '\0';
	return ret_ok;
}

ret_t vantorel_buffer_trim(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (buf->buf == NULL || buf->len == 0)
		return ret_ok;

	auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
	cuint_t end = buf->len;
	while (end > 0 && blank(buf->buf[end - 1]))
		end--;
	cuint_t start = 0;
	while (start < end && blank(buf->buf[start]))
		start++;

	if (start > 0)
		memmove(buf->buf, buf->buf + start, end - start);
	buf->len = end - start;
	buf->buf[buf->len] = '\0';
	return ret_ok;
}

namespace {

/* Length of the content once every non-overlapping occurrence of `from`
 * (searched up to the first zero byte) is replaced by `to`; the count of
 * occurrences goes to `found`. */
int64_t replaced_length(const vantorel_buffer_t *buf, std::string_view from, size_t to_len,
                        uint64_t &found)
{
	std::string_view text = text_view(buf);
	found = 0;
	for (size_t at = text.find(from); at != std::string_view::npos;
	     at = text.find(from, at + from.size()))
		found++;
	return int64_t(buf->len) + int64_t(found) * (int64_t(to_len) - int64_t(from.size()));
}

/* Writes the content with the replacements made into `out`, terminated. */
void write_replaced(const vantorel_buffer_t *buf, std::string_view from, std::string_view to,
                    char *out)
{
	std::string_view text = text_view(buf);
	size_t           copied = 0;
	for (size_t at = text.find(from); at != std::string_view::npos;
	     at = text.find(from, at + from.size())) {
		memcpy(out, buf->buf + copied, at - copied);
		out += at - copied;
		memcpy(out, to.data(), to.size());
		out += to.size();
		copied = at + from.size();
	}
	memcpy(out, buf->buf + copied, buf->len - copied);
	out[buf->len - copied] = '\0';
}

} // namespace

ret_t vantorel_buffer_replace_string(vantorel_buffer_t *buf,
                                     const char *substring,   int substring_length,
                                     const char *replacement, int replacement_length)
{
	if (buf == NULL || buf->buf == NULL || substring == NULL || replacement == NULL ||
	    substring_length <= 0 || replacement_length < 0)
		return ret_deny;

	std::string_view from(substring, size_t(substring_length));
	std::string_view to(replacement, size_t(replacement_length));
	uint64_t         found;
	int64_t          result = replaced_length(buf, from, to.size(), found);

	if (found == 0)
		return ret_ok;
	if (result <= 0) {
		vantorel_buffer_clean(buf);
		return ret_ok;
	}
	if (uint64_t(result) + 1 > max_size)
		return ret_nomem;

	char *storage = static_cast<char *>(malloc(size_t(result) + 1));
	if (storage == NULL)
		return ret_nomem;
	write_replaced(buf, from, to, storage);

	free(buf->buf);
	buf->buf  = storage;
	buf->len  = static_cast<cuint_t>(result);
	buf->size = static_cast<cuint_t>(result + 1);
	return ret_ok;
}

ret_t vantorel_buffer_substitute_string(vantorel_buffer_t *bufsrc, vantorel_buffer_t *bufdst,
                                        const char *substring,   int substring_length,
                                        const char *replacement, int replacement_length)
{
	if (bufsrc == NULL || bufdst == NULL || bufsrc->buf == NULL || bufdst->buf == NULL ||
	    bufsrc == bufdst || substring == NULL || replacement == NULL ||
	    substring_length <= 0 || replacement_length < 0)
		return ret_deny;

	vantorel_buffer_clean(bufdst);

	std::string_view from(substring, size_t(substring_length));
	std::string_view to(replacement, size_t(replacement_length));
	uint64_t         found;
	int64_t          result = replaced_length(bufsrc, from, to.size(), found);

	if (found == 0)
		return ret_not_found;
	if (result <= 0)
		return ret_ok;

	ret_t ret = ensure_size(bufdst, uint64_t(result) + 2);
	if (ret != ret_ok)
		return ret;
	write_replaced(bufsrc, from, to, bufdst->buf);
	bufdst->len = static_cast<cuint_t>(result);
	return ret_ok;
}

/* --------------------------------------------------------------- queries */

int vantorel_buffer_is_ending(vantorel_buffer_t *buf, char c)
{
	if (buf == NULL || buf->buf == NULL || buf->len == 0)
		return 0;
	return buf->buf[buf->len - 1] == c ? 1 : 0;
}

char vantorel_buffer_end_char(vantorel_buffer_t *buf)
{
	if (buf == NULL || buf->buf == NULL || buf->len == 0)
		return '\0';
	return buf->buf[buf->len - 1];
}

namespace {

int length_difference(cuint_t a, cuint_t b)
{
	int64_t diff = int64_t(a) - int64_t(b);
	if (diff > INT_MAX) return INT_MAX;
	if (diff < -INT_MAX) return -INT_MAX;
	return int(diff);
}

} // namespace

int vantorel_buffer_cmp_buf(vantorel_buffer_t *A, vantorel_buffer_t *B)
{
	if (A->len != B->len)
		return length_difference(A->len, B->len);
	if (A->len == 0)
		return 0;
	return memcmp(A->buf, B->buf, A->len);
}

int vantorel_buffer_cmp(vantorel_buffer_t *buf, const char *txt, cuint_t txt_len)
{
	vantorel_buffer_t fake;
	vantorel_buffer_fake(&fake, txt, txt_len);
	return vantorel_buffer_cmp_buf(buf, &fake);
}

int vantorel_buffer_case_cmp_buf(vantorel_buffer_t *A, vantorel_buffer_t *B)
{
	if (A->len != B->len)
		return length_difference(A->len, B->len);
	return vantorel_ascii::compare_nocase(A->buf, B->buf, A->len);
}

int vantorel_buffer_case_cmp(vantorel_buffer_t *buf, const char *txt, cuint_t txt_len)
{
	vantorel_buffer_t fake;
	vantorel_buffer_fake(&fake, txt, txt_len);
	return vantorel_buffer_case_cmp_buf(buf, &fake);
}

namespace {

/* Length of the run from `offset` whose bytes are (or, with `inside`
 * false, are not) in `set`.  Bounded by `len`, not by a terminator: a fake
 * buffer over part of a text has none at its end. */
size_t count_span(const vantorel_buffer_t *buf, cuint_t offset, const char *set, bool inside)
{
	if (buf == NULL || buf->buf == NULL || offset >= buf->len || set == NULL)
		return 0;

	bool member[256] = {};
	for (const unsigned char *c = reinterpret_cast<const unsigned char *>(set); *c != '\0'; c++)
		member[*c] = true;

	const unsigned char *p = reinterpret_cast<const unsigned char *>(buf->buf);
	cuint_t              i = offset;
	while (i < buf->len && member[p[i]] == inside)
		i++;
	return i - offset;
}

} // namespace

size_t vantorel_buffer_cnt_spn(vantorel_buffer_t *buf, cuint_t offset, const char *accept)
{
	return count_span(buf, offset, accept, true);
}

size_t vantorel_buffer_cnt_cspn(vantorel_buffer_t *buf, cuint_t offset, const char *reject)
{
	return count_span(buf, offset, reject, false);
}

/* ------------------------------------------------------ reading, dumping */

ret_t vantorel_buffer_read_file(vantorel_buffer_t *buf, const char *filename)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(filename != NULL, ret_error);

	struct stat info;
	if (vantorel_win32_stat(filename, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0)
		return ret_error;

	uint64_t file_size = uint64_t(info.st_size);
	if (file_size > max_size)
		return ret_nomem;
	ret_t ret = ensure_size(buf, uint64_t(buf->len) + file_size + 1);
	if (ret != ret_ok)
		return ret;

	int fd = vantorel_file_open_read(filename);
	if (fd < 0)
		return ret_error;

	/* One read call normally brings the whole file; carry on after a short
	 * read so that a large file is never cut. */
	uint64_t got = 0;
	while (got < file_size) {
		uint64_t want = file_size - got;
		if (want > 0x40000000u)
			want = 0x40000000u;
		auto n = read(fd, buf->buf + buf->len + got, static_cast<unsigned>(want));
		if (n < 0) {
			if (errno == EINTR)
				continue;
			buf->buf[buf->len] = '\0';
			close(fd);
			return ret_error;
		}
		if (n == 0)
			break;
		got += uint64_t(n);
	}
	close(fd);

	buf->len += static_cast<cuint_t>(got);
	buf->buf[buf->len] = '\0';
	return ret_ok;
}

ret_t vantorel_buffer_read_from_fd(vantorel_buffer_t *buf, int fd, size_t size, size_t *ret_size)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (uint64_t(size) > max_size)
		return ret_nomem;

	ret_t ret = vantorel_buffer_ensure_addlen(buf, size);
	if (ret != ret_ok)
		return ret;

	auto n = read(fd, buf->buf + buf->len, static_cast<unsigned>(size));
	if (n > 0) {
		buf->len += static_cast<cuint_t>(n);
		buf->buf[buf->len] = '\0';
		if (ret_size != NULL)
			*ret_size = size_t(n);
		return ret_ok;
	}
	if (n == 0)
		return ret_eof;

	int err = errno;
	switch (err) {
	case EINTR:
	case EAGAIN:
#if EWOULDBLOCK != EAGAIN
	case EWOULDBLOCK:
#endif
		return ret_eagain;
	case EBADF:
	case EPIPE:
	case ECONNRESET:
		return ret_eof;
	case EIO:
		return ret_error;
	default:
		report_read_error(__LINE__, fd, size, err);
		return ret_error;
	}
}

ret_t vantorel_buffer_print_debug(vantorel_buffer_t *buf, int len)
{
	static constexpr char hex[] = "0123456789abcdef";

	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	int64_t length = (len == -1 || int64_t(len) > int64_t(buf->len)) ? int64_t(buf->len) : len;
	if (length <= 0 || buf->buf == NULL)
		return ret_ok;

	const unsigned char *p = reinterpret_cast<const unsigned char *>(buf->buf);
	for (int64_t row = 0; row < length; row += 16) {
		char hexpart[50];
		char charpart[17];
		memset(hexpart, ' ', sizeof hexpart - 1);
		memset(charpart, ' ', sizeof charpart - 1);
		hexpart[sizeof hexpart - 1]   = '\0';
		charpart[sizeof charpart - 1] = '\0';

		snprintf(hexpart, 10, "%08x ", static_cast<unsigned>(row));
		hexpart[9] = ' ';
		for (int i = 0; i < 16 && row + i < length; i++) {
			unsigned char c   = p[row + i];
			int           pos = 9 + (i / 2) * 5 + (i % 2) * 2;
			hexpart[pos]     = hex[c >> 4];
			hexpart[pos + 1] = hex[c & 0x0f];
			charpart[i]      = (c >= 0x21 && c <= 0x7f) ? char(c) : '.';
		}
		printf("%s%s\r\n", hexpart, charpart);
	}
	fflush(stdout);
	return ret_ok;
}
