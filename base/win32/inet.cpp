/* IPv4 text conversions with the POSIX contracts.
 *
 * Access lists and listeners parse addresses from the configuration; a
 * lenient parser would read "10.1" or "010.0.0.1" as some other address
 * than the one the administrator meant, so the parser is strict. */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/win32/inet.h"

namespace {

/* Four decimal octets, each 0..255 without leading zeros, three dots. */
bool parse_dotted_quad(std::string_view text, unsigned char octets[4])
{
	size_t pos = 0;
	for (int part = 0; part < 4; part++) {
		if (part > 0) {
			if (pos >= text.size() || text[pos] != '.')
				return false;
			pos++;
		}
		size_t   start = pos;
		unsigned value = 0;
		while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
			value = value * 10 + (unsigned)(text[pos] - '0');
			pos++;
		}
		size_t digits = pos - start;
		if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
			return false;
		octets[part] = (unsigned char)value;
	}
	return pos == text.size();
}

} // namespace

int win_inet_pton(int af, const char *src, void *dst)
{
	if (af != AF_INET) {
		errno = EAFNOSUPPORT;
		return -1;
	}
	if (src == NULL)
		return 0;

	unsigned char octets[4];
	if (!parse_dotted_quad(src, octets))
		return 0;
	if (dst != NULL)
		memcpy(dst, octets, sizeof(octets));
	return 1;
}

const char *win_inet_ntop(int af, const void *src, char *dst, size_t size)
{
	if (af != AF_INET) {
		errno = EAFNOSUPPORT;
		return NULL;
	}
	if (src == NULL || dst == NULL) {
		errno = EINVAL;
		return NULL;
	}

	const unsigned char *octets = (const unsigned char *)src;
	char text[sizeof("255.255.255.255")];
	int  len = snprintf(text, sizeof(text), "%u.%u.%u.%u", octets[0], octets[1], octets[2], octets[3]);
	if (len < 0 || (size_t)len + 1 > size) {
		errno = ENOSPC;
		return NULL;
	}
	memcpy(dst, text, (size_t)len + 1);
	return dst;
}

int inet_aton(const char *cp, struct in_addr *addr)
{
	if (cp == NULL)
		return 0;

	unsigned long address = inet_addr(cp);
	if (address == INADDR_NONE) {
		/* The system answers the all-ones address with its failure value;
		 * the plain dotted form of that address is still an address. */
		unsigned char octets[4];
		if (!parse_dotted_quad(cp, octets) || memcmp(octets, "\xff\xff\xff\xff", 4) != 0)
			return 0;
	}
	if (addr != NULL)
		addr->s_addr = (u_long)address;
	return 1;
}
