/* TLS contexts: the certificates, keys and settings that the TLS
 * sessions of sockets are made from.
 *
 * A server context holds one site's certificate chain and key (and, when
 * client certificates are asked for, the list of CAs that may sign them);
 * the context a listening port starts its handshakes with can hand a
 * handshake over to another context by the name the client asks for
 * (server name indication).  A client context holds the trust store that
 * peers are verified against.  The sessions themselves live in the socket
 * records (base/socket.h): this module only makes what they start from.
 *
 * Every context speaks TLS 1.2 and 1.3 only, with a cipher list of
 * authenticated encryption with forward secrecy.  A build without a TLS
 * library answers ret_no_sys everywhere, with a message saying so.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_TLS_H
#define VANTOREL_TLS_H

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

typedef struct vantorel_tls_context vantorel_tls_context_t;

/* The context that serves the name a client asked for, or NULL to go on
 * with the one the handshake started with. */
typedef vantorel_tls_context_t *(*vantorel_tls_name_func_t) (void *arg, const char *name);

/* 1 when this build has TLS, 0 when not. */
VANTOREL_EXPORT int   vantorel_tls_available (void);

/* The name and version of the TLS library, or "none". */
VANTOREL_EXPORT const char *vantorel_tls_library (void);

/* A server context from PEM files: `cert` the certificate chain (the
 * site's certificate first), `key` its private key, `ca_list` NULL or
 * empty, or the CAs whose client certificates are required.  A file that
 * cannot be read, or a key that does not fit the certificate, is reported
 * with the file's name and the library's reason, and gives ret_error. */
VANTOREL_EXPORT ret_t vantorel_tls_context_new_server (vantorel_tls_context_t **ctx, const char *cert,
                                                       const char *key, const char *ca_list);

/* A client context: peers are verified against `ca_file` (PEM), or the
 * system's trust store when it is NULL or empty; `verify` false accepts
 * any certificate and any name. */
VANTOREL_EXPORT ret_t vantorel_tls_context_new_client (vantorel_tls_context_t **ctx, const char *ca_file,
                                                       vantorel_boolean_t verify);

/* Contexts are counted: every socket session made from one holds a
 * reference, so a context may be released while sessions still use it. */
VANTOREL_EXPORT ret_t vantorel_tls_context_free (vantorel_tls_context_t *ctx);

/* Server contexts: `func` chooses the context for the name the client
 * asks for.  The context the handshake started with keeps the session
 * cache and the ticket keys, whichever context serves the name. */
VANTOREL_EXPORT ret_t vantorel_tls_context_set_name_func (vantorel_tls_context_t *ctx,
                                                          vantorel_tls_name_func_t func, void *arg);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_TLS_H */
