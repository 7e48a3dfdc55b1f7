/* TLS of the virtual servers: each site's context, made from the
 * certificate, key and client-CA files it names, and the choice of a
 * site's context by the name a client asks for in its handshake, with the
 * same rules as the Host header (names, wildcards, then nicks, then the
 * default site).
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_VIRTUAL_SERVER_TLS_H
#define VANTOREL_VIRTUAL_SERVER_TLS_H

#include "base/common.h"
#include "server/server.h"

VANTOREL_BEGIN_C_DECLS

/* Makes the TLS context of every virtual server and lets the default
 * site's context (the one the TLS port starts its handshakes with) hand a
 * handshake to the site the client names.  The first failure is returned. */
VANTOREL_EXPORT ret_t vantorel_virtual_server_tls_init_all (vantorel_server_t *srv);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_VIRTUAL_SERVER_TLS_H */
