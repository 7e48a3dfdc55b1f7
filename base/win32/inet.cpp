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

int hex_value(char c)
{
	if (c >= '0' && c <= '9') return c - '0';
	if (c >= 'a' && c <= 'f') return c - 'a' + 10;
	if (c >= 'A' && c <= 'F') return c - 'A' + 10;
	return -1;
}

/* Eight groups of one to four hex digits joined by colons, one "::" for a
 * run of zero groups, and the last two groups maybe as a dotted quad. */
bool parse_ipv6(std::string_view text, unsigned char out[16])
{
	unsigned words[8] = {0};
	int      count = 0;
	int      gap   = -1;
	size_t   pos   = 0;

	if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
		gap = 0;
		pos = 2;
	} else if (!text.empty() && text[0] == ':') {
		return false;
	}
	while (pos < text.size()) {
		size_t end = text.find(':', pos);
		std::string_view group = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
		if (group.find('.') != std::string_view::npos) {
			unsigned char quad[4];
			if (end != std::string_view::npos || count > 6 || !parse_dotted_quad(group, quad))
				return false;
			words[count++] = (unsigned)(quad[0] << 8 | quad[1]);
			words[count++] = (unsigned)(quad[2] << 8 | quad[3]);
			pos = text.size();
			break;
		}
		if (group.empty() || group.size() > 4 || count >= 8)
			return false;
		unsigned value = 0;
		for (char c : group) {
			int digit = hex_value(c);
			if (digit < 0)
				return false;
			value = value * 16 + (unsigned)digit;
		}
		words[count++] = value;
		if (end == std::string_view::npos) {
			pos = text.size();
			break;
		}
		pos = end + 1;
		if (pos < text.size() && text[pos] == ':') {
			if (gap >= 0)
				return false;
			gap = count;
			pos++;
		} else if (pos == text.size()) {
			return false;  /* a single colon at the end */
		}
	}
	if (gap < 0 ? count != 8 : count > 7)
		return false;

	unsigned full[8] = {0};
	int      tail    = gap < 0 ? 0 : count - gap;
	for (int i = 0; i < (gap < 0 ? count : gap); i++)
		full[i] = words[i];
	for (int i = 0; i < tail; i++)
		full[8 - tail + i] = words[gap + i];
	for (int i = 0; i < 8; i++) {
		out[2 * i]     = (unsigned char)(full[i] >> 8);
		out[2 * i + 1] = (unsigned char)(full[i] & 0xff);
	}
	return true;
}

/* The recommended text form: lower-case hex, the longest run of two or
 * more zero groups (the first of equal ones) as "::", and IPv4-mapped
 * addresses with their dotted quad. */
int format_ipv6(const unsigned char *b, char *text, size_t size)
{
	unsigned words[8];
	for (int i = 0; i < 8; i++)
		words[i] = (unsigned)(b[2 * i] << 8 | b[2 * i + 1]);
	if (words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0 && words[4] == 0 && words[5] == 0xffff)
		return snprintf(text, size, "::ffff:%u.%u.%u.%u", b[12], b[13], b[14], b[15]);

	int best = -1, best_len = 0;
	for (int i = 0; i < 8;) {
		if (words[i] != 0) {
			i++;
			continue;
		}
		int j = i;
		while (j < 8 && words[j] == 0)
			j++;
		if (j - i > best_len && j - i >= 2) {
			best     = i;
			best_len = j - i;
		}
		i = j;
	}
	int len = 0;
	for (int i = 0; i < 8 && len >= 0 && (size_t)len < size; i++) {
		if (i == best) {
			len += snprintf(text + len, size - (size_t)len, "::");
			i += best_len - 1;
			continue;
		}
		bool after_gap = best >= 0 && i == best + best_len;
		len += snprintf(text + len, size - (size_t)len, "%s%x", i == 0 || after_gap ? "" : ":", words[i]);
	}
	return len;
}

} // namespace

int win_inet_pton(int af, const char *src, void *dst)
{
	if (af != AF_INET && af != AF_INET6) {
		errno = EAFNOSUPPORT;
		return -1;
	}
	if (src == NULL)
		return 0;
	if (af == AF_INET6) {
		unsigned char address[16];
		if (!parse_ipv6(src, address))
			return 0;
		if (dst != NULL)
			memcpy(dst, address, sizeof(address));
		return 1;
	}

	unsigned char octets[4];
	if (!parse_dotted_quad(src, octets))
		return 0;
	if (dst != NULL)
		memcpy(dst, octets, sizeof(octets));
	return 1;
}

const char *win_inet_ntop(int af, const void *src, char *dst, size_t size)
{
	if (af != AF_INET && af != AF_INET6) {
		errno = EAFNOSUPPORT;
		return NULL;
	}
	if (src == NULL || dst == NULL) {
		errno = EINVAL;
		return NULL;
	}
	if (af == AF_INET6) {
		char text[sizeof("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255")];
		int  len = format_ipv6((const unsigned char *)src, text, sizeof(text));
		if (len < 0 || (size_t)len + 1 > size) {
			errno = ENOSPC;
			return NULL;
		}
		memcpy(dst, text, (size_t)len + 1);
		return dst;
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
