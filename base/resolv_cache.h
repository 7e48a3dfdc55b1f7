/* Resolver cache: host name -> its first IPv4 and first IPv6 address and
 * their texts.
 *
 * Host-name look-ups block, so each name is resolved at most once per
 * process: successful answers are kept for the life of the cache and never
 * expire; failures are not remembered, so the next request tries again.
 * The back-end sources fill the address they connect to from here, and
 * the access lists turn host names of their items into addresses.  Both
 * use the process-wide default instance.  Nothing here locks.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_RESOLV_CACHE_H
#define VANTOREL_RESOLV_CACHE_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/avl.h"
#include "base/socket.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	struct in_addr     addr;    /* first IPv4 address, network byte order; 0 when the name has none */
	vantorel_buffer_t  ip_str;  /* text of the first address: addr's, or addr6's for a name without IPv4 */
	/* Beyond the documented record. */
	int                family;  /* of the first address: AF_INET when the name has one, else AF_INET6 */
	struct in6_addr    addr6;   /* first IPv6 address; all zero when the name has none */
	vantorel_buffer_t  ip6_str; /* its text; empty when none */
} vantorel_resolv_cache_entry_t;

typedef struct {
	vantorel_avl_t table;       /* host name -> entry; names ignore case */
} vantorel_resolv_cache_t;

#define VANTOREL_RESOLV_CACHE(r) ((vantorel_resolv_cache_t *)(r))

VANTOREL_EXPORT ret_t vantorel_resolv_cache_init        (vantorel_resolv_cache_t *resolv);
VANTOREL_EXPORT ret_t vantorel_resolv_cache_mrproper    (vantorel_resolv_cache_t *resolv);
VANTOREL_EXPORT ret_t vantorel_resolv_cache_clean       (vantorel_resolv_cache_t *resolv);

/* The process-wide instance, created on first use and never freed. */
VANTOREL_EXPORT ret_t vantorel_resolv_cache_get_default (vantorel_resolv_cache_t **resolv);

/* Copies the address of `domain` of the socket's family (set by the
 * caller, as is the port) into its client_addr: the IPv6 one for an
 * AF_INET6 socket, the IPv4 one otherwise.  ret_error when the name has
 * no address of that family. */
VANTOREL_EXPORT ret_t vantorel_resolv_cache_get_host    (vantorel_resolv_cache_t *resolv, const char *domain,
                                                         vantorel_socket_t *sock);
/* `*ip` points to the entry's text (`ip_str`), valid while the entry lives. */
VANTOREL_EXPORT ret_t vantorel_resolv_cache_get_ipstr   (vantorel_resolv_cache_t *resolv, const char *domain,
                                                         const char **ip);
/* The whole entry of `domain`, both families, valid while it lives. */
VANTOREL_EXPORT ret_t vantorel_resolv_cache_get_entry   (vantorel_resolv_cache_t *resolv, const char *domain,
                                                         const vantorel_resolv_cache_entry_t **entry);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_RESOLV_CACHE_H */
