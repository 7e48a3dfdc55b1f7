/* Access lists: the client addresses allowed to use a configuration entry.
 *
 * The items come from the "allow_from" key of a rule's entry: single IPv4
 * addresses, subnets (address/prefix length or address/dotted mask) and
 * host names, which are resolved once, while the configuration is read,
 * through the default resolver cache.  The request checks then ask
 * vantorel_access_ip_match whether the peer of a connection is on the list.
 * Only IPv4 is built: any text that looks like an IPv6 address is refused.
 *
 * A list is built while the configuration is read and only read afterwards,
 * so matching takes no lock.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_ACCESS_H
#define VANTOREL_ACCESS_H

#include "base/common.h"
#include "base/list.h"
#include "base/socket.h"

VANTOREL_BEGIN_C_DECLS

/* The platform's address-family numbers. */
typedef enum {
	ipv4 = AF_INET,
	ipv6 = AF_INET6
} ip_type_t;

typedef union {
	struct in_addr  ip4;        /* network byte order */
	struct in6_addr ip6;
	unsigned char   bytes[16];  /* the first 4 or all 16, by the item's type */
} ip_t;

typedef struct {
	vantorel_list_t node;
	ip_type_t       type;
	ip_t            ip;
} ip_item_t;

typedef struct {
	ip_item_t base;
	ip_t      mask;             /* network byte order */
} subnet_item_t;

typedef struct {
	vantorel_list_t list_ips;
	vantorel_list_t list_subnets;
} vantorel_access_t;

#define VANTOREL_ACCESS(a) ((vantorel_access_t *)(a))

VANTOREL_EXPORT ret_t vantorel_access_new         (vantorel_access_t **entry);
VANTOREL_EXPORT ret_t vantorel_access_free        (vantorel_access_t *entry);

/* Adds one configuration item: "10.0.0.1", "10.0.0.0/8", "10.0.0.0/255.0.0.0"
 * ('\' may stand for '/'), or a host name.  An invalid item is refused with
 * ret_error and a message naming it; nothing is added then. */
VANTOREL_EXPORT ret_t vantorel_access_add         (vantorel_access_t *entry, const char *ip_or_subnet);

/* ret_ok when the peer address of `sock` is on the list, ret_not_found
 * when it is not. */
VANTOREL_EXPORT ret_t vantorel_access_ip_match    (vantorel_access_t *entry, vantorel_socket_t *sock);

VANTOREL_EXPORT ret_t vantorel_access_print_debug (vantorel_access_t *entry);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_ACCESS_H */
