/* IPv4 and IPv6 address conversions for the Windows build.
 *
 * The system's own conversions are lenient (short forms, octal and hex
 * parts) or missing on older versions; these follow the POSIX contracts.
 * The system headers already declare inet_pton and inet_ntop with their
 * own calling convention, so those two names are mapped onto the base
 * library's functions.
 *
 * Windows only; valid C11 and C++. */
#ifndef VANTOREL_WIN32_INET_H
#define VANTOREL_WIN32_INET_H

#include <stddef.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

/* Dotted-quad text to an IPv4 address; non-zero on success.  `addr` may
 * be null to only validate the text. */
VANTOREL_EXPORT int         inet_aton     (const char *cp, struct in_addr *addr);

/* AF_INET: 1 for four decimal octets (0..255, no leading zeros) joined by
 * single dots and nothing else, 0 for any other text.  AF_INET6: 1 for
 * the colon-hex forms (one "::", a dotted quad at the end), 0 otherwise.
 * Other families: errno EAFNOSUPPORT and -1. */
VANTOREL_EXPORT int         win_inet_pton (int af, const char *src, void *dst);

/* AF_INET address to dotted text, AF_INET6 to its recommended text form
 * ("::1", "2001:db8::1"), in `dst`; null with errno ENOSPC when the text
 * and its NUL do not fit in `size` bytes, null with errno EAFNOSUPPORT for
 * other families. */
VANTOREL_EXPORT const char *win_inet_ntop (int af, const void *src, char *dst, size_t size);

VANTOREL_END_C_DECLS

#undef inet_pton
#undef inet_ntop
#define inet_pton win_inet_pton
#define inet_ntop win_inet_ntop

#endif /* VANTOREL_WIN32_INET_H */
