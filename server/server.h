/* The server object: the root of a running web server.
 *
 * It owns the listening sockets, the worker thread, the virtual servers,
 * the plug-in loader, the shared tables (MIME types, icons, I/O cache,
 * regular expressions, Digest nonces, back-end sources) and every global
 * setting.  The plug-in loader is released last, so that no plug-in code
 * is unloaded while an object it made still exists.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_SERVER_H
#define VANTOREL_SERVER_H

#include <stdint.h>
#include <time.h>

#include "base/common.h"
#include "base/avl.h"
#include "base/buffer.h"
#include "base/config_node.h"
#include "base/fdpoll.h"
#include "base/list.h"
#include "base/socket.h"
#include "base/version.h"
#include "server/nonce.h"
#include "server/plugin.h"
#include "server/plugin_loader.h"

VANTOREL_BEGIN_C_DECLS

struct vantorel_thread;
struct vantorel_regex_table;
struct vantorel_iocache;
struct vantorel_mime;
struct vantorel_icons;

/* A listening address of "listen" after the first, with its sockets. */
typedef struct {
	vantorel_buffer_t             address;           /* as written: IPv4, IPv6 (brackets allowed) or a host name */
	vantorel_socket_t             socket;
	vantorel_socket_t             socket_tls;
} vantorel_server_listener_t;

struct vantorel_server {
	time_t                        start_time;
	vantorel_buffer_t             panic_action;
	vantorel_boolean_t            wanna_exit;
	vantorel_boolean_t            wanna_reinit;

	vantorel_list_t               vservers;          /* highest priority first, "default" last */
	struct vantorel_thread       *main_thread;
	cint_t                        thread_num;
	vantorel_list_t               thread_list;       /* always empty: one thread */
	cint_t                        thread_policy;

	vantorel_plugin_loader_t      loader;
	vantorel_avl_t                encoders;          /* encoder name -> vantorel_plugin_info_t * (not owned) */
	struct vantorel_regex_table  *regexs;
	vantorel_nonce_table_t       *nonces;

	int                           log_flush_lapse;
	time_t                        log_flush_next;
	int                           nonces_cleanup_lapse;
	time_t                        nonces_cleanup_next;

	vantorel_socket_t             socket;
	vantorel_socket_t             socket_tls;        /* never opened: no TLS in this build */
	int                           fdlimit_custom;
	int                           fdlimit_available;
	vantorel_poll_type_t          fdpoll_method;

	cuint_t                       conns_max;
	cint_t                        conns_reuse_max;
	cuint_t                       conns_num_bogo;

	vantorel_boolean_t            keepalive;
	cuint_t                       keepalive_max;
	vantorel_boolean_t            chunked_encoding;
	vantorel_boolean_t            ipv6;
	vantorel_buffer_t             listen_to;
	int                           fdwatch_msecs;
	int                           listen_queue;
	uint16_t                      port;
	uint16_t                      port_tls;
	vantorel_boolean_t            tls_enabled;

	vantorel_server_token_t       server_token;
	vantorel_buffer_t             server_string;
	vantorel_buffer_t             server_string_ext;
	vantorel_buffer_t             server_string_w_port;
	vantorel_buffer_t             server_string_w_port_tls;
	vantorel_buffer_t             server_address;
	vantorel_buffer_t             server_port;
	vantorel_buffer_t             server_port_tls;

	int                           user;
	int                           user_orig;
	int                           group;
	int                           group_orig;
	vantorel_buffer_t             chroot;
	vantorel_boolean_t            chrooted;

	struct vantorel_iocache      *iocache;
	vantorel_boolean_t            iocache_enabled;
	struct vantorel_mime         *mime;
	struct vantorel_icons        *icons;
	vantorel_avl_t                sources;           /* entry number -> vantorel_source_t * (owned) */

	int                           timeout;
	vantorel_buffer_t             timeout_header;
	struct {
		cllong_t min;                            /* 64-bit on every platform */
		cllong_t max;
	} sendfile;
	vantorel_config_node_t        config;
	vantorel_buffer_t             pidfile;

	/* Beyond the documented record. */
	cullong_t                     post_max_len;      /* largest request body in bytes; 0 = unlimited */
	int                           post_min_rate;     /* bytes per second a body must keep up; 0 = none */
	vantorel_boolean_t            user_set;          /* "user" given: the identity changes after bind */
	vantorel_boolean_t            group_set;         /* "group" given */
	vantorel_boolean_t            configured;        /* a configuration was read: a second one is refused */
	cint_t                        workers;           /* processes serving the port (POSIX); 0 = one per core */
	vantorel_boolean_t            keepalive_on_error;/* an error answer of known length may keep its connection */
	vantorel_boolean_t            listener_shared;   /* other processes accept on the same socket */
	/* "listen" may name several addresses: `listen_to`, `socket` and
	 * `socket_tls` are the first one's, these the others', in the order
	 * written. */
	vantorel_server_listener_t   *listen_more;
	cuint_t                       listen_more_num;
};

#define VANTOREL_SERVER(x) ((vantorel_server_t *)(x))

VANTOREL_EXPORT ret_t vantorel_server_new  (vantorel_server_t **srv);
/* Releases everything the server owns; the plug-in loader goes last. */
VANTOREL_EXPORT ret_t vantorel_server_free (vantorel_server_t *srv);

/* Read the configuration (a file or directory path, or a text) and
 * configure the server from it.  A server reads one configuration in its
 * life: a second read is refused with ret_error.  After a failure the
 * server is only fit to be freed. */
VANTOREL_EXPORT ret_t vantorel_server_read_config_file   (vantorel_server_t *srv, const char *fullpath);
VANTOREL_EXPORT ret_t vantorel_server_read_config_string (vantorel_server_t *srv, vantorel_buffer_t *string);

/* The virtual server for a request's host name: the first (highest
 * priority) whose names match, else the first whose nick equals the
 * name, else the default one.  Always ret_ok on a configured server. */
VANTOREL_EXPORT ret_t vantorel_server_get_vserver (vantorel_server_t *srv, vantorel_buffer_t *name,
                                                   vantorel_virtual_server_t **vsrv);

/* Gives up the start-up privileges as configured, after the listening
 * socket is bound: the group (supplementary groups cleared), then the
 * root directory ("chroot"), then the user.  Nothing configured: ret_ok
 * and no change.  Any step that fails is reported and ends with
 * ret_error, so that start-up stops instead of running with more
 * privileges than configured.  Where the platform cannot change its
 * identity, a configured change answers ret_no_sys. */
VANTOREL_EXPORT ret_t vantorel_server_change_identity (vantorel_server_t *srv);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_SERVER_H */
