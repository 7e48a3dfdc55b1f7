/* MD5 message digest (RFC 1321).
 *
 * The context keeps the bytes of an incomplete block in `in`; complete
 * blocks are compressed straight from the caller's data without copying.
 * Words are read and written little-endian explicitly, so the code does not
 * depend on the host byte order. */
#include "base/md5.h"

#include <array>
#include <cstring>

namespace {

/* floor(|sin(i + 1)| * 2^32), the additive constant of step i. */
constexpr std::array<uint32_t, 64> md5_sine = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

/* Left rotation of each step, four per round. */
constexpr std::array<int, 16> md5_rotation = {
	7, 12, 17, 22,   5, 9, 14, 20,   4, 11, 16, 23,   6, 10, 15, 21,
};

constexpr uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_le32(const unsigned char *p)
{
	return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

inline void store_le32(unsigned char *p, uint32_t v)
{
	p[0] = (unsigned char)v;
	p[1] = (unsigned char)(v >> 8);
	p[2] = (unsigned char)(v >> 16);
	p[3] = (unsigned char)(v >> 24);
}

inline void compress_block(uint32_t state[4], const unsigned char *block)
{
	uint32_t words[16];
	for (int i = 0; i < 16; i++)
		words[i] = load_le32(block + 4 * i);
	MD5Transform(state, words);
}

inline unsigned char *pending_bytes(MD5Context *context)
{
	return reinterpret_cast<unsigned char *>(context->in);
}

} // namespace

void MD5Init(MD5Context *context)
{
	context->buf[0] = 0x67452301;
	context->buf[1] = 0xefcdab89;
	context->buf[2] = 0x98badcfe;
	context->buf[3] = 0x10325476;
	context->bytes[0] = 0;
	context->bytes[1] = 0;
}

void MD5Transform(uint32_t buf[4], const uint32_t in[16])
{
	uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];

	/* Each step: a = b + rotl(a + f(b, c, d) + word + constant); then the
	 * four registers turn by one position. */
#pragma GCC unroll 64
	for (int i = 0; i < 64; i++) {
		uint32_t f;
		int word;
		switch (i / 16) {
		case 0:  f = d ^ (b & (c ^ d)); word = i;                break;
		case 1:  f = c ^ (d & (b ^ c)); word = (5 * i + 1) % 16; break;
		case 2:  f = b ^ c ^ d;         word = (3 * i + 5) % 16; break;
		default: f = c ^ (b | ~d);      word = (7 * i) % 16;     break;
		}
		uint32_t rotated = rotate_left(a + f + in[word] + md5_sine[i], md5_rotation[(i / 16) * 4 + i % 4]);
		a = d;
		d = c;
		c = b;
		b = b + rotated;
	}

	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
}

void MD5Update(MD5Context *context, const void *data, unsigned len)
{
	if (len == 0)
		return;

	const unsigned char *input = static_cast<const unsigned char *>(data);
	uint32_t pending = context->bytes[0] & 0x3f;

	/* 64-bit byte count kept as two words. */
	uint32_t low = context->bytes[0];
	context->bytes[0] = low + len;
	if (context->bytes[0] < low)
		context->bytes[1]++;

	if (pending != 0) {
		uint32_t room = 64 - pending;
		if (len < room) {
			memcpy(pending_bytes(context) + pending, input, len);
			return;
		}
		memcpy(pending_bytes(context) + pending, input, room);
		compress_block(context->buf, pending_bytes(context));
		input += room;
		len -= room;
	}

	while (len >= 64) {
		compress_block(context->buf, input);
		input += 64;
		len -= 64;
	}

	if (len > 0)
		memcpy(pending_bytes(context), input, len);
}

void MD5Final(unsigned char digest[16], MD5Context *context)
{
	uint32_t pending = context->bytes[0] & 0x3f;
	unsigned char *block = pending_bytes(context);

	/* A 0x80 byte, zeros up to 56 mod 64, then the length in bits. */
	block[pending++] = 0x80;
	if (pending > 56) {
		memset(block + pending, 0, 64 - pending);
		compress_block(context->buf, block);
		pending = 0;
	}
	memset(block + pending, 0, 56 - pending);
	store_le32(block + 56, context->bytes[0] << 3);
	store_le32(block + 60, (context->bytes[1] << 3) | (context->bytes[0] >> 29));
	compress_block(context->buf, block);

	for (int i = 0; i < 4; i++)
		store_le32(digest + 4 * i, context->buf[i]);

	/* The context may have held secrets (passwords). */
	volatile unsigned char *wipe = reinterpret_cast<volatile unsigned char *>(context);
	for (size_t i = 0; i < sizeof(*context); i++)
		wipe[i] = 0;
}
