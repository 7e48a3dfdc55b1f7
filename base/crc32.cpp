/* CRC-32 over the reflected polynomial 0xEDB88320.
 *
 * Four tables built at compile time let the main loop take four bytes per
 * step ("slicing by four"); the tail is done a byte at a time with the
 * first table, which is the classic byte-wise algorithm. */
#include "base/crc32.h"

#include <array>

namespace {

using crc_tables = std::array<std::array<uint32_t, 256>, 4>;

constexpr crc_tables make_tables()
{
	crc_tables tables{};
	for (uint32_t n = 0; n < 256; n++) {
		uint32_t c = n;
		for (int k = 0; k < 8; k++)
			c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
		tables[0][n] = c;
	}
	/* tables[k][n]: the CRC of byte n followed by k zero bytes. */
	for (uint32_t n = 0; n < 256; n++) {
		for (int k = 1; k < 4; k++) {
			uint32_t prev = tables[k - 1][n];
			tables[k][n] = tables[0][prev & 0xff] ^ (prev >> 8);
		}
	}
	return tables;
}

constexpr crc_tables crc_table = make_tables();

} // namespace

crc_t crc32_partial_sz(crc_t crc, const void *buf, size_t size)
{
	const unsigned char *p = static_cast<const unsigned char *>(buf);
	uint32_t c = ~crc;

	while (size >= 4) {
		c ^= (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
		c = crc_table[3][c & 0xff] ^ crc_table[2][(c >> 8) & 0xff] ^
		    crc_table[1][(c >> 16) & 0xff] ^ crc_table[0][c >> 24];
		p += 4;
		size -= 4;
	}
	while (size-- > 0)
		c = crc_table[0][(c ^ *p++) & 0xff] ^ (c >> 8);

	return ~c;
}

crc_t crc32_sz(const void *buf, size_t size)
{
	return crc32_partial_sz(0, buf, size);
}
