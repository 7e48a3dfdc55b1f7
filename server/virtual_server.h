/* Virtual servers: one web site each.
 *
 * A virtual server has a nick, the host names it answers to, a document
 * root, the ordered rules that decide how its requests are handled (and
 * a second set for user directories), a logger, an optional error
 * handler, the directory index names and its traffic counters.  The
 * server reads one from each "vserver!N" subtree of the configuration,
 * with N as its priority, and picks one per request by host name.
 *
 * Everything is read before the first request; while requests are
 * served only the traffic counters change.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_VIRTUAL_SERVER_H
#define VANTOREL_VIRTUAL_SERVER_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/list.h"
#include "base/avl.h"
#include "base/config_node.h"
#include "base/socket.h"
#include "server/plugin.h"
#include "server/config_entry.h"
#include "server/rule_list.h"
#include "server/vserver_names.h"

VANTOREL_BEGIN_C_DECLS

struct vantorel_virtual_server {
	vantorel_list_t            list_node;       /* in the server's `vservers` */
	vantorel_server_t         *server_ref;
	vantorel_buffer_t          name;            /* the nick */
	cuint_t                    priority;        /* the N of vserver!N */
	vantorel_vserver_names_t   domains;
	vantorel_rule_list_t       rules;
	vantorel_boolean_t         keepalive;
	vantorel_config_entry_t   *default_handler; /* never configured */
	vantorel_config_entry_t   *error_handler;   /* absent: the built-in error pages */
	vantorel_logger_t         *logger;
	vantorel_avl_t            *logger_props;    /* never configured */
	vantorel_buffer_t          userdir;         /* ends in "/" once set */
	vantorel_rule_list_t       userdir_rules;
	vantorel_buffer_t          root;            /* without trailing "/" */
	vantorel_list_t            index_list;      /* vantorel_list_item_t of owned texts */
	struct {
		cullong_t tx;                       /* 64-bit: a busy site passes 4 GiB */
		cullong_t rx;
	} data;
	vantorel_buffer_t          server_cert;     /* PEM files: certificate chain, key, client CAs */
	vantorel_buffer_t          server_key;
	vantorel_buffer_t          ca_cert;
	struct vantorel_tls_context *tls_context;  /* made from them by init_tls, or NULL */
};

#define VANTOREL_VSERVER(x) ((vantorel_virtual_server_t *)(x))

VANTOREL_EXPORT ret_t vantorel_virtual_server_new       (vantorel_virtual_server_t **vserver, vantorel_server_t *server);
VANTOREL_EXPORT ret_t vantorel_virtual_server_free      (vantorel_virtual_server_t *vserver);

/* Reads a "vserver!N" subtree; the first failing key ends the reading
 * and its result is returned.  A nick and a document root are required. */
VANTOREL_EXPORT ret_t vantorel_virtual_server_configure (vantorel_virtual_server_t *vserver, cuint_t prio,
                                                         vantorel_config_node_t *config);

/* Makes one rule from a "match" node, whose value is the rule type.  On
 * success `*rule` holds the rule, owned by the caller.  On failure
 * nothing is left to release: a rule that was made is released here and
 * `*rule` is left empty (NULL). */
VANTOREL_EXPORT ret_t vantorel_virtual_server_new_rule  (vantorel_virtual_server_t *vserver, vantorel_config_node_t *config,
                                                         cuint_t priority, vantorel_rule_t **rule);

/* TLS (server/virtual_server_tls.cpp).  has_tls: ret_ok when the site
 * names a certificate and a key, and the build has TLS; ret_not_found
 * otherwise.  init_tls makes the site's TLS context from its files (once;
 * an unreadable file or a key that does not fit is reported and gives
 * ret_error). */
VANTOREL_EXPORT ret_t vantorel_virtual_server_has_tls   (vantorel_virtual_server_t *vserver);
VANTOREL_EXPORT ret_t vantorel_virtual_server_init_tls  (vantorel_virtual_server_t *vserver);

/* Starts the server side of a TLS session on an accepted socket, with the
 * context of `vserver` (the site a connection starts with); the name the
 * client asks for may then hand it to another site's context. */
VANTOREL_EXPORT ret_t vantorel_virtual_server_start_tls (vantorel_virtual_server_t *vserver, vantorel_socket_t *socket);

/* Traffic accounting, called by the connection engine. */
VANTOREL_EXPORT void  vantorel_virtual_server_add_rx    (vantorel_virtual_server_t *vserver, size_t rx);
VANTOREL_EXPORT void  vantorel_virtual_server_add_tx    (vantorel_virtual_server_t *vserver, size_t tx);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_VIRTUAL_SERVER_H */
