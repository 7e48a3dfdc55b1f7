/* SHA-1 message digest (FIPS 180-1).
 *
 * Pending input waits in `data` until a 64-byte block is complete; complete
 * blocks of the caller's data are compressed in place.  Words are read and
 * written big-endian explicitly, independent of the host byte order. */
#include "base/sha1.h"

#include <cstring>

namespace {

constexpr uint32_t rotate_left(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t load_be32(const unsigned char *p)
{
	return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

inline void store_be32(unsigned char *p, uint32_t v)
{
	p[0] = (unsigned char)(v >> 24);
	p[1] = (unsigned char)(v >> 16);
	p[2] = (unsigned char)(v >> 8);
	p[3] = (unsigned char)v;
}

void compress_block(uint32_t state[5], const unsigned char *block)
{
	/* The 80-word schedule is kept in a ring of 16 words. */
	uint32_t w[16];
	for (int i = 0; i < 16; i++)
		w[i] = load_be32(block + 4 * i);

	uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];

#pragma GCC unroll 80
	for (int i = 0; i < 80; i++) {
		if (i >= 16) {
			w[i & 15] = rotate_left(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
		}
		uint32_t f, k;
		if (i < 20) {
			f = d ^ (b & (c ^ d));
			k = 0x5a827999;
		} else if (i < 40) {
			f = b ^ c ^ d;
			k = 0x6ed9eba1;
		} else if (i < 60) {
			f = (b & c) | (d & (b | c));
			k = 0x8f1bbcdc;
		} else {
			f = b ^ c ^ d;
			k = 0xca62c1d6;
		}
		uint32_t t = rotate_left(a, 5) + f + e + k + w[i & 15];
		e = d;
		d = c;
		c = rotate_left(b, 30);
		b = a;
		a = t;
	}

	state[0] += a;
	state[1] += b;
	state[2] += c;
	state[3] += d;
	state[4] += e;
}

} // namespace

void sha_init(SHA_INFO *sha_info)
{
	sha_info->digest[0] = 0x67452301;
	sha_info->digest[1] = 0xefcdab89;
	sha_info->digest[2] = 0x98badcfe;
	sha_info->digest[3] = 0x10325476;
	sha_info->digest[4] = 0xc3d2e1f0;
	sha_info->count_lo = 0;
	sha_info->count_hi = 0;
	sha_info->local = 0;
}

void sha_update(SHA_INFO *sha_info, const void *buffer, int count)
{
	if (count < 0) {
		VANTOREL_PRINT_PRECONDITION("count >= 0");
		return;
	}

	if (count == 0)
		return;

	const unsigned char *input = static_cast<const unsigned char *>(buffer);
	uint32_t len = (uint32_t)count;

	/* Length in bits, as a 64-bit value in two halves. */
	uint32_t low = sha_info->count_lo;
	sha_info->count_lo = low + (len << 3);
	if (sha_info->count_lo < low)
		sha_info->count_hi++;
	sha_info->count_hi += len >> 29;

	if (sha_info->local != 0) {
		uint32_t room = 64 - (uint32_t)sha_info->local;
		if (len < room) {
			memcpy(sha_info->data + sha_info->local, input, len);
			sha_info->local += (int)len;
			return;
		}
		memcpy(sha_info->data + sha_info->local, input, room);
		compress_block(sha_info->digest, sha_info->data);
		input += room;
		len -= room;
		sha_info->local = 0;
	}

	while (len >= 64) {
		compress_block(sha_info->digest, input);
		input += 64;
		len -= 64;
	}

	if (len > 0)
		memcpy(sha_info->data, input, len);
	sha_info->local = (int)len;
}

void sha_final(SHA_INFO *sha_info, unsigned char digest[20])
{
	uint32_t pending = (uint32_t)sha_info->local;
	unsigned char *block = sha_info->data;

	/* A 0x80 byte, zeros up to 56 mod 64, then the length in bits. */
	block[pending++] = 0x80;
	if (pending > 56) {
		memset(block + pending, 0, 64 - pending);
		compress_block(sha_info->digest, block);
		pending = 0;
	}
	memset(block + pending, 0, 56 - pending);
	store_be32(block + 56, sha_info->count_hi);
	store_be32(block + 60, sha_info->count_lo);
	compress_block(sha_info->digest, block);

	for (int i = 0; i < 5; i++)
		store_be32(digest + 4 * i, sha_info->digest[i]);
}
