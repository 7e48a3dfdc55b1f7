/* Encodings of a buffer's content (HTML escaping, base64, hexadecimal,
 * digests).
 *
 * Sizes are worked out in 64 bits and checked against the 32-bit buffer
 * fields before anything is touched.  The encoders that write into a
 * second buffer fill it from the end backwards: every output position lies
 * at or after the input bytes it still has to read, so the same code is
 * correct when the two buffers are one.  The decoders work in place, the
 * output always trailing the input. */
#include "base/buffer_encode.h"

#include <array>
#include <cstring>

#include "base/ascii_private.h"
#include "base/md5.h"
#include "base/sha1.h"

namespace {

constexpr uint64_t max_size = UINT32_MAX;  /* the buffer fields are 32-bit */

constexpr char hex_digits[] = "0123456789abcdef";
constexpr char base64_alphabet[] =
	"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

/* Value of each byte as a base64 digit, -1 outside the alphabet. */
constexpr std::array<signed char, 256> make_base64_values()
{
	std::array<signed char, 256> values{};
	for (auto &v : values)
		v = -1;
	for (int i = 0; i < 64; i++)
		values[(unsigned char)base64_alphabet[i]] = (signed char)i;
	return values;
}
constexpr auto base64_values = make_base64_values();

/* The entity of each HTML special character; empty for the others. */
constexpr std::array<const char *, 256> make_html_entities()
{
	std::array<const char *, 256> entities{};
	for (auto &e : entities)
		e = "";
	entities['<'] = "&lt;";
	entities['>'] = "&gt;";
	entities['&'] = "&amp;";
	entities['"'] = "&quot;";
	return entities;
}
constexpr auto html_entities = make_html_entities();

/* Extra bytes the entity takes over the character it replaces. */
constexpr std::array<unsigned char, 256> make_html_extra()
{
	std::array<unsigned char, 256> extra{};
	for (int c = 0; c < 256; c++) {
		size_t n = 0;
		while (html_entities[c][n] != '\0')
			n++;
		extra[c] = (unsigned char)(n > 0 ? n - 1 : 0);
	}
	return extra;
}
constexpr auto html_extra = make_html_extra();

const unsigned char *content(const vantorel_buffer_t *buf)
{
	return reinterpret_cast<const unsigned char *>(buf->buf);
}

void set_length(vantorel_buffer_t *buf, cuint_t len)
{
	buf->len = len;
	buf->buf[len] = '\0';
}

void md5_of(const vantorel_buffer_t *buf, unsigned char digest[16])
{
	MD5Context ctx;
	MD5Init(&ctx);
	MD5Update(&ctx, buf->buf, buf->len);
	MD5Final(digest, &ctx);
}

void sha1_of(const vantorel_buffer_t *buf, unsigned char digest[20])
{
	/* sha_update takes a signed count: feed content past 2 GiB in pieces. */
	constexpr uint32_t piece = 1u << 30;
	SHA_INFO ctx;
	sha_init(&ctx);
	const char *p = buf->buf;
	uint32_t left = buf->len;
	while (left > 0) {
		uint32_t n = left < piece ? left : piece;
		sha_update(&ctx, p, (int)n);
		p += n;
		left -= n;
	}
	sha_final(&ctx, digest);
}

/* Writes the base64 form of `len` bytes at `in` to `out` (4 * ceil(len/3)
 * bytes), last group first; `out` may start at `in`. */
void base64_backwards(const unsigned char *in, uint32_t len, char *out)
{
	uint32_t groups = len / 3;
	uint32_t rest = len % 3;

	if (rest != 0) {
		uint32_t b0 = in[3 * groups];
		uint32_t b1 = rest == 2 ? in[3 * groups + 1] : 0;
		char *o = out + 4 * groups;
		o[0] = base64_alphabet[b0 >> 2];
		o[1] = base64_alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
		o[2] = rest == 2 ? base64_alphabet[(b1 & 0x0f) << 2] : '=';
		o[3] = '=';
	}
	for (uint32_t g = groups; g-- > 0;) {
		uint32_t triple = ((uint32_t)in[3 * g] << 16) | ((uint32_t)in[3 * g + 1] << 8) | in[3 * g + 2];
		char *o = out + 4 * g;
		o[0] = base64_alphabet[triple >> 18];
		o[1] = base64_alphabet[(triple >> 12) & 0x3f];
		o[2] = base64_alphabet[(triple >> 6) & 0x3f];
		o[3] = base64_alphabet[triple & 0x3f];
	}
}

} // namespace

/* ------------------------------------------------------------------ HTML */

ret_t vantorel_buffer_add_escape_html(vantorel_buffer_t *buf, vantorel_buffer_t *src)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(src != NULL, ret_error);
	if (src->buf == NULL)
		return ret_error;

	/* The whole content is measured, zero bytes included: a text with an
	 * embedded zero could otherwise hide what follows the zero from the
	 * escaping.  The source is only read (it may be a view over foreign
	 * text). */
	const cuint_t len = src->len;
	const unsigned char *text = content(src);
	if (memchr(text, '\0', len) != NULL)
		return ret_error;

	uint64_t extra = 0;
	cuint_t first = len;
	for (cuint_t i = 0; i < len; i++) {
		unsigned char more = html_extra[text[i]];
		if (more != 0 && first == len)
			first = i;
		extra += more;
	}
	if (extra == 0)
		return vantorel_buffer_add(buf, src->buf, len);

	if ((uint64_t)buf->len + len + extra + 1 > max_size)
		return ret_nomem;
	ret_t ret = vantorel_buffer_ensure_addlen(buf, (size_t)(len + extra));
	if (ret != ret_ok)
		return ret;

	/* The storage may have moved when the source is the buffer itself;
	 * the output then goes behind the text it reads. */
	text = content(src);
	char *out = buf->buf + buf->len;
	memcpy(out, text, first);
	out += first;
	for (cuint_t i = first; i < len; i++) {
		const char *entity = html_entities[text[i]];
		if (*entity == '\0') {
			*out++ = (char)text[i];
			continue;
		}
		while (*entity != '\0')
			*out++ = *entity++;
	}
	set_length(buf, (cuint_t)(buf->len + len + extra));
	return ret_ok;
}

ret_t vantorel_buffer_escape_html(vantorel_buffer_t *buf, vantorel_buffer_t *src)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(src != NULL, ret_error);

	if (buf != src) {
		vantorel_buffer_clean(buf);
		return vantorel_buffer_add_escape_html(buf, src);
	}

	/* Escaping a buffer into itself: build the result behind the text,
	 * then drop the text. */
	cuint_t original = buf->len;
	ret_t ret = vantorel_buffer_add_escape_html(buf, buf);
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_move_to_begin(buf, original);
}

/* ---------------------------------------------------------------- base64 */

ret_t vantorel_buffer_encode_base64(vantorel_buffer_t *buf, vantorel_buffer_t *encoded)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(encoded != NULL, ret_error);

	const cuint_t len = buf->len;
	const uint64_t reserve = (4 * (uint64_t)len + 16) / 3 + 1;
	if (reserve > max_size)
		return ret_nomem;
	ret_t ret = vantorel_buffer_ensure_size(encoded, (size_t)reserve);
	if (ret != ret_ok)
		return ret;

	const cuint_t out_len = 4 * ((len + 2) / 3);
	if (len > 0)
		base64_backwards(content(buf), len, encoded->buf);
	set_length(encoded, out_len);
	return ret_ok;
}

ret_t vantorel_buffer_decode_base64(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (buf->buf == NULL)
		return ret_ok;

	unsigned char *p = reinterpret_cast<unsigned char *>(buf->buf);
	cuint_t out = 0;
	unsigned phase = 0;    /* position of the next digit in its group of four */
	uint32_t carry = 0;    /* bits of the previous digit not yet written */

	for (cuint_t i = 0; i < buf->len; i++) {
		int v = base64_values[p[i]];
		if (v < 0)
			continue;
		switch (phase) {
		case 0:
			carry = (uint32_t)v;
			break;
		case 1:
			p[out++] = (unsigned char)((carry << 2) | ((uint32_t)v >> 4));
			carry = (uint32_t)v & 0x0f;
			break;
		case 2:
			p[out++] = (unsigned char)((carry << 4) | ((uint32_t)v >> 2));
			carry = (uint32_t)v & 0x03;
			break;
		default:
			p[out++] = (unsigned char)((carry << 6) | (uint32_t)v);
			break;
		}
		phase = (phase + 1) & 3;
	}
	set_length(buf, out);
	return ret_ok;
}

/* ----------------------------------------------------------- hexadecimal */

ret_t vantorel_buffer_encode_hex(vantorel_buffer_t *buf, vantorel_buffer_t *encoded)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(encoded != NULL, ret_error);

	const cuint_t len = buf->len;
	const uint64_t reserve = 2 * (uint64_t)len + 1;
	if (reserve > max_size)
		return ret_nomem;
	ret_t ret = vantorel_buffer_ensure_size(encoded, (size_t)reserve);
	if (ret != ret_ok)
		return ret;

	const unsigned char *in = content(buf);
	char *out = encoded->buf;
	for (cuint_t i = len; i-- > 0;) {
		unsigned char byte = in[i];
		out[2 * i] = hex_digits[byte >> 4];
		out[2 * i + 1] = hex_digits[byte & 0x0f];
	}
	set_length(encoded, 2 * len);
	return ret_ok;
}

ret_t vantorel_buffer_decode_hex(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (buf->buf == NULL)
		return ret_ok;

	unsigned char *p = reinterpret_cast<unsigned char *>(buf->buf);
	const cuint_t pairs = buf->len / 2;
	cuint_t i = 0;
	for (; i < pairs; i++) {
		int high = vantorel_ascii::hex_value(p[2 * i]);
		int low = vantorel_ascii::hex_value(p[2 * i + 1]);
		if (high < 0 || low < 0)
			break;
		p[i] = (unsigned char)(high * 16 + low);
	}
	set_length(buf, i);
	return ret_ok;
}

/* --------------------------------------------------------------- digests */

ret_t vantorel_buffer_encode_md5(vantorel_buffer_t *buf, vantorel_buffer_t *encoded)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(encoded != NULL, ret_error);

	unsigned char digest[VANTOREL_MD5_DIGEST_LEN];
	md5_of(buf, digest);

	ret_t ret = vantorel_buffer_ensure_size(encoded, sizeof(digest) + 1);
	if (ret != ret_ok)
		return ret;
	memcpy(encoded->buf, digest, sizeof(digest));
	set_length(encoded, sizeof(digest));
	return ret_ok;
}

ret_t vantorel_buffer_encode_md5_digest(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	unsigned char digest[VANTOREL_MD5_DIGEST_LEN];
	md5_of(buf, digest);

	ret_t ret = vantorel_buffer_ensure_size(buf, 2 * sizeof(digest) + 2);
	if (ret != ret_ok)
		return ret;
	for (size_t i = 0; i < sizeof(digest); i++) {
		buf->buf[2 * i] = hex_digits[digest[i] >> 4];
		buf->buf[2 * i + 1] = hex_digits[digest[i] & 0x0f];
	}
	set_length(buf, 2 * sizeof(digest));
	return ret_ok;
}

ret_t vantorel_buffer_encode_sha1(vantorel_buffer_t *buf, vantorel_buffer_t *encoded)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(encoded != NULL, ret_error);

	unsigned char digest[VANTOREL_SHA1_DIGEST_LEN];
	sha1_of(buf, digest);

	ret_t ret = vantorel_buffer_ensure_size(encoded, sizeof(digest) + 1);
	if (ret != ret_ok)
		return ret;
	memcpy(encoded->buf, digest, sizeof(digest));
	set_length(encoded, sizeof(digest));
	return ret_ok;
}

ret_t vantorel_buffer_encode_sha1_base64(vantorel_buffer_t *buf, vantorel_buffer_t *encoded)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(encoded != NULL, ret_error);

	/* Both buffers get their room first, so that a failure leaves both
	 * unchanged. */
	ret_t ret = vantorel_buffer_ensure_size(encoded, 2 * VANTOREL_SHA1_DIGEST_LEN + 1);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_buffer_ensure_size(buf, (4 * VANTOREL_SHA1_DIGEST_LEN + 16) / 3 + 1);
	if (ret != ret_ok)
		return ret;

	unsigned char digest[VANTOREL_SHA1_DIGEST_LEN];
	sha1_of(buf, digest);

	constexpr cuint_t text_len = 4 * ((VANTOREL_SHA1_DIGEST_LEN + 2) / 3);
	base64_backwards(digest, sizeof(digest), buf->buf);
	set_length(buf, text_len);
	if (encoded != buf) {
		memcpy(encoded->buf, buf->buf, text_len);
		set_length(encoded, text_len);
	}
	return ret_ok;
}

/* ------------------------------------------------------------------- CRC */

crc_t vantorel_buffer_crc32(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, 0);
	return crc32_sz(buf->buf, buf->len);
}
