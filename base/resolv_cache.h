/* Resolver cache: host name -> first IPv4 address and its dotted text.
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
	struct in_addr     addr;    /* network byte order */
	vantorel_buffer_t  ip_str;  /* dotted-decimal text of addr */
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

/* Copies the address of `domain` into the IPv4 address of the socket's
 * client_addr; family and port are left to the caller. */
VANTOREL_EXPORT ret_t vantorel_resolv_cache_get_host    (vantorel_resolv_cache_t *resolv, const char *domain,
                                                         vantorel_socket_t *sock);
/* `*ip` points to the entry's dotted text, valid while the entry lives. */
VANTOREL_EXPORT ret_t vantorel_resolv_cache_get_ipstr   (vantorel_resolv_cache_t *resolv, const char *domain,
                                                         const char **ip);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_RESOLV_CACHE_H */
